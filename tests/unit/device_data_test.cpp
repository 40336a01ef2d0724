/*
 * Tests Device::Data, a JSON document that set() merges updates into and that emits the update as
 * given on its changed signal only when the merge alters the document. The first test walks one
 * Data object through a table of steps, so each step starts from the document the earlier steps
 * left behind. The second sets whole documents on fresh objects and checks what keys() and
 * contains() report for each shape. The third runs four writers against a reader to check that
 * reads never see a broken document, that no update is lost and that each set that changes
 * something emits exactly once.
 */
#include "DeviceData.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using Device::Data;

// All steps share one Data, so their order matters: each row's document is the sum of every
// earlier row. For example, "a subset changes nothing" expects {t:1, h:2} only because the row
// before it merged h in.
TEST(DeviceData, SetMergesAndEmitsOnlyChanges) {
    struct Step {
        const char* what;
        json update;
        bool emits;
        // What get() must return once this step's update is merged.
        json document; // afterwards
    };
    // Traced: after "null removes a member" telemetry is {t:1}, so removing h again changes
    // nothing and emits nothing. The float row expects the stored integer 2 to stay as it is, so
    // 2.0 counts as an equal value and is not a change.
    const Step steps[] = {
        {"first values are stored", {{"telemetry", {{"t", 1}}}}, true, {{"telemetry", {{"t", 1}}}}},
        {"the same again", {{"telemetry", {{"t", 1}}}}, false, {{"telemetry", {{"t", 1}}}}},
        {"a new key merges in",
         {{"telemetry", {{"h", 2}}}},
         true,
         {{"telemetry", {{"t", 1}, {"h", 2}}}}},
        {"a subset changes nothing",
         {{"telemetry", {{"t", 1}}}},
         false,
         {{"telemetry", {{"t", 1}, {"h", 2}}}}},
        {"null removes a member",
         {{"telemetry", {{"h", nullptr}}}},
         true,
         {{"telemetry", {{"t", 1}}}}},
        {"removing what is not there",
         {{"telemetry", {{"h", nullptr}}}},
         false,
         {{"telemetry", {{"t", 1}}}}},
        {"another group",
         {{"client_attribute", {{"fw", "1.2"}}}},
         true,
         {{"client_attribute", {{"fw", "1.2"}}}, {"telemetry", {{"t", 1}}}}},
        {"a null update never wipes the document",
         json(),
         false,
         {{"client_attribute", {{"fw", "1.2"}}}, {"telemetry", {{"t", 1}}}}},
        {"an empty update",
         json::object(),
         false,
         {{"client_attribute", {{"fw", "1.2"}}}, {"telemetry", {{"t", 1}}}}},
        {"a changed value",
         {{"telemetry", {{"t", 2}}}},
         true,
         {{"client_attribute", {{"fw", "1.2"}}}, {"telemetry", {{"t", 2}}}}},
        {"the same number as a float",
         {{"telemetry", {{"t", 2.0}}}},
         false,
         {{"client_attribute", {{"fw", "1.2"}}}, {"telemetry", {{"t", 2}}}}},
        {"a value turned into an object",
         {{"client_attribute", {{"fw", json::object()}}}},
         true,
         {{"client_attribute", {{"fw", json::object()}}}, {"telemetry", {{"t", 2}}}}},
        {"an empty object over an empty object",
         {{"client_attribute", {{"fw", json::object()}}}},
         false,
         {{"client_attribute", {{"fw", json::object()}}}, {"telemetry", {{"t", 2}}}}},
        {"removing from a group that is not there adds it empty",
         {{"rpc", {{"x", nullptr}}}},
         true,
         {{"client_attribute", {{"fw", json::object()}}},
          {"rpc", json::object()},
          {"telemetry", {{"t", 2}}}}},
        {"a deeper value changes",
         {{"telemetry", {{"t", {{"a", {1, 2}}}}}}},
         true,
         {{"client_attribute", {{"fw", json::object()}}},
          {"rpc", json::object()},
          {"telemetry", {{"t", {{"a", {1, 2}}}}}}}},
        {"the same array again",
         {{"telemetry", {{"t", {{"a", {1, 2}}}}}}},
         false,
         {{"client_attribute", {{"fw", json::object()}}},
          {"rpc", json::object()},
          {"telemetry", {{"t", {{"a", {1, 2}}}}}}}},
    };
    // Created once, outside the loop, so the document carries over from step to step.
    Data data;
    std::vector<json> emitted;
    // Because the slot reads through get(), the is_object check only passes if the merged document
    // is stored before the signal fires.
    data.changed.connect([&](const json& update) {
        emitted.push_back(update);
        // The slot can read the document: the lock is not held while emitting.
        EXPECT_TRUE(data.get().is_object());
    });
    // Before any set() the document is null, not an empty object.
    EXPECT_TRUE(data.get().is_null());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Cleared for each step so the comparison sees only what this step emitted.
        emitted.clear();
        data.set(s.update);
        // Exactly one copy or none: a set() that emitted twice, or emitted the merged document,
        // would fail here.
        EXPECT_EQ(emitted, s.emits ? std::vector<json>{s.update} : std::vector<json>{})
            << "the update as given, not the delta";
        EXPECT_EQ(data.get(), s.document);
    }
}

TEST(DeviceData, KeysAndContainsTable) {
    struct Case {
        json document;
        std::vector<std::string> keys;
    };
    // Expected keys by shape: a null document has none, object keys come in sorted order, an array
    // lists its indexes as text, and a scalar lists one key, the empty text.
    const Case cases[] = {
        {json(), {}},
        {{{"telemetry", {{"t", 1}}}, {"client_attribute", {{"a", 1}}}},
         {"client_attribute", "telemetry"}},
        {json::array({1, 2}), {"0", "1"}},
        {5, {""}},
    };
    for (const Case& c : cases) {
        // A fresh Data for each case, so the case's document is set onto a null document and
        // stored as it is.
        Data data;
        data.set(c.document);
        EXPECT_EQ(data.keys(), c.keys) << c.document;
        // Only the object case holds a telemetry member, so contains() is true exactly for that
        // case.
        EXPECT_EQ(data.contains("telemetry"), c.document.is_object()) << c.document;
        EXPECT_FALSE(data.contains("rpc"));
        // The array case lists "0" among its keys(), yet contains() still answers false for it.
        EXPECT_FALSE(data.contains("0")) << "only object members count";
    }
}

TEST(DeviceData, ConcurrentSettersAndReaders) {
    Data data;
    // Atomic because the slot and the reader run on other threads than the checks below.
    std::atomic<int> emitted{0}, bad{0};
    std::atomic<bool> stop{false};
    data.changed.connect([&](const json&) { ++emitted; });
    // Keeps reading until every writer is done. Any value that is neither null nor an object
    // counts as a broken read.
    std::thread reader([&] {
        while (!stop) {
            json now = data.get();
            if (!now.is_null() && !now.is_object())
                ++bad;
            data.keys();
            data.contains("telemetry");
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // Four writers with 50 sets each give 200 sets, each with its own key "w<w>_<i>". Every
        // set therefore adds a new member and must emit.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i)
                data.set({{"telemetry", {{"w" + std::to_string(w) + "_" + std::to_string(i), i}}}});
        });
    }
    for (auto& t : writers)
        t.join();
    // Set only after all writers are joined, so the reader runs alongside every write.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Exactly 200 emits: one for each set, with none lost and none doubled.
    EXPECT_EQ(emitted.load(), 200);
    // All 200 keys are present, so no concurrent merge overwrote another.
    EXPECT_EQ(data.get()["telemetry"].size(), 200u);
}
