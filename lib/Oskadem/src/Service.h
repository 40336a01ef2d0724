#pragma once

#include "Log.h"
#include "Thread.h"

#include <atomic>
#include <string>

namespace Oskadem {

// A named object with a small life cycle whose hooks run either on the
// caller's thread or on a thread of its own.
class Service {
public:
    enum State { Created = 0, Running = 1, Stopping = 2, Stopped = 3 };

    explicit Service(const std::string& name);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    virtual void onStart() {}
    virtual void onStop() {}
    virtual void task() {}
    virtual void stop();

    void run(bool blocking);
    void waitStop();
    bool isRunning() const { return m_state.load() == Running; }
    int state() const { return m_state.load(); }
    const std::string& name() const { return m_name; }

    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    static void threadTask(void* service);

private:
    std::string m_name;
    Thread* m_thread;
    std::atomic<int> m_state;
};

} // namespace Oskadem
