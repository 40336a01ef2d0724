#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Credentials never reach a log line: the log goes to syslog and, by the log
// upload, to a server in clear. These give what a line may show instead.
namespace Secret {

// A short mark to tell two values apart: the length, and the first four
// characters of a value long enough that they give little of it away.
std::string fingerprint(const std::string& value);

// Whether a member or setting of this name holds a credential (a password,
// secret, token or provisioning key).
bool isSecretName(const std::string& name);

// The text with the password of every URL in it (scheme://user:password@host)
// replaced by its fingerprint; a text without one as given.
std::string url(const std::string& text);

// The value with every credential member, at any depth, replaced by its
// fingerprint and every URL's password hidden.
nlohmann::json redacted(const nlohmann::json& value);

// For a log line: a JSON text redacted as above and written compact, one
// that does not parse but names a credential only by its length; any other
// text with its URL passwords hidden.
std::string redactedText(const std::string& text);

// The JSON library's parse error without the piece of input it quotes
// ("last read: '...'"), which may be part of a password.
std::string parseError(const std::string& text);

// The credentials the daemon holds, by their owner ("token", "configuration",
// "profile"...): every line the log writes has each occurrence of any of
// them replaced by its fingerprint, wherever it stands (a URL path, a payload,
// an RPC's params). An owner's call replaces what it held before; values
// shorter than kShortestHeld are not held, as hiding them would garble lines.
const size_t kShortestHeld = 4;
void hold(const std::string& owner, const std::vector<std::string>& values);
// The same with the credentials found in a document: the text of every member
// named as a credential (at any depth) and the password of every URL in it.
void holdFrom(const std::string& owner, const nlohmann::json& document);
// Replaces in `line` what is held. One pass over the line with a table of
// first bytes; nothing held costs one atomic load.
void hideHeld(std::string& line);

} // namespace Secret
