// The provisioning answer as the provisioning client reads it: one answer
// ends the exchange with a token or an error, never both and never neither
// (but for a refusal without a reason), and a token it hands out comes back
// whole from the token file.

#include "Client.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "MQTTMessage.h"
#include "ProvisionClient.h"
#include "Utils.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

int finished = 0;
std::string token, error;

Thingsboard::ProvisionClient& client() {
    // Never connected: the answers are fed to its slot.
    static Thingsboard::ProvisionClient* made = [] {
        auto* c = new Thingsboard::ProvisionClient("tcp://127.0.0.1:1");
        c->finished.connect([](const std::string& t, const std::string& e) {
            ++finished;
            token = t;
            error = e;
        });
        return c;
    }();
    return *made;
}

void fail(const char* what, const std::string& payload) {
    std::fprintf(stderr, "%s: answer \"%s\", token \"%s\", error \"%s\"\n", what, payload.c_str(),
                 token.c_str(), error.c_str());
    std::abort();
}

// A refusal whose reason the server left empty: nothing else to pass on.
bool emptyRefusal(const std::string& payload) {
    nlohmann::json answer;
    if (!Json::parse(payload, answer) || !answer.is_object())
        return false;
    const auto status = answer.find("status");
    const auto reason = answer.find("errorMsg");
    return status != answer.end() && status->is_string() && *status != "SUCCESS" &&
           reason != answer.end() && *reason == "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    const std::string payload(reinterpret_cast<const char*>(data), size);
    finished = 0;
    token.clear();
    error.clear();
    client().onMessageReceived(MQTT::Message("/provision/response", payload, 0, false, ""));
    if (finished != 1)
        fail("not one end of the exchange", payload);
    if (client().token() != token)
        fail("the token kept is not the token handed out", payload);
    if (!token.empty() && !error.empty())
        fail("a token and an error", payload);
    if (token.empty() && error.empty() && !emptyRefusal(payload))
        fail("neither a token nor an error", payload);
    if (token.empty())
        return 0;

    // The client saves the token as it is and reads it back at the next start.
    const std::string path = fuzz::scratchDir() + "/.token";
    if (!Utils::writeFileAtomic(path, token))
        fail("token file not written", payload);
    std::ifstream file(path);
    if (Thingsboard::Client::readToken(file) != token)
        fail("the token does not come back from its file", payload);
    return 0;
}
