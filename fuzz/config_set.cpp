// "config/set" payloads as they arrive on the management bus, applied to a
// configuration. Input: one payload; or a configuration file followed by
// payloads, each after a line "--". What is taken is stored as written, a
// second application changes nothing, and the next start reads what was stored.

#include "ConfigSupport.h"
#include "FuzzSupport.h"
#include "Manager.h"

#include <cstdio>
#include <cstdlib>

namespace {

// What the Manager does with the payload: a throw becomes an error reply.
// `document` is the payload as the configuration got it.
bool apply(tuvik::Config& config, const std::string& payload, nlohmann::ordered_json& document) {
    try {
        document = tuvik::Manager::readConfigSet(payload);
        config.setJson(document);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool holdsEmpty(const nlohmann::ordered_json& value) {
    if (!value.is_structured())
        return false;
    if (value.empty())
        return true;
    for (const auto& item : value) {
        if (holdsEmpty(item))
            return true;
    }
    return false;
}

// Each section taken is stored as written: nothing dropped but nulls, every
// leaf read back with its value. The payload is read in order, as the
// configuration got it: of two members that flatten to one key the later wins.
void checkTaken(const tuvik::Config& config, const nlohmann::ordered_json& payload) {
    const nlohmann::json stored = config.toJson();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        VariantMap sent;
        sent.fromJson(it.value());
        VariantMap back;
        back.fromJson(stored.contains(it.key()) ? stored[it.key()] : nlohmann::json());
        bool same = !holdsEmpty(it.value()) && sent.keys() == back.keys();
        for (const std::string& key : sent.keys()) {
            nlohmann::json a;
            nlohmann::json b;
            to_json(a, sent.get(key));
            to_json(b, back.get(key));
            same = same && a == b;
        }
        if (!same) {
            std::fprintf(stderr, "section %s taken as\n%s\nstored as\n%s\n", it.key().c_str(),
                         it.value().dump().c_str(), stored.dump().c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    fuzz::clearScratch();
    fuzz::ConfigInput input(data, size);
    tuvik::Config& config = input.config;
    for (const std::string& payload : input.messages) {
        // A refusal (one past the size limit among them) changes nothing.
        const std::string before = fuzz::readBack(config);
        fuzz::emissions() = 0;
        nlohmann::ordered_json document;
        if (!apply(config, payload, document)) {
            if (fuzz::emissions() != 0 || fuzz::readBack(config) != before) {
                std::fprintf(stderr, "refusing %.200s changed the configuration\n",
                             payload.c_str());
                std::abort();
            }
            continue;
        }
        if (document.is_object())
            checkTaken(config, document);
        // The same values again are no change: nothing emitted, nothing written.
        fuzz::emissions() = 0;
        apply(config, payload, document);
        if (fuzz::emissions() != 0) {
            std::fprintf(stderr, "repeating %s emitted %d changes\n", payload.c_str(),
                         fuzz::emissions());
            std::abort();
        }
    }

    input.checkNextStart();
    return 0;
}
