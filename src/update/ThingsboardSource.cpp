/*
 * Update source that reads one package type, firmware or software, from a ThingsBoard server over
 * MQTT. A check requests the prefixed attributes under a timer, and the answer is turned into a
 * Package. A download either fetches a direct ftp or http link on a detached thread, or asks the
 * server for fixed-size chunks one at a time until the announced size, then verifies the checksum.
 * Signals reach the object only through a Link, which lets detach and the destructor wait for
 * calls under way. OTA states are queued, saved to a JSON file and sent in order while connected.
 */
#include "ThingsboardSource.h"
#include "Thread.h"

#include "Crypto.h"
#include "FtpClient.h"
#include "HttpClient.h"
#include "Json.h"
#include "Secret.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace Update {
namespace Sources {

namespace {

// What a chunked download waits for the next chunk when the setting gives no limit.
const int kDefaultChunkTimeoutSec = 300;

// The steady clock ignores wall-clock changes, so the deadlines set from it stay right even when a
// Timer wakes early or late.
double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a wait on `timer` is over; if not, the timer runs again for the
// rest: it counts on the wall clock, which may have been set forward, and a
// newer wait may have moved the deadline.
bool due(Timer& timer, double deadline) {
    // Example: a deadline 30000 ms away, with the timer firing after 29500 ms, leaves 500. The
    // timer restarts for 501 ms and the wait goes on. The cast truncates, and the added
    // millisecond keeps a rest such as 0.6 ms from becoming a zero-length wait.
    double left = deadline - nowMs();
    if (left <= 0)
        return true;
    timer.start(static_cast<int>(left) + 1);
    return false;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           String::compare(text.substr(0, prefix.size()), prefix, true);
}

// The link reaches only the transfer clients, never a shell; still, a link
// with shell or blank characters is no honest one.
bool isSafeLink(const std::string& url) {
    // Rejects every byte from 0x00 through 0x20 (controls and the space), DEL, and each listed
    // quote, substitution, redirection, grouping or escape character. Bytes above 0x7f pass, since
    // the test uses the unsigned value.
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::string("\"'`$;|<>(){}\\").find(c) != std::string::npos)
            return false;
    }
    return true;
}

std::string megabytes(std::int64_t done, std::uint32_t total) {
    // Decimal megabytes: 1500000 done of 3000000 gives "1.5/3.0 MB".
    return String::format("%.1f/%.1f MB", static_cast<double>(done) / 1e6, total / 1e6);
}

// Returns the member itself, or a static empty string when the key is missing or not a string.
// Callers can take .c_str() without checks, but the reference lasts only as long as `object`.
const std::string& stringAt(const json& object, const std::string& key) {
    static const std::string none;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

// Set while a slot runs on the MQTT library's receive thread.
thread_local bool t_receiving = false;

} // namespace

// Request ids are shared by every instance and grow by one per chunk request. The hook, when set,
// runs inside each withConnector call before the connector is used.
std::atomic<int> ThingsboardMQTT::m_requestId{0};
std::atomic<void (*)()> ThingsboardMQTT::connectorCallHook{nullptr};

// Between the connector (and the timers) and the source: a call goes through
// only while the source is attached and alive, and holds it while it runs, so
// `detach` can wait for the calls under way.
struct ThingsboardMQTT::Link {
    CountedMutex mutex;
    std::condition_variable_any idle;
    // Null once cut; from then on enter admits no call.
    ThingsboardMQTT* source = nullptr;
    // One entry per call under way, by thread. A nested call on the same thread adds a second
    // entry, and leave removes entries one at a time.
    std::vector<std::thread::id> active;

    // Hands back a strong owner, so the source cannot be destroyed in the middle of a call. It is
    // null once cut, and also while no shared_ptr owns the object, as during construction or
    // destruction.
    std::shared_ptr<ThingsboardMQTT> enter() {
        std::lock_guard<CountedMutex> lock(mutex);
        if (!source)
            return nullptr;
        std::shared_ptr<ThingsboardMQTT> held = source->weak_from_this().lock();
        if (held)
            active.push_back(std::this_thread::get_id());
        return held;
    }
    // Notifies even when nothing was found, so a cut waiting on another thread always rechecks
    // whether only its own thread's calls remain.
    void leave() {
        std::lock_guard<CountedMutex> lock(mutex);
        auto it = std::find(active.begin(), active.end(), std::this_thread::get_id());
        if (it != active.end())
            active.erase(it);
        idle.notify_all();
    }
    // False when it was cut already.
    bool cut() {
        std::unique_lock<CountedMutex> lock(mutex);
        if (!source)
            return false;
        // The source is cleared before the wait, so no new call can enter while the calls under
        // way finish.
        source = nullptr;
        // A call on this very thread is the caller's own and cannot be waited for.
        const std::thread::id self = std::this_thread::get_id();
        // Waits until every remaining entry belongs to the calling thread. An example is detach
        // called from inside one of the source's own slots, whose own entry could never leave
        // while it waits.
        idle.wait(lock, [&] {
            return std::all_of(active.begin(), active.end(),
                               [&](const std::thread::id& id) { return id == self; });
        });
        return true;
    }
};

// The source's own thread for what the handlers on the library's receive
// thread report. The slots downstream (the updater's, the Manager's) publish
// and take the updater's locks: from here they run in order, with no lock of
// the library held and without holding up every connection's traffic.
struct ThingsboardMQTT::Emitter : std::enable_shared_from_this<ThingsboardMQTT::Emitter> {
    CountedMutex mutex;
    std::condition_variable_any ready;
    std::deque<std::function<void()>> steps;
    // The loop thread is started on the first post and is never marked as stopped running. Once
    // `stopped` is set, post drops new steps.
    bool running = false;
    bool stopped = false;

    void post(std::function<void()> step) {
        std::lock_guard<CountedMutex> lock(mutex);
        if (stopped)
            return;
        steps.push_back(std::move(step));
        if (!running) {
            try {
                // The thread owns the Emitter through shared_from_this, so it outlives the source
                // while steps remain. If the thread cannot start, the step just queued is removed
                // and the exception reaches deliver, which then runs the steps itself.
                std::thread([self = shared_from_this()] { self->loop(); }).detach();
            } catch (...) {
                steps.pop_back();
                throw;
            }
            running = true;
        }
        ready.notify_one();
    }
    void stop() {
        std::lock_guard<CountedMutex> lock(mutex);
        stopped = true;
        ready.notify_all();
    }
    // Runs one step at a time with the lock released, so post can add more meanwhile. The loop
    // returns only when the queue is empty, so steps queued before stop still run.
    void loop() {
        std::unique_lock<CountedMutex> lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return stopped || !steps.empty(); });
            if (steps.empty())
                return;
            std::function<void()> step = std::move(steps.front());
            steps.pop_front();
            lock.unlock();
            try {
                step();
            } catch (...) {
                // Each step reports its own failures.
            }
            // The step may hold the last owner of the source: it goes here,
            // outside the lock its destructor takes.
            step = nullptr;
            lock.lock();
        }
    }
};

// Wraps a member for a signal. The lambda holds the Link rather than the source, so a slot left on
// the connector after the source is gone does nothing. `received` marks the slots run on the
// library's receive thread. The previous mark is restored afterwards, so a nested call hands back
// the outer one. Exceptions are logged here and never reach the library.
template <typename... Args>
std::function<void(Args...)> ThingsboardMQTT::slot(void (ThingsboardMQTT::*method)(Args...),
                                                   bool received) {
    std::shared_ptr<Link> link = m_link;
    return [link, method, received](Args... args) {
        std::shared_ptr<ThingsboardMQTT> source = link->enter();
        if (!source)
            return;
        const bool outer = t_receiving;
        t_receiving = received;
        try {
            ((*source).*method)(args...);
        } catch (const std::exception& e) {
            source->log(Log::Error, "ERROR: Event could not be handled : %s",
                        String::printable(e.what()).c_str());
        } catch (...) {
            source->log(Log::Error, "ERROR: Event could not be handled");
        }
        t_receiving = outer;
        link->leave();
        // The last owner may be this call: the source goes here, after leaving.
        source.reset();
    };
}

ThingsboardMQTT::ThingsboardMQTT(Package::Type type, Thingsboard::Connector& connector,
                                 tuvik::Config& config)
    : Source("Thingsboard"), config(config), type(type), m_link(std::make_shared<Link>()),
      m_emitter(std::make_shared<Emitter>()), m_connector(&connector), m_chunkTimer(Timer::OneShot),
      m_checkTimer(Timer::OneShot) {
    // Until a shared_ptr owns the object, enter finds no owner, so signals that arrive during
    // construction are dropped.
    m_link->source = this;
    // The queue is filled from the file before any signal is connected, so the first onConnected
    // sends the saved states.
    loadPendingNotifications();
    m_chunkTimer.timeout.connect(slot(&ThingsboardMQTT::onChunkTimeout));
    m_checkTimer.timeout.connect(slot(&ThingsboardMQTT::onCheckTimeout));
    connector.connected.connect(slot(&ThingsboardMQTT::onConnected));
    connector.disconnected.connect(slot(&ThingsboardMQTT::onDisconnected));
    connector.attributesReceived.connect(slot(&ThingsboardMQTT::onAttributesReceived, true));
    // Only the chunk and error signals of this source's own type are connected. Attribute and
    // connection signals are shared by both types.
    if (isFirmware()) {
        connector.firmwareChunkReceived.connect(slot(&ThingsboardMQTT::onChunkReceived, true));
        connector.firmwareErrorReceived.connect(slot(&ThingsboardMQTT::onErrorReceived, true));
    } else {
        connector.softwareChunkReceived.connect(slot(&ThingsboardMQTT::onChunkReceived, true));
        connector.softwareErrorReceived.connect(slot(&ThingsboardMQTT::onErrorReceived, true));
    }
}

ThingsboardMQTT::~ThingsboardMQTT() {
    // Every call through the link holds the source, so none runs now.
    m_link->cut();
    // The timers stop after the cut, so a late timeout finds no source to enter.
    m_chunkTimer.stop();
    m_checkTimer.stop();
    // A queued step holds the source, so this destructor may run on the emitter's own thread, when
    // that step is released outside the lock. stop then ends the loop only after its queue is
    // empty.
    m_emitter->stop();
}

// A second detach returns at once. Clearing the pointer under the lock stops new connector calls.
// The wait lasts until every withConnector call under way has left. Only then do the timers stop,
// and onDisconnected fails any pending check or chunked download.
void ThingsboardMQTT::detach() {
    if (!m_link->cut())
        return;
    m_detached = true;
    {
        // The calls under way end before the connector may go.
        std::unique_lock<CountedMutex> lock(m_connectorLock);
        m_connector = nullptr;
        m_connectorIdle.wait(lock, [&] { return m_connectorUsers == 0; });
    }
    m_chunkTimer.stop();
    m_checkTimer.stop();
    // As far as the source can tell, the connection is gone for good.
    onDisconnected();
}

// The prefix starts every attribute, state and version key, and part of the target and current
// keys, so a firmware and a software source on one connection never read each other's data.
std::string ThingsboardMQTT::prefix() const {
    return isFirmware() ? "fw_" : "sw_";
}

std::string ThingsboardMQTT::storageDir() const {
    return Utils::combinePath(config.update().storage, isFirmware() ? "firmware" : "software");
}

// Each type keeps its own notification file in its own storage folder.
std::string ThingsboardMQTT::notificationsPath() const {
    return Utils::combinePath(storageDir(), ".notifications.json");
}

// Copies the pointer and counts itself as a user under the lock, then calls with the lock
// released, so the connector's own locks are never taken under m_connectorLock. Leave lowers the
// count and wakes detach even when `call` throws. The result is false only once detached.
template <typename Call>
bool ThingsboardMQTT::withConnector(Call&& call) const {
    Thingsboard::Connector* connector = nullptr;
    {
        std::lock_guard<CountedMutex> lock(m_connectorLock);
        if (!m_connector)
            return false;
        connector = m_connector;
        ++m_connectorUsers;
    }
    struct Leave {
        const ThingsboardMQTT& source;
        ~Leave() {
            std::lock_guard<CountedMutex> lock(source.m_connectorLock);
            --source.m_connectorUsers;
            source.m_connectorIdle.notify_all();
        }
    } leave{*this};
    // The hook runs after the user count is raised, so detach still waits for whatever it does.
    if (void (*hook)() = connectorCallHook.load())
        hook();
    call(*connector);
    return true;
}

bool ThingsboardMQTT::connected() const {
    bool up = false;
    withConnector([&](Thingsboard::Connector& connector) { up = connector.isConnected(); });
    return up;
}

// On the receive thread, the steps go to the emitter, in order. Anywhere else, or when no
// shared_ptr owns the source, they run here at once. They are moved into a shared list before
// post, so a failed hand-over gives them back to run here.
void ThingsboardMQTT::deliver(Deferred& steps) {
    if (steps.empty())
        return;
    // t_receiving is true only inside slots connected with received set, and within what those
    // call.
    std::shared_ptr<ThingsboardMQTT> self = t_receiving ? weak_from_this().lock() : nullptr;
    if (self) {
        // Shared, so a hand-over that fails leaves the steps here to run.
        auto run = std::make_shared<Deferred>(std::move(steps));
        steps.clear();
        try {
            m_emitter->post([self, run] {
                try {
                    for (auto& step : *run)
                        step();
                } catch (const std::exception& e) {
                    self->log(Log::Error, "ERROR: Event could not be handled : %s", e.what());
                }
            });
            return;
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not hand over the event : %s", e.what());
            steps = std::move(*run);
        }
    }
    for (auto& step : steps)
        step();
    steps.clear();
}

// ---------------------------------------------------------------------------
// Checks

void ThingsboardMQTT::check() {
    // Without a connection the check is answered at once, with no timer. The pending flag and a
    // steady-clock deadline are set before the timer starts, so an early or late timeout is judged
    // against the deadline by due.
    if (!connected()) {
        log(Log::Debug, "Not connected. No updates available");
        checkComplete.emit(this, nullptr, false, "Not connected");
        return;
    }
    {
        std::lock_guard<CountedMutex> lock(m_checkLock);
        m_checkPending = true;
        m_checkDeadline = nowMs() + checkAnswerMs;
    }
    // The timer runs before the request goes out, so an answer arriving at once finds a running
    // timer to stop.
    m_checkTimer.start(checkAnswerMs);
    const std::string p = prefix();
    withConnector([&](Thingsboard::Connector& connector) {
        connector.requestAttributes({p + "version", p + "title", p + "url",
                                     p + "checksum_algorithm", p + "checksum", p + "size"});
    });
}

void ThingsboardMQTT::onCheckTimeout() {
    {
        std::lock_guard<CountedMutex> lock(m_checkLock);
        // Returns when the check was answered already, or when due has re-armed the timer for the
        // rest. For example, checkAnswerMs 10000 logs "10 sec(s)".
        if (!m_checkPending || !due(m_checkTimer, m_checkDeadline))
            return;
    }
    log(Log::Warning, "WARN: No attributes from server within %d sec(s)", checkAnswerMs / 1000);
    answerPendingCheck("No updates available");
}

// The flag is cleared under the lock and the signal is emitted outside it. When a timeout and a
// disconnect race, only the first emits checkComplete.
void ThingsboardMQTT::answerPendingCheck(const std::string& message) {
    {
        std::lock_guard<CountedMutex> lock(m_checkLock);
        if (!m_checkPending)
            return;
        m_checkPending = false;
    }
    checkComplete.emit(this, nullptr, false, message);
}

// Runs for every attribute message, requested or pushed by the server, and always answers with
// checkComplete. The signal goes through deliver because this runs on the receive thread.
void ThingsboardMQTT::onAttributesReceived(const json& attributes) {
    {
        std::lock_guard<CountedMutex> lock(m_checkLock);
        m_checkPending = false;
    }
    m_checkTimer.stop();
    log(Log::Debug, "Checking for available '%s' updates", isFirmware() ? "firmware" : "software");
    // The dump is built only when debug logging is on. Invalid UTF-8 in it is replaced rather than
    // throwing.
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Parsing attributes for update : %s",
            Secret::redacted(attributes)
                .dump(4, ' ', false, json::error_handler_t::replace)
                .c_str());
    std::shared_ptr<Package> pkg = packageFromAttributes(attributes, type, storageDir());
    Deferred after;
    if (pkg) {
        log(Log::Debug, "Update available (type=%s)!", pkg->typeStr().c_str());
        after.push_back([this, pkg] { checkComplete.emit(this, pkg, true, "Update available!"); });
    } else {
        log(Log::Debug, "No updates available");
        after.push_back(
            [this] { checkComplete.emit(this, nullptr, false, "No updates available"); });
    }
    deliver(after);
}

// Null when the package is invalid, when a link has rejected characters, or when the file name is
// empty or fails isSafeName. An empty url means the file comes in chunks over MQTT.
std::shared_ptr<Package> ThingsboardMQTT::packageFromAttributes(const json& attributes,
                                                                Package::Type type,
                                                                const std::string& dir) {
    auto pkg = std::make_shared<Package>();
    pkg->setPath(dir);
    pkg->fromJson(attributes, type);
    if (!pkg->isValid())
        return nullptr;
    if (!pkg->url().empty() && !isSafeLink(pkg->url())) {
        Log::error("[Update::Source::Thingsboard] ERROR: Invalid characters in link : %s",
                   String::printable(pkg->url()).c_str());
        return nullptr;
    }
    // The name is checked where it is made; an empty one would make the
    // directory itself the package file.
    if (pkg->filename().empty() || !Package::isSafeName(pkg->filename())) {
        Log::error("[Update::Source::Thingsboard] ERROR: Invalid package file name : %s",
                   String::printable(pkg->filename()).c_str());
        return nullptr;
    }
    return pkg;
}

// ---------------------------------------------------------------------------
// Downloads

void ThingsboardMQTT::download(std::shared_ptr<Package> pkg) {
    // A null package is ignored without any signal.
    if (!pkg)
        return;
    tuvik::Config::UpdateSettings settings = config.update();
    const std::string path = pkg->filepath();
    Deferred after;
    {
        // Recording the package under the lock makes it the current one, which later steps compare
        // against. Ending a running chunked download bumps m_chunkRun, so a chunk request still
        // queued for it is dropped.
        std::lock_guard<CountedMutex> lock(m_downloadLock);
        package = pkg;
        // Another package replaces the one under way.
        if (m_chunked)
            endChunked();
    }
    if (detached()) {
        downloadComplete.emit(this, pkg, false, "Lost connection");
        return;
    }
    log(Log::Debug, "Downloading 'software' package : %s", path.c_str());
    if (!Utils::pathExists(settings.storage)) {
        log(Log::Warning, "WARN: Storage path does not exist. Creating : %s",
            settings.storage.c_str());
        Utils::makePath(settings.storage);
    }
    if (!pkg->path().empty() && !Utils::pathExists(pkg->path()))
        Utils::makePath(pkg->path());

    // clearTarget removes anything but a regular file standing at the name. A false result means
    // something such as a directory is in the way.
    if (!clearTarget(path)) {
        downloadComplete.emit(this, pkg, false, "Cannot store update data in : " + path);
        return;
    }
    const bool exists = Utils::fileExists(path);
    // A link package has no announced size: a file already there is checked too.
    if (exists && (Utils::fileSize(path) == pkg->size() || !pkg->url().empty())) {
        log(Log::Warning, "WARN: File already exists. Checking integrity.");
        if (verifyPackage(pkg)) {
            downloadProgress.emit(this, pkg, 100, "Verified");
            downloadComplete.emit(this, pkg, true, "Success");
            return;
        }
    }

    if (!pkg->url().empty()) {
        const std::string& url = pkg->url();
        if (!startsWithNoCase(url, "ftp://") && !startsWithNoCase(url, "http://")) {
            log(Log::Error, "ERROR: Unsupported download link : %s",
                String::printable(url).c_str());
            downloadComplete.emit(this, pkg, false, "Download failed");
            return;
        }
        // The thread keeps the source alive through `self` until the transfer ends. A source with
        // no shared owner is reported as a failed download instead.
        std::shared_ptr<ThingsboardMQTT> self = weak_from_this().lock();
        try {
            if (!self)
                throw std::runtime_error("the source has no owner");
            std::thread([self, pkg] { self->downloadViaDirectUrl(pkg); }).detach();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not start the download : %s",
                String::printable(e.what()).c_str());
            downloadComplete.emit(this, pkg, false, "Download failed");
        }
        return;
    }

    if (!connected()) {
        downloadComplete.emit(this, pkg, false, "Lost connection");
        return;
    }
    {
        // The lock was released while the file was examined, so another download may have replaced
        // this package. This call then ends silently, and the newer download does the reporting.
        std::lock_guard<CountedMutex> lock(m_downloadLock);
        if (package != pkg)
            return; // replaced meanwhile by another download
        startChunked(pkg, path, settings.ftpTimeoutSec);
        if (!file.is_open()) {
            log(Log::Error, "ERROR: Cannot open file : %s", path.c_str());
            after.push_back([this, pkg, path] {
                downloadComplete.emit(this, pkg, false, "Cannot store update data in : " + path);
            });
        } else {
            // The first chunk request only goes into `after`. deliver sends it once the download
            // lock is released.
            downloadNextChunk(after);
        }
    }
    deliver(after);
}

void ThingsboardMQTT::startChunked(std::shared_ptr<Package> pkg, const std::string& path,
                                   int timeoutSec) {
    // The second argument to open is true only for an existing file no longer than the package.
    const std::int64_t existing = Utils::fileExists(path) ? Utils::fileSize(path) : -1;
    // A file longer than the package is no part of it.
    if (!file.open(path, existing >= 0 && existing <= static_cast<std::int64_t>(pkg->size())))
        return;
    chunkSize = chunkBytes;
    std::int64_t pos = static_cast<std::int64_t>(file.tellp());
    if (pos < 0)
        pos = 0;
    // The start is rounded down to a whole chunk. With 200000 bytes in the file and 65536-byte
    // chunks, chunkId is 3 and writing restarts at 196608, over the partial tail.
    chunkId = static_cast<int>(pos / chunkSize);
    m_pos = static_cast<std::int64_t>(chunkId) * chunkSize;
    file.seekp(m_pos);
    m_chunked = true;
    // A new run number makes steps queued for any earlier run see a mismatch and drop their
    // request.
    ++m_chunkRun;
    // A timeout of zero or less falls back to 300 seconds.
    m_chunkTimeoutMs = Timer::msFromSeconds(timeoutSec > 0 ? timeoutSec : kDefaultChunkTimeoutSec);
}

void ThingsboardMQTT::downloadNextChunk(Deferred& after) {
    if (!package)
        return;
    // The post-increment asks for the current id and leaves the next one for the following call.
    const int id = chunkId++;
    const int requestId = m_requestId++;
    const std::uint32_t size = package->size();
    const std::string text = megabytes(m_pos, size);
    // Progress comes from the bytes stored: 524288 of 1048576 is 50%. The product is 64-bit, and a
    // zero size gives 0.
    const int progress = size == 0 ? 0 : static_cast<int>(m_pos * 100 / size);
    log(Log::Debug,
        "Downloading software chunk : requestId=%d, chunkId=%d, chunkSize=%u, downloaded=%s, "
        "progress=%d%%",
        requestId, id, static_cast<unsigned>(chunkSize), text.c_str(), progress);
    // The deadline and the timer are reset for each request, so the timeout is per chunk, not per
    // download.
    m_chunkDeadline = nowMs() + m_chunkTimeoutMs;
    m_chunkTimer.start(m_chunkTimeoutMs);
    // Sent once the download lock is released: the chunk's handler takes it
    // on the receive thread, under the library's lock that the publish takes.
    std::shared_ptr<Package> pkg = package;
    const unsigned run = m_chunkRun.load();
    const int bytes = chunkSize;
    // `run` is compared when the step runs. If the download ended or was replaced meanwhile,
    // neither the request nor the progress goes out.
    after.push_back([this, pkg, run, requestId, id, bytes, progress, text] {
        if (m_chunkRun.load() != run)
            return; // ended (or replaced) meanwhile
        withConnector([&](Thingsboard::Connector& connector) {
            if (isFirmware())
                connector.sendFirmwareChunkRequest(requestId, id, bytes);
            else
                connector.sendSoftwareChunkRequest(requestId, id, bytes);
        });
        downloadProgress.emit(this, pkg, progress, text);
    });
}

// Every caller holds m_downloadLock. The run number bump voids any chunk request still queued.
void ThingsboardMQTT::endChunked() {
    file.close();
    m_chunked = false;
    ++m_chunkRun;
    m_chunkTimer.stop();
}

// The package is copied now, so the failure names this download even if another replaces it before
// the step runs.
void ThingsboardMQTT::failChunked(const std::string& message, Deferred& after) {
    endChunked();
    std::shared_ptr<Package> pkg = package;
    after.push_back([this, pkg, message] { downloadComplete.emit(this, pkg, false, message); });
}

// Example with 150000 bytes and 65536-byte chunks: chunks 0 and 1 are whole and each asks for the
// next. Chunk 2 of 18928 bytes reaches 150000, is flushed and finishes. If chunk 1 came with 40000
// bytes, it would end the download as failed.
void ThingsboardMQTT::onChunkReceived(const std::string& payload) {
    Deferred after;
    {
        std::lock_guard<CountedMutex> lock(m_downloadLock);
        if (!m_chunked) {
            log(Log::Debug, "Ignoring chunk of %zu bytes: no download is running", payload.size());
            return;
        }
        // `package` is set before startChunked under the same lock, so it is non-null whenever
        // m_chunked is true.
        const std::uint32_t size = package->size();
        file.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        if (!file) {
            log(Log::Error, "ERROR: Could not write update data to : %s",
                package->filepath().c_str());
            failChunked("Cannot store update data in : " + package->filepath(), after);
        } else if (m_pos + static_cast<std::int64_t>(payload.size()) < size) {
            // Every chunk before the last is whole: a shorter one means the
            // server's file ends before the announced size, and asking on
            // would never get there.
            if (payload.size() != static_cast<std::size_t>(chunkSize)) {
                log(Log::Error, "ERROR: Chunk of %zu bytes ends the download at %lld of %u bytes",
                    payload.size(), static_cast<long long>(m_pos) + payload.size(), size);
                failChunked("Download failed", after);
            } else {
                m_pos += static_cast<std::int64_t>(payload.size());
                downloadNextChunk(after);
            }
        } else if (!file.flush()) {
            log(Log::Error, "ERROR: Could not write update data to : %s",
                package->filepath().c_str());
            failChunked("Cannot store update data in : " + package->filepath(), after);
        } else {
            m_pos += static_cast<std::int64_t>(payload.size());
            finishChunked(after);
        }
    }
    deliver(after);
}

// The progress and verification steps run after the lock is released. A failed verification
// deletes the file, so the next attempt starts from zero rather than resuming a bad file.
void ThingsboardMQTT::finishChunked(Deferred& after) {
    const std::string text = megabytes(m_pos, package->size());
    log(Log::Debug, "Download complete. Stored : %s", text.c_str());
    endChunked();
    std::shared_ptr<Package> pkg = package;
    after.push_back([this, pkg, text] {
        downloadProgress.emit(this, pkg, 100, text);
        verifyAndReport(pkg, true);
    });
}

// Emits downloadComplete once either way, after a "Verified" progress on success.
bool ThingsboardMQTT::verifyAndReport(const std::shared_ptr<Package>& pkg, bool deleteOnFailure) {
    if (verifyPackage(pkg)) {
        downloadProgress.emit(this, pkg, 100, "Verified");
        downloadComplete.emit(this, pkg, true, "Success");
        return true;
    }
    // A wrong complete file (or a stored error page) would be resumed, and
    // fail, for ever.
    if (deleteOnFailure && Utils::fileExists(pkg->filepath())) {
        log(Log::Warning, "WARN: Deleting file that failed verification : %s",
            pkg->filepath().c_str());
        Utils::deleteFile(pkg->filepath());
    }
    downloadComplete.emit(this, pkg, false, "Checksum failed");
    return false;
}

// The server's error text is passed on as the failure message, unchanged.
void ThingsboardMQTT::onErrorReceived(const std::string& payload) {
    Deferred after;
    {
        std::lock_guard<CountedMutex> lock(m_downloadLock);
        if (!m_chunked) {
            log(Log::Debug, "Ignoring download error: no download is running");
            return;
        }
        log(Log::Error, "ERROR: Server refused the chunk : %s", String::printable(payload).c_str());
        failChunked(payload, after);
    }
    deliver(after);
}

// A timer slot is not marked as receiving, so the steps run here once the lock is released.
void ThingsboardMQTT::onChunkTimeout() {
    Deferred after;
    {
        std::lock_guard<CountedMutex> lock(m_downloadLock);
        if (!m_chunked || !due(m_chunkTimer, m_chunkDeadline))
            return;
        log(Log::Error, "ERROR: No chunk received within %d sec(s)", m_chunkTimeoutMs / 1000);
        failChunked("Download failed", after);
    }
    for (auto& step : after)
        step();
}

void ThingsboardMQTT::onConnected() {
    // A new connection starts a check and sends the states queued while offline.
    check();
    sendPendingNotifications();
}

// Also called by detach. A pending check is answered "Not connected", and a running chunked
// download fails with "Lost connection". Link downloads are not touched.
void ThingsboardMQTT::onDisconnected() {
    answerPendingCheck("Not connected");
    Deferred after;
    {
        std::lock_guard<CountedMutex> lock(m_downloadLock);
        if (m_chunked)
            failChunked("Lost connection", after);
    }
    for (auto& step : after)
        step();
}

// Runs on its own detached thread. Progress is emitted only on a rise of at least 5 points: from
// 0, 3% is skipped and 5% is sent.
bool ThingsboardMQTT::downloadViaDirectUrl(std::shared_ptr<Package> pkg) {
    if (!pkg)
        return false;
    try {
        const std::string url = pkg->url();
        const std::string path = pkg->filepath();
        const int timeout = config.update().ftpTimeoutSec;
        log(Log::Info, "Downloading via direct link from : %s", String::printable(url).c_str());
        int lastPercent = 0;
        auto progress = [this, pkg, &lastPercent](unsigned int done, unsigned int total) {
            int percent =
                total == 0 ? 0 : static_cast<int>(static_cast<std::uint64_t>(done) * 100 / total);
            if (percent - lastPercent <= 4)
                return;
            downloadProgress.emit(this, pkg, percent, megabytes(done, total));
            lastPercent = percent;
        };
        const char* via = startsWithNoCase(url, "http://") ? "HTTP" : "FTP";
        try {
            if (startsWithNoCase(url, "ftp://")) {
                FtpClient client;
                client.attachProgressCallback(progress);
                client.setTimeout(timeout);
                client.setResumeDownload(true);
                client.download(url, "", path);
            } else if (startsWithNoCase(url, "http://")) {
                HttpClient client;
                client.attachProgressCallback(progress);
                client.setResumeDownload(true);
                client.setTimeout(timeout);
                // The status is not looked at: an error page fails the checksum.
                client.download(url, path);
            } else {
                throw std::runtime_error("Unsupported download link : " + String::printable(url));
            }
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Could not download from %s : %s", via,
                String::printable(e.what()).c_str());
            downloadComplete.emit(this, pkg, false, "Download failed");
            return false;
        }
        // A failed checksum deletes the file, so the resumed transfer of the next attempt does not
        // build on it.
        return verifyAndReport(pkg, true);
    } catch (const std::exception& e) {
        // Logs what escaped the transfer's own handling, and the thread ends.
        log(Log::Error, "ERROR: Download stopped : %s", String::printable(e.what()).c_str());
    } catch (...) {
        log(Log::Error, "ERROR: Download stopped");
    }
    return false;
}

// ---------------------------------------------------------------------------
// OTA state notifications

void ThingsboardMQTT::notifyDownloadStarted(std::shared_ptr<Package> current,
                                            std::shared_ptr<Package> target) {
    notify("DOWNLOADING", current, target);
}

void ThingsboardMQTT::notifyDownloadFinished(std::shared_ptr<Package> current,
                                             std::shared_ptr<Package> target, bool ok) {
    notify(ok ? "DOWNLOADED" : "FAILED", current, target);
}

void ThingsboardMQTT::notifyVerifyFinished(std::shared_ptr<Package> current,
                                           std::shared_ptr<Package> target, bool ok) {
    notify(ok ? "VERIFIED" : "FAILED", current, target);
}

void ThingsboardMQTT::notifyUpdateStarted(std::shared_ptr<Package> current,
                                          std::shared_ptr<Package> target) {
    notify("UPDATING", current, target);
}

void ThingsboardMQTT::notifyUpdateFinished(std::shared_ptr<Package> current,
                                           std::shared_ptr<Package> target, bool ok) {
    notify(ok ? "UPDATED" : "FAILED", current, target);
}

// A state is queued first and sent afterwards. If it cannot go out now, it stays in the queue and
// in the file for the next connection.
void ThingsboardMQTT::notify(const std::string& state, std::shared_ptr<Package> current,
                             std::shared_ptr<Package> target) {
    if (detached()) {
        log(Log::Debug, "Detached: update notification %s not queued",
            String::printable(state).c_str());
        return;
    }
    try {
        queue(state, current, target);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Update notification %s not queued : %s",
            String::printable(state).c_str(), String::printable(e.what()).c_str());
        return;
    }
    sendPendingNotifications();
}

void ThingsboardMQTT::queue(const std::string& state, const std::shared_ptr<Package>& current,
                            const std::shared_ptr<Package>& target) {
    const std::string p = prefix();
    // A missing current or target package gives empty title and version strings.
    json object = {{p + "state", state},
                   {"target_" + p + "title", target ? target->title() : ""},
                   {"target_" + p + "version", target ? target->version() : ""},
                   {"current_" + p + "title", current ? current->title() : ""},
                   {"current_" + p + "version", current ? current->version() : ""}};
    {
        std::lock_guard<CountedMutex> lock(m_queueLock);
        notifications.push_back(std::move(object));
        // The queue is capped at maxNotifications. One entry over the limit drops the oldest, with
        // its state logged.
        if (notifications.size() > maxNotifications) {
            log(Log::Warning, "WARN: Too many update notifications queued. Dropped : %s",
                stringAt(notifications.front(), p + "state").c_str());
            notifications.pop_front();
        }
    }
}

// The queue's lock is never held across the connector: the updater queues
// states from the receive thread too, which holds the library's lock that
// isConnected and the publish take.
void ThingsboardMQTT::sendPendingNotifications() {
    // m_sending admits one sender at a time. A second caller only saves the file and leaves its
    // entry to the sender at work, which loops until the queue is empty or the connection is down.
    if (detached())
        return;
    const std::string p = prefix();
    {
        std::lock_guard<CountedMutex> lock(m_queueLock);
        if (m_sending) {
            // The thread at work sends this one too, after the older ones.
            saveLocked();
            return;
        }
        m_sending = true;
    }
    for (;;) {
        json object;
        try {
            // connected() runs before m_queueLock is taken, so the queue's lock is never held
            // around the connector.
            const bool up = connected();
            std::lock_guard<CountedMutex> lock(m_queueLock);
            if (!up || notifications.empty()) {
                m_sending = false;
                saveLocked();
                return;
            }
            object = notifications.front();
            // The entry is taken off before sending. A throwing send puts it back in front,
            // keeping the order.
            notifications.pop_front();
        } catch (const std::exception& e) {
            std::lock_guard<CountedMutex> lock(m_queueLock);
            m_sending = false;
            log(Log::Error, "ERROR: Update notifications not sent : %s", e.what());
            return;
        }
        try {
            log(Log::Info, "Sending update notification : %s (current=%s, target=%s)",
                stringAt(object, p + "state").c_str(),
                stringAt(object, "current_" + p + "version").c_str(),
                stringAt(object, "target_" + p + "version").c_str());
            withConnector(
                [&](Thingsboard::Connector& connector) { connector.sendTelemetry(object); });
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: Update notification not sent : %s",
                String::printable(e.what()).c_str());
            // Kept, first in line, for the next connection.
            std::lock_guard<CountedMutex> lock(m_queueLock);
            notifications.push_front(std::move(object));
            m_sending = false;
            saveLocked();
            return;
        }
    }
}

void ThingsboardMQTT::savePendingNotifications() {
    std::lock_guard<CountedMutex> lock(m_queueLock);
    saveLocked();
}

// The caller holds m_queueLock. An empty queue is written as null, which parseNotifications reads
// as no states.
void ThingsboardMQTT::saveLocked() {
    const std::string path = notificationsPath();
    std::string content = "null\n";
    if (!notifications.empty())
        content = json(json::array_t(notifications.begin(), notifications.end()))
                      .dump(4, ' ', false, json::error_handler_t::replace) +
                  "\n";
    if (!m_unread.empty()) {
        // What could not be read at the load may hold states not yet sent:
        // it is kept aside before the name is given a new file.
        std::string keptAs, why;
        // A file that could not be read at load is moved aside before it is overwritten. If that
        // fails, nothing is written, so its content stays.
        if (!Utils::keepAside(path, keptAs, why)) {
            log(Log::Error, "ERROR: Could not save file : %s (left as found: %s; %s)", path.c_str(),
                m_unread.c_str(), why.c_str());
            return;
        }
        if (!keptAs.empty())
            log(Log::Warning, "WARN: Unreadable notification file kept as : %s", keptAs.c_str());
        m_unread.clear();
    }
    const std::string dir = Utils::getPathFromFilepath(path);
    if (!dir.empty() && !Utils::pathExists(dir))
        Utils::makePath(dir);
    std::string found;
    // `found` reports what stood at the path and was replaced.
    if (!Utils::replaceFileAtomic(path, content, 0644, found))
        log(Log::Error, "ERROR: Could not save file : %s", path.c_str());
    else if (!found.empty())
        log(Log::Warning, "WARN: Replaced %s standing at : %s", found.c_str(), path.c_str());
}

// Called from the constructor. A missing file is not an error. Any other read failure records the
// reason, so the first save moves the file aside.
void ThingsboardMQTT::loadPendingNotifications() {
    const std::string path = notificationsPath();
    std::string content, why;
    if (!Utils::readSmallFile(path, maxNotificationFileBytes, content, why)) {
        if (errno == ENOENT)
            return;
        log(Log::Warning, "WARN: Could not read JSON file : %s (%s)", path.c_str(), why.c_str());
        std::lock_guard<CountedMutex> lock(m_queueLock);
        m_unread = why;
        return;
    }
    std::size_t dropped = 0;
    bool malformed = false;
    std::deque<json> loaded = parseNotifications(content, prefix(), &dropped, &malformed);
    if (malformed)
        log(Log::Error, "ERROR: Could not parse JSON file : %s", path.c_str());
    if (dropped > 0)
        log(Log::Warning, "WARN: Dropped %zu update notification(s) from : %s", dropped,
            path.c_str());
    std::lock_guard<CountedMutex> lock(m_queueLock);
    // States it could not take would be lost at the next save: the file as
    // found is kept aside then.
    if (malformed || dropped > 0)
        m_unread = malformed ? "not a list of states" : "states it does not take";
    for (json& object : loaded)
        notifications.push_back(std::move(object));
    // Loaded states follow anything already queued, and the oldest go once the limit is passed.
    while (notifications.size() > maxNotifications)
        notifications.pop_front();
}

std::deque<json> ThingsboardMQTT::pendingNotifications() const {
    std::lock_guard<CountedMutex> lock(m_queueLock);
    // A copy under the lock, so the caller reads it while senders go on.
    return notifications;
}

// Takes null, or an array of objects with string state, current version and target version under
// this prefix. With "fw_" these are fw_state, current_fw_version and target_fw_version, and titles
// are not required. Other elements, and the oldest beyond maxNotifications, count as dropped. Any
// other top-level value is malformed and yields nothing.
std::deque<json> ThingsboardMQTT::parseNotifications(const std::string& content,
                                                     const std::string& prefix,
                                                     std::size_t* dropped, bool* malformed) {
    std::size_t droppedCount = 0;
    bool bad = false;
    std::deque<json> out;
    json value;
    if (!Json::parse(content, value) || !(value.is_null() || value.is_array())) {
        bad = true;
    } else if (value.is_array()) {
        const std::string keys[] = {prefix + "state", "current_" + prefix + "version",
                                    "target_" + prefix + "version"};
        for (json& element : value) {
            bool usable = element.is_object();
            for (const std::string& key : keys)
                usable = usable && element.contains(key) && element[key].is_string();
            if (usable)
                out.push_back(std::move(element));
            else
                ++droppedCount;
        }
        while (out.size() > maxNotifications) {
            out.pop_front();
            ++droppedCount;
        }
    }
    if (dropped)
        *dropped = droppedCount;
    if (malformed)
        *malformed = bad;
    return out;
}

} // namespace Sources
} // namespace Update
