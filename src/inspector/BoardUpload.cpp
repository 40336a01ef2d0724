/*
 * Wires the Manager's journal upload to LogUpload. It copies the inspector settings and both
 * staging paths into LogUpload's settings, turns LogUpload's progress and completion hooks into
 * the Manager's signals, and keeps the bookmark of the last upload under the storage path.
 */
#include "BoardService.h"
#include "LogUpload.h"

using nlohmann::json;

namespace Inspector {

void Manager::uploadLogs(const json& params) {
    const tuvik::Config::InspectorSettings s = config.inspector();
    LogUpload::Settings settings;
    settings.url = s.logUploadUrl;
    settings.deviceUuid = config.deviceUuid();
    settings.level = s.logUploadLevel;
    settings.splitHours = s.logUploadSplitHours;
    settings.ftpMode = s.logFtpMode;
    settings.storagePath = storagePath();
    settings.stagingPath = stagingPath();

    LogUpload::Hooks hooks;
    hooks.progress = [this](const std::string& text) { uploadLogsProgress.emit(text); };
    hooks.complete = [this](bool ok, const std::string& text) {
        uploadLogsComplete.emit(ok, text);
    };
    // Writes a mode that LogUpload reports into the config's logFtpMode, which the next call reads
    // back into settings.ftpMode.
    hooks.saveFtpMode = [this](const std::string& mode) {
        // Read again: a change that came in during the upload must stay.
        tuvik::Config::InspectorSettings current = config.inspector();
        current.logFtpMode = mode;
        config.setInspector(current);
    };
    LogUpload::run(params, settings, lastLogUploadTime, hooks);
}

DateTime Manager::loadLastLogUploadTime() {
    return LogUpload::loadLastLogUploadTime(storagePath());
}

void Manager::saveLastLogUploadTime(const DateTime& time) {
    LogUpload::saveLastLogUploadTime(storagePath(), time);
}

} // namespace Inspector
