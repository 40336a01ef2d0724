/*
 * Splits a URL text by successive cuts: the scheme, then the user information, fragment and query,
 * then the host, port and path. compose writes the parts back in that order and percent-encodes
 * only the credentials. A Url can be parsed again at any time, since parse resets every field.
 */
#include "Url.h"

#include "String.h"

#include <algorithm>
#include <climits>

Url::Url(const std::string& text) {
    parse(text);
}

Url::~Url() {}

// The order of the cuts decides what odd texts become: the user information
// ends at the last '@' anywhere, even inside what looks like a query.
void Url::parse(const std::string& text) {
    // m_path is not cleared here, but it is assigned at the end in every case.
    m_scheme.clear();
    m_username.clear();
    m_password.clear();
    m_host.clear();
    m_queryItems.clear();
    m_fragment.clear();
    m_port = 0;
    std::string s = text;

    size_t mark = s.find("://");
    if (mark != std::string::npos) {
        m_scheme = s.substr(0, mark);
        s.erase(0, mark + 3);
    }

    mark = s.rfind('@');
    if (mark != std::string::npos) {
        std::string userInfo = s.substr(0, mark);
        s.erase(0, mark + 1);
        // Only the first colon splits, so "a:b:c@h" gives user "a" and password "b:c".
        size_t colon = userInfo.find(':');
        if (colon != std::string::npos) {
            m_username = userInfo.substr(0, colon);
            m_password = userInfo.substr(colon + 1);
        } else {
            m_username = userInfo;
        }
    }

    // The fragment is cut before the query, so a '?' inside the fragment stays in it.
    mark = s.find('#');
    if (mark != std::string::npos) {
        m_fragment = s.substr(mark + 1);
        s.erase(mark);
    }

    mark = s.find('?');
    if (mark != std::string::npos) {
        m_queryItems = String::tokenizeV(s.substr(mark + 1), "&");
        s.erase(mark);
    }

    // An IPv6 address is written in brackets, its colons no port.
    size_t hostEnd = std::min(s.find('/'), s.find(':'));
    const size_t close = s.find(']');
    // Example: "[::1]:8883/x" has close 4, before the '/' at 10, so the host is "[::1]", the port
    // 8883 and the path "/x".
    if (!s.empty() && s[0] == '[' && close != std::string::npos && close < s.find('/'))
        hostEnd = close + 1;
    // npos when there is neither '/' nor ':': the whole rest is the host.
    if (hostEnd > s.size())
        hostEnd = s.size();
    m_host = s.substr(0, hostEnd);
    s.erase(0, hostEnd);
    if (!s.empty() && s[0] == ':') {
        size_t digits = 1;
        long long port = 0;
        // Decimal, leading zeros and all, as the MQTT library and curl read it.
        for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits)
            port = std::min<long long>(port * 10 + (s[digits] - '0'), INT_MAX);
        m_port = static_cast<int>(port);
        s.erase(0, digits);
    }

    m_path = s.empty() ? "/" : s;
}

std::string Url::encode(const std::string& text) {
    std::string result;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Only these bytes pass; every other byte becomes %XX in upper-case hex, so "p@ss" gives
        // "p%40ss".
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                     (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                     byte == '~';
        if (plain)
            result += c;
        else
            result += String::format("%%%02X", byte);
    }
    return result;
}

std::string Url::compose(bool withCredentials) const {
    std::string result;
    if (!m_scheme.empty())
        result += m_scheme + "://";
    // compose(false) leaves out user and password altogether.
    if (withCredentials && !m_username.empty()) {
        result += encode(m_username);
        if (!m_password.empty())
            result += ":" + encode(m_password);
        result += "@";
    }
    result += m_host;
    // Port 0, whether none was given or no digits followed ':', is not written.
    if (m_port > 0)
        result += ":" + std::to_string(m_port);
    result += m_path;
    if (!m_queryItems.empty())
        result += "?" + String::join(m_queryItems, "&");
    if (!m_fragment.empty())
        result += "#" + m_fragment;
    return result;
}

std::string Url::toString() const {
    return compose(true);
}
