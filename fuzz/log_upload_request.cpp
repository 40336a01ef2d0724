// Log upload requests from the management bus and the "uploadLogs" RPC: the
// JSON parameters read over the defaults and checked before anything runs.
// Further parts, after lines "--", are read as saved last-upload files.

#include "FuzzSupport.h"
#include "LogUpload.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The pattern of the fixed clock times below, and the form every saved-time line must read back
// in.
const char* const kFormat = "%Y-%m-%d %H:%M:%S";

void expect(bool ok, const char* what, const std::string& input) {
    if (ok)
        return;
    std::fprintf(stderr, "%s fails for: %s\n", what, input.c_str());
    std::abort();
}

bool ftpUrl(const std::string& url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    std::string head = url.substr(0, 7);
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.rfind("ftp://", 0) == 0 || head == "ftps://";
}

bool unitWord(const std::string& unit) {
    if (unit.size() > 256)
        return false;
    for (char c : unit) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '@' && c != ':' && c != '.' &&
            c != '_' && c != '-')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    // Runs once per process, and tzset makes the zone apply to every later local-time conversion.
    static const bool zone = [] { return setenv("TZ", "UTC", 1) == 0 && (tzset(), true); }();
    (void)zone;

    const std::vector<std::string> parts = fuzz::sections(data, size);
    const std::string& text = parts[0];
    // Parsing does not throw: invalid JSON yields a discarded value instead.
    nlohmann::json params = nlohmann::json::parse(text, nullptr, false);
    if (params.is_discarded())
        params = text; // not JSON: a bare string, as a payload may be

    Inspector::LogUpload::Settings settings;
    settings.url = "ftp://logs.example/upload";
    settings.deviceUuid = "board-7";
    // Fixed times keep the ranges the same from run to run: the last upload at 09:00 and now at
    // 12:30.
    const DateTime saved = DateTime::fromString("2024-03-01 09:00:00", kFormat);
    const DateTime now = DateTime::fromString("2024-03-01 12:30:00", kFormat);

    Inspector::LogUpload::Request request;
    const std::string error =
        Inspector::LogUpload::parseRequest(params, settings, saved, now, request);
    // A refused request must leave no ranges behind.
    if (!error.empty()) {
        expect(request.ranges.empty(), "no ranges on refusal", text);
    } else {
        expect(ftpUrl(request.url), "ftp url", text);
        expect(unitWord(request.unit), "unit is one word", text);
        expect(request.level >= 0 && request.level <= 7, "level", text);
        expect(request.since < request.until, "since before until", text);
        expect(request.until <= now, "no period ends after now", text);
        expect(!request.ranges.empty() && request.ranges.size() <= 1000, "archive count", text);
        expect(request.ranges.front().first == request.since, "first range starts at since", text);
        expect(request.ranges.back().second == request.until, "last range ends at until", text);
        // In UTC every archive but the last lasts exactly splitHours.
        const double step = request.splitHours * 3600.0;
        // A splitHours of zero or less permits exactly one archive, spanning since to until.
        expect(request.splitHours > 0 || request.ranges.size() == 1, "no split, one archive", text);
        // For example, since 09:00, until 12:30 and splitHours 1 pass as four ranges: three of
        // 3600 s and a last one of 1800 s.
        for (size_t i = 0; i < request.ranges.size(); ++i) {
            expect(request.ranges[i].first < request.ranges[i].second, "range forward", text);
            if (i > 0)
                expect(request.ranges[i - 1].second == request.ranges[i].first,
                       "ranges share boundaries", text);
            const double length = DateTime::diff(request.ranges[i].second, request.ranges[i].first);
            if (request.splitHours > 0)
                expect(i + 1 == request.ranges.size() ? length <= step : length == step,
                       "archive of splitHours", text);
        }
    }

    for (size_t i = 1; i < parts.size(); ++i) {
        DateTime time;
        // A saved line that parses must be written back identically with kFormat, so no trailing
        // text is ignored.
        const bool parsed = Inspector::LogUpload::parseTime(parts[i], time);
        if (parsed)
            expect(time.toString(kFormat) == parts[i], "saved line read whole", parts[i]);

        // As the bookmark file: its time when it is one, never a time to come.
        fuzz::writeScratchFile(".lastLogUploadTime", parts[i]);
        const DateTime loaded = Inspector::LogUpload::loadLastLogUploadTime(fuzz::scratchDir());
        // The current time is taken after loading, so a load that yields the clock's own time
        // still passes the check below.
        const DateTime after = DateTime::currentDateTime();
        expect(loaded <= after, "bookmark not after now", parts[i]);
        // Only a parsed time that is not in the future has to come back unchanged.
        if (parsed && time <= after)
            expect(loaded == time, "bookmark read back", parts[i]);
    }
    return 0;
}
