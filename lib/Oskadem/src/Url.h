#pragma once

#include <string>
#include <vector>

// A URL cut into its parts by markers, not by a full grammar. Nothing is
// percent-decoded; only the credentials are encoded when written back.
class Url {
public:
    Url(const std::string& text);
    ~Url();

    std::string scheme() const { return m_scheme; }
    std::string username() const { return m_username; }
    std::string password() const { return m_password; }
    std::string host() const { return m_host; }
    std::string path() const { return m_path; }
    int port() const { return m_port; }

    static std::string encode(const std::string& text);
    std::string compose(bool withCredentials) const;
    std::string toString() const;
    void parse(const std::string& text);

private:
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::string m_host;
    std::string m_path;
    std::vector<std::string> m_queryItems;
    std::string m_fragment;
    int m_port = 0;
};
