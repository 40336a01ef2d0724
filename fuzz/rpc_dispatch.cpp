// Messages from ThingsBoard as the connector routes them: the topic picks one
// signal (or none), an RPC's id is the topic's last part and its method and
// params come from the payload, and every payload's bytes are counted as
// received. Input: the topic, a newline, the payload.

#include "Connector.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "MQTTMessage.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// What the signals delivered for one message. The count covers every signal, so two signals on one
// message are caught.
struct Seen {
    int count = 0;
    std::string signal, method, id, text;
    nlohmann::json value;
};

// A global, so the slots connected once in connector() can write to it. It is reset before each
// message.
Seen seen;

void fail(const char* what, const std::string& topic, const std::string& payload) {
    std::fprintf(stderr, "%s: topic \"%s\", payload \"%s\", got signal \"%s\" (%d)\n", what,
                 topic.c_str(), payload.c_str(), seen.signal.c_str(), seen.count);
    std::abort();
}

// Made once per process. The seven slots are connected only here, and each one records its own
// name in seen.signal.
Thingsboard::Connector& connector() {
    static Thingsboard::Connector* made = [] {
        // The statistics file goes under $HOME: the scratch directory.
        setenv("HOME", fuzz::scratchDir().c_str(), 1);
        auto* c = new Thingsboard::Connector();
        // Builds an RPC slot that records the method, the id and the params.
        auto rpc = [](const char* name) {
            return [name](const std::string& method, const std::string& id,
                          const nlohmann::json& params) {
                ++seen.count;
                seen.signal = name;
                seen.method = method;
                seen.id = id;
                seen.value = params;
            };
        };
        // Builds a slot for firmware or software data that records the raw payload text.
        auto raw = [](const char* name) {
            return [name](const std::string& payload) {
                ++seen.count;
                seen.signal = name;
                seen.text = payload;
            };
        };
        c->attributesReceived.connect([](const nlohmann::json& value) {
            ++seen.count;
            seen.signal = "attributes";
            seen.value = value;
        });
        c->rpcRequestReceived.connect(rpc("request"));
        c->rpcResponseReceived.connect(rpc("response"));
        c->firmwareChunkReceived.connect(raw("fwChunk"));
        c->firmwareErrorReceived.connect(raw("fwError"));
        c->softwareChunkReceived.connect(raw("swChunk"));
        c->softwareErrorReceived.connect(raw("swError"));
        return c;
    }();
    return *made;
}

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    // The topic runs up to the first newline and the payload is the rest.
    auto parts = fuzz::firstLine(std::string(reinterpret_cast<const char*>(data), size));
    const std::string& topic = parts.first;
    const std::string& payload = parts.second;
    Thingsboard::Connector& c = connector();

    const MQTT::Message message(topic, payload, 0, false, "");
    // The received byte count must grow by exactly the payload size, whether or not any signal
    // fires.
    const std::uint64_t before = c.stats().update().rxBytes;
    seen = Seen();
    c.onMessageReceived(message);
    if (c.stats().update().rxBytes - before != payload.size())
        fail("payload bytes not counted", topic, payload);
    if (seen.count > 1)
        fail("more than one signal", topic, payload);

    nlohmann::json parsed;
    const bool json = Json::parse(payload, parsed);
    std::string want;
    nlohmann::json wantValue;
    // Attributes that are no JSON, or not as sent (a member given twice), are dropped.
    const bool asSent = json && Json::duplicateKey(payload).empty();
    // Only this exact topic delivers the whole payload. The checks that follow match substrings,
    // and the first that matches decides, so "v1/devices/me/rpc/v2/fw/error" is expected to be an
    // RPC, not fwError.
    if (topic == "v1/devices/me/attributes") {
        if (asSent) {
            want = "attributes";
            wantValue = parsed;
        }
    } else if (has(topic, "v1/devices/me/attributes/response")) {
        if (asSent && parsed.is_object() && parsed.contains("shared")) {
            want = "attributes";
            wantValue = parsed["shared"];
        }
    } else if (has(topic, "v1/devices/me/rpc")) {
        // "request" is tested first, so a topic holding both words, such as
        // ".../rpc/response/request", counts as a request. A topic with neither word expects no
        // signal.
        const char* kind = has(topic, "request")    ? "request"
                           : has(topic, "response") ? "response"
                                                    : "";
        if (*kind && json && parsed.is_object() && parsed.contains("method") &&
            parsed["method"].is_string()) {
            want = kind;
            // Missing params are expected as a null value.
            wantValue = parsed.contains("params") ? parsed["params"] : nlohmann::json();
        }
    } else if (has(topic, "v2/fw/error")) {
        want = "fwError";
    } else if (has(topic, "v2/fw/response")) {
        want = "fwChunk";
    } else if (has(topic, "v2/sw/error")) {
        want = "swError";
    } else if (has(topic, "v2/sw/response")) {
        want = "swChunk";
    }

    if (seen.signal != want)
        fail(want.empty() ? "no signal expected" : ("expected " + want).c_str(), topic, payload);
    if (want == "attributes" && seen.value != wantValue)
        fail("attributes differ", topic, payload);
    if (want == "request" || want == "response") {
        if (seen.method != parsed["method"].get<std::string>() || seen.value != wantValue)
            fail("method or params differ", topic, payload);
        // The reply goes to the id's own topic, whose last part is the id again.
        const std::string::size_type slash = topic.rfind('/');
        const std::string id = slash == std::string::npos ? topic : topic.substr(slash + 1);
        // Appending the id to the response prefix and taking its last part again must give the
        // same id.
        const std::string reply = "v1/devices/me/rpc/response/" + seen.id;
        if (seen.id != id || reply.substr(reply.rfind('/') + 1) != seen.id)
            fail("id is not the topic's last part", topic, payload);
    }
    const bool raw =
        want == "fwError" || want == "fwChunk" || want == "swError" || want == "swChunk";
    // Raw signals must pass the payload on unchanged.
    if (raw && seen.text != payload)
        fail("payload changed", topic, payload);
    return 0;
}
