#pragma once

#include "SettingStore.h"
#include "Signal.h"
#include "Thread.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tuvik {

// The daemon's whole configuration: a settings store loaded from one JSON
// file (defaults when it is missing or broken), saved back on every change,
// with one change signal per section.
class Config : public SettingStore {
public:
    struct MqttSettings {
        std::string url, username, password, base;
        int keepAliveSec = 0;
    };
    struct DeviceSettings {
        std::string url, username, password, deviceUuid;
    };
    struct ThingsboardSettings {
        std::string url, storage, profile;
        int txDelayMaxSec = 0;
        int mqttReconnectDelayMaxSec = 0;
        int rebootAfterDisconnectSec = 0;
    };
    struct UpdateSettings {
        std::string storage, staging, ftpUrl, ftpMode;
        int ftpIntervalSec = 0;
        int ftpTimeoutSec = 0;
        bool allowDowngrade = false;
        bool installOnDownload = false;
        bool rebootAfterUpdate = false;
        int downloadIntervalMin = 0;
        int downloadMaxRetries = 0;
        bool operator==(const UpdateSettings& o) const;
        bool operator!=(const UpdateSettings& o) const { return !(*this == o); }
        std::string toString() const;
    };
    struct InspectorSettings {
        std::string storage, staging;
        int statsUpdateIntervalSec = 0;
        int netstatUpdateIntervalSec = 0;
        int logUploadIntervalHours = 0;
        int ntpUpdateIntervalSec = 0;
        int logUploadSplitHours = 0;
        int logUploadLevel = 0;
        std::string logUploadUrl, logFtpMode;
        bool operator==(const InspectorSettings& o) const;
        bool operator!=(const InspectorSettings& o) const { return !(*this == o); }
        std::string toString() const;
    };
    struct _CS {
        int priority = -1;
        std::string source;
        std::string type() const;
        bool valid() const { return priority >= 0 && !type().empty(); }
    };
    struct ClockSettings {
        int syncSec = 0;
        std::map<int, _CS> sources;
        void addSource(int priority, const std::string& source);
        void removeSource(int priority);
        _CS findSource(const std::string& type) const;
        std::string toString() const;
    };

    explicit Config(const std::string& path);
    ~Config() override;

    void defaults();

    // Every declared setting as the daemon runs on it, read through the
    // section records below, in the file's shape: what a missing setting
    // runs as ("", 0, false) included.
    json running() const;

    MqttSettings mqtt() const;
    DeviceSettings device() const;
    ThingsboardSettings thingsboard() const;
    UpdateSettings update() const;
    InspectorSettings inspector() const;
    ClockSettings clock() const;

    // Each setter takes only what the next start would read back as given:
    // otherwise it throws (std::invalid_argument, or std::length_error for a
    // file past the size limit) and changes nothing. A change is taken only
    // once the file holds it: a failed save throws std::runtime_error naming
    // the cause, and the running configuration stays as the file is.
    void setUpdate(const UpdateSettings& settings);
    void setInspector(const InspectorSettings& settings);
    void setClock(const ClockSettings& settings);
    // Replaces each named section as a whole. Accepts null (no change) or an
    // object whose members are objects; anything else throws
    // std::invalid_argument and changes nothing. Members are taken in the
    // document's order: of two that flatten to one key the later one wins.
    void setJson(const nlohmann::ordered_json& j);

    // The device identifier: the setting's text, or what the command in its
    // "$(...)" prints. The first use runs the command; one that gave nothing
    // is run again, on a thread of its own, only once identifierRetrySec have
    // passed, and meanwhile every use answers "" at once.
    std::string deviceUuid();
    // Runs an identifier command and gives what it printed, "" when it failed
    // or ran out of time. The daemon's is bounded; without one, the command
    // runs as long as it takes.
    using CommandReader = std::function<std::string(const std::string& command)>;
    void setCommandReader(CommandReader reader);
    static constexpr int identifierRetrySec = 60;
    const std::string& path() const { return m_path; }

    Signal<MqttSettings> mqttChanged;
    Signal<DeviceSettings> deviceChanged;
    Signal<ThingsboardSettings> thingsboardChanged;
    Signal<UpdateSettings> updateChanged;
    Signal<InspectorSettings> inspectorChanged;
    Signal<ClockSettings> clockChanged;

private:
    using Settings = std::vector<std::pair<std::string, Variant>>;

    struct Unbound {};
    // Empty, tied to no file and quiet: a stand-in for the next start.
    explicit Config(Unbound);

    std::string text(const std::string& key) const;
    int number(const std::string& key) const;
    bool flag(const std::string& key) const;
    // Writes the defaults at start; false (logged) when they could not be saved.
    bool saveFile();
    // Makes `text` the file's content, or throws std::runtime_error saying why not.
    void saveText(const std::string& text);
    // Before a save: a file that is not what the daemon last read or wrote
    // (edited meanwhile, or not taken as written) is kept as "<target>.invalid".
    void keepEdited(const std::string& target);
    static bool holdsPassword(const std::string& text);
    // Loads the file over the store; false, with the file kept aside as
    // "<target>.invalid" when it is broken, if the daemon cannot run on it.
    // `keepDefaults` says whether the defaults may then be written to its
    // name: not over a folder, FIFO or device node.
    bool loadFile(const std::string& target, bool& keepDefaults);
    // Reads a file's text over the store as a start does: false, saying why,
    // when the daemon cannot run on it. `allTaken` tells whether every
    // setting was taken as written (the others are left out, logged).
    bool loadText(const std::string& text, std::string& error, bool* allTaken = nullptr);
    // Throws when a section or setting cannot be read back from the store.
    void checkReadable() const;
    // Whether the next start would read back the store with `erased` (each
    // with everything under it) erased and then `settings` set: if not, throws
    // std::length_error when the saved file would be larger than a start
    // reads, else std::invalid_argument naming the first setting that would
    // not come back (one under the sections `first` if any), or one that
    // cannot serve as the topic base, URL or path it names. Returns the text
    // the file would then hold.
    std::string checkNextStart(const std::vector<std::string>& erased, const Settings& settings,
                               const std::vector<std::string>& first) const;
    // The file's document with that change made, unchecked; `wouldBe` gets
    // the store's entries then, even when they do not nest into a document.
    json documentWith(const std::vector<std::string>& erased, const Settings& settings,
                      Entries& wouldBe) const;
    // That change, once checked and saved.
    void replace(const std::vector<std::string>& erased, const Settings& settings,
                 const std::vector<std::string>& first);
    // The change made on the store, after the file holds it.
    void apply(const std::vector<std::string>& erased, const Settings& settings);

    std::string m_path;
    std::string m_uuid;
    // The file could not be loaded nor kept aside: it is the user's still,
    // and no save replaces it before it is kept.
    bool m_unkept = false;
    // The file's text as last read or written, and whether it was taken as
    // written: anything else found at the next save is the user's.
    std::string m_fileText;
    bool m_fileKnown = false;
    // The identifier command's runs, shared with a run in the background.
    struct Identifier;
    std::shared_ptr<Identifier> m_identifier;
    // Why the file may not have the daemon run its identifier command: ""
    // unless someone else than this user could have written it.
    std::string untrusted() const;
    std::atomic<bool> m_untrustedTold{false};
    // Whether the identifier command may run; logs the first refusal.
    bool identifierTrusted();
    static std::string runIdentifier(const std::shared_ptr<Identifier>& identifier,
                                     const std::string& command);
    // Runs the command of an identifier whose run the caller has claimed
    // (`running` set), and gives what it printed.
    static std::string runClaimed(const std::shared_ptr<Identifier>& identifier,
                                  const std::string& command, const CommandReader& reader);
    // Under the lock, after a change of the store: when the identifier setting
    // is no longer `before`, every use answers for the new one from now on.
    // Returns the identifier of a new command, its run claimed for the caller
    // (with `command` set), which must run it with runChangedIdentifier once
    // the lock is released; null otherwise.
    std::shared_ptr<Identifier> renewIdentifier(const std::string& before, std::string& command);
    void runChangedIdentifier(const std::shared_ptr<Identifier>& identifier,
                              const std::string& command);
    // Serialises compound changes (compare, then replace, then save); the
    // signals are always emitted after it is released.
    mutable CountedRecursiveMutex m_mutex;
};

} // namespace tuvik
