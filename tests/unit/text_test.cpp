/*
 * Pins down the behaviour of the String helpers with GoogleTest, one test per group: formatting,
 * tokenizing and joining, bool and number parsing and printing, trimming, replacing and comparing,
 * human-readable intervals and sizes, and escaping of outside text. Most tests run a table of
 * cases through the same expectation and stream the input into the failure message, so a failing
 * case names itself. The tests share no state and may run in any order.
 */
#include "String.h"

#include <gtest/gtest.h>

#include <climits>

TEST(StringFormat, ShortAndLongTextsAreComplete) {
    // Lengths on each side of 512 and far past it check that no text is cut, whatever size the
    // formatter tries first.
    for (size_t n : {0u, 1u, 511u, 512u, 513u, 5000u}) {
        std::string text(n, 'x');
        EXPECT_EQ(String::format("%s", text.c_str()), text) << n;
    }
    EXPECT_EQ(String::format("%d-%s-%.2f", 7, "a", 1.5), "7-a-1.50");
    // The second pass must read the arguments from the start again.
    std::string longArg(600, 'y');
    // The long argument sits between two integers, so both the text and the trailing 2 must come
    // out right on the pass that fits the whole result.
    EXPECT_EQ(String::format("%d:%s:%d", 1, longArg.c_str(), 2), "1:" + longArg + ":2");
}

TEST(StringTokenize, DelimiterSetsAndEmptyPieces) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* delimiters;
        V expected;
    };
    // Empty pieces between, before and after delimiters are dropped, and every delimiter character
    // counts on its own. An empty delimiter set returns the whole text as one piece, and an empty
    // text returns no pieces at all.
    const Case cases[] = {
        {",a,,b,", ",", {"a", "b"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"", "/", {}},
        {"/a//b/", "/", {"a", "b"}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        {"///", "/", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(String::tokenizeV(c.text, c.delimiters), c.expected) << c.text;
        EXPECT_EQ(String::split(c.text, c.delimiters), c.expected) << c.text;
        // tokenize returns an iterable container rather than a vector, so it is copied into one
        // before comparing.
        auto list = String::tokenize(c.text, c.delimiters);
        EXPECT_EQ(V(list.begin(), list.end()), c.expected) << c.text;
    }
}

TEST(StringJoin, Separators) {
    EXPECT_EQ(String::join({}, ","), "");
    EXPECT_EQ(String::join({"a"}, ","), "a");
    EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(StringBool, Words) {
    // The expectations accept "yellow" but reject "2" and "no", so the result does not rest on an
    // exact list of words.
    for (const char* yes : {"Yes", "y", "HIGH", "on", "true", "1", "yellow", "Y"})
        EXPECT_TRUE(String::toBool(yes)) << yes;
    for (const char* no : {"0", "off", "", "false", "no", "2", "\xff"})
        EXPECT_FALSE(String::toBool(no)) << no;
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");
}

TEST(StringNumeric, WholeDecimalIntegersOnly) {
    // A run of digits far beyond the range of long long still counts, so the check is on the
    // characters and not on the value.
    for (const char* yes : {"-12", "0", "+5", "99999999999999999999999"})
        EXPECT_TRUE(String::isNumeric(yes)) << yes;
    for (const char* no : {"12 ", " 12", "1.5", "+", "-", "", "abc", "0x10", "\xe9"})
        EXPECT_FALSE(String::isNumeric(no)) << no;
}

TEST(StringTrim, NewLinesWhiteSpaceAndNuls) {
    struct Case {
        std::string in, out;
    };
    // Carriage returns and new lines are removed wherever they sit, not only at the end. The text
    // is changed in place and the same text is returned.
    for (const Case& c : {Case{"line1\nline2", "line1line2"}, Case{"x\r\n", "x"}, Case{"x", "x"},
                          Case{"a\rb\nc", "abc"}, Case{"", ""}}) {
        std::string text = c.in;
        EXPECT_EQ(String::removeTrailingNewLineChar(text), c.out);
        EXPECT_EQ(text, c.out);
    }
    EXPECT_EQ(String::trim(std::string("\t a b \r\n")), "a b");
    // The text is built with an explicit length so the NULs on both sides are really there to be
    // trimmed.
    EXPECT_EQ(String::trim(std::string("\0x\0", 3)), "x");
    EXPECT_EQ(String::trim(std::string(" \t\n")), "");
    std::string left = "  x  ", right = "  x  ";
    EXPECT_EQ(String::ltrim(left), "x  ");
    EXPECT_EQ(String::rtrim(right), "  x");
    // Bytes above 127 are not white space and must not be sign-extended.
    EXPECT_EQ(String::trim(std::string("\xa0x\xa0")), "\xa0x\xa0");
}

TEST(StringReplaceCompare, FirstOccurrenceAndCase) {
    EXPECT_EQ(String::replace("a-b-c", "-", "+"), "a+b-c");
    EXPECT_EQ(String::replace("abc", "z", "y"), "abc");
    // An empty pattern matches at the start, so the replacement is put in front.
    EXPECT_EQ(String::replace("abc", "", "<"), "<abc");
    EXPECT_TRUE(String::compare("ABC", "abc", true));
    EXPECT_FALSE(String::compare("ABC", "abc", false));
    EXPECT_FALSE(String::compare("ab", "abc", true));
    EXPECT_TRUE(String::compare("", "", false));
    // Only ASCII letters change case; the byte above 127 is left as it was.
    EXPECT_EQ(String::toUpper("abc\xe9z"), "ABC\xe9Z");
}

TEST(StringHuman, IntervalsAndBytes) {
    struct Case {
        unsigned long long value;
        const char* text;
    };
    // Up to 60 seconds stay whole seconds; past that the value is divided and shown to one
    // decimal, e.g. 90 / 60 = 1.5 mins. 3600 is still "60.0 mins" and 86400 still "24.0 hours", so
    // each unit holds up to and including its upper bound.
    for (const Case& c :
         {Case{0, "0 secs"}, Case{60, "60 secs"}, Case{61, "1.0 mins"}, Case{90, "1.5 mins"},
          Case{3600, "60.0 mins"}, Case{5400, "1.5 hours"}, Case{86400, "24.0 hours"},
          Case{2592000, "30.0 days"}, Case{2592001 * 2ULL, "2.0 months"}})
        EXPECT_EQ(String::interval(c.value), c.text) << c.value;
    // Sizes are in powers of 1000 and start at KB, so 500 bytes gives "0.5 KB". 1000000 is still
    // "1000.0 KB" and only 1000000001 reaches "1.0 GB".
    for (const Case& c :
         {Case{0, "0.0 KB"}, Case{500, "0.5 KB"}, Case{1000000, "1000.0 KB"},
          Case{1500000, "1.5 MB"}, Case{1000000000, "1000.0 MB"}, Case{1000000001, "1.0 GB"}})
        EXPECT_EQ(String::bytes(c.value), c.text) << c.value;
}

TEST(StringIntegers, BasesAndWidths) {
    struct Case {
        const char* text;
        int base;
        long long value;
    };
    // Base 0 takes a 0x prefix as hex and a leading 0 as octal, so "08" stops at the 8 and gives
    // 0. Parsing stops at the first character that does not fit, and values out of range give
    // LLONG_MAX or LLONG_MIN.
    const Case cases[] = {
        {"42", 0, 42},
        {"0x1f", 0, 31},
        {"010", 0, 8},
        {"08", 0, 0},
        {"0", 0, 0},
        {"0X10", 0, 0},
        {"12abc", 0, 12},
        {"", 0, 0},
        {"ff", 16, 255},
        {"0x1A", 16, 26},
        {"11", 2, 11},
        {"-7", 0, -7},
        {"  5", 10, 5},
        {"17", 8, 15},
        {"junk", 10, 0},
        {"99999999999999999999", 10, LLONG_MAX},
        {"-99999999999999999999", 10, LLONG_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::toInteger(c.text, c.base), c.value) << c.text << " base " << c.base;

    EXPECT_EQ(String::fromInteger(255, 16, 4, '0'), "00ff");
    EXPECT_EQ(String::fromInteger(7, 10, 1, '0'), "7");
    // The padding goes before the whole text, sign included, so -5 at width 4 becomes "00-5".
    EXPECT_EQ(String::fromInteger(-5, 10, 4, '0'), "00-5");
    // In base 16 a negative value is printed as its 64-bit two's complement.
    EXPECT_EQ(String::fromInteger(-1, 16, 0, ' '), "ffffffffffffffff");
}

TEST(StringDoubles, ReadAndWrite) {
    EXPECT_DOUBLE_EQ(String::toDouble(" 1.5x"), 1.5);
    EXPECT_DOUBLE_EQ(String::toDouble("abc"), 0.0);
    EXPECT_DOUBLE_EQ(String::toDouble(""), 0.0);
    // The outputs match printf's %g: six significant digits, no trailing zeros, and an exponent
    // for 1234567.
    EXPECT_EQ(String::fromDouble(0.1), "0.1");
    EXPECT_EQ(String::fromDouble(3.0), "3");
    EXPECT_EQ(String::fromDouble(1234567.0), "1.23457e+06");
}

// Outside text in a log line: nothing of it may start a line, move the cursor,
// colour the terminal or pass for an escape the line did not have.
TEST(StringPrintable, ControlsAndBrokenUtf8AreEscaped) {
    // Each pair holds the raw text and its escaped form. Printable ASCII and well-formed multibyte
    // sequences pass unchanged, and every other byte becomes \xNN.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text: a/b?c=1 {\"x\":[1]}", "plain text: a/b?c=1 {\"x\":[1]}"},
        {"one\ntwo\r\tthree", "one\\ntwo\\r\\tthree"},
        {"\nwendro: [    1.000] [Clock::Manager] System clock is synced",
         "\\nwendro: [    1.000] [Clock::Manager] System clock is synced"},
        {"\x1b[31mred\x1b[39m", "\\x1b[31mred\\x1b[39m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"a\\nb", "a\\\\nb"}, // a backslash cannot fake an escape
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x85 \xc2\x9b", "c1 \\xc2\\x85 \\xc2\\x9b"},              // NEL and CSI
        {"bad \xff \xc3 \xe2\x82", "bad \\xff \\xc3 \\xe2\\x82"},          // invalid, cut short
        {"long \xc0\xaf \xed\xa0\x80", "long \\xc0\\xaf \\xed\\xa0\\x80"}, // overlong, surrogate
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(String::printable(c.first), c.second) << c.second;
}
