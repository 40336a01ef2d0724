// Glob matching of topic filters, package names, interface names and keys,
// against a plain recursive matcher that follows the rules word for word.
// Input: the pattern, a newline, the text.

#include "FuzzSupport.h"
#include "Utils.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class Reference {
public:
    Reference(const std::string& text, const std::string& pattern)
        : m_text(text), m_pattern(pattern),
          m_memo((text.size() + 1) * (pattern.size() + 1), Unknown) {}

    bool match() { return at(0, 0); }

private:
    enum : char { Unknown, No, Yes };

    // Memoised only so that many stars stay cheap; the answers are those of
    // the naive recursion.
    bool at(size_t t, size_t p) {
        char& memo = m_memo[t * (m_pattern.size() + 1) + p];
        if (memo == Unknown)
            memo = walk(t, p) ? Yes : No;
        return memo == Yes;
    }

    bool walk(size_t t, size_t p) {
        if (p == m_pattern.size())
            return t == m_text.size();
        const char c = m_pattern[p];
        if (c == '*') {
            if (p + 1 == m_pattern.size())
                return true;
            for (size_t from = t; from <= m_text.size(); ++from) {
                if (at(from, p + 1))
                    return true;
            }
            return false;
        }
        if (t == m_text.size())
            return false;
        if (c == '?' || c == m_text[t])
            return at(t + 1, p + 1);
        return false;
    }

    const std::string& m_text;
    const std::string& m_pattern;
    std::vector<char> m_memo;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    auto parts = fuzz::firstLine(std::string(reinterpret_cast<const char*>(data), size));
    const std::string& pattern = parts.first;
    const std::string& text = parts.second;
    const bool got = Utils::match(text, pattern);
    // The reference's table grows with both lengths; long inputs only run.
    if (text.size() * pattern.size() > (1u << 20))
        return 0;
    const bool want = Reference(text, pattern).match();
    if (got != want) {
        std::fprintf(stderr, "match(\"%s\", \"%s\") gave %d, the rules give %d\n", text.c_str(),
                     pattern.c_str(), got, want);
        std::abort();
    }
    // Every pattern character, wildcards included, can stand for itself.
    if (!Utils::match(pattern, pattern))
        std::abort();
    return 0;
}
