#include "Service.h"

#include <exception>

namespace Oskadem {

Service::Service(const std::string& name) : m_name(name), m_thread(nullptr), m_state(Created) {
    log(Log::Info, "Initializing service...");
}

Service::~Service() {
    waitStop();
    log(Log::Info, "Service terminated. Bye!");
}

void Service::log(Log::Level level, const char* fmt, ...) const {
    if (!Log::enabled(level))
        return;
    std::string format = Core::Logger::prefixed(m_name, fmt);
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

void Service::run(bool blocking) {
    int state = m_state.load();
    if (state == Running || state == Stopping)
        return;
    m_state = Running;
    if (blocking) {
        log(Log::Info, "Running service...");
        onStart();
        task();
        onStop();
        m_state = Stopped;
        return;
    }
    log(Log::Info, "Running service in new thread...");
    delete m_thread;
    m_thread = new Thread(&Service::threadTask, this);
    if (!m_thread->run(nullptr)) {
        delete m_thread;
        m_thread = nullptr;
        m_state = Stopped;
        log(Log::Error, "ERROR: Failed to start the service thread");
    }
}

void Service::threadTask(void* service) {
    Service* self = static_cast<Service*>(service);
    self->log(Log::Info, "Thread started");
    // Nothing may leave the thread: an escaped exception would end the process.
    try {
        self->onStart();
        self->task();
    } catch (const std::exception& e) {
        self->log(Log::Error, "ERROR: %s", e.what());
    } catch (...) {
        self->log(Log::Error, "ERROR: unknown exception");
    }
    try {
        self->onStop();
    } catch (const std::exception& e) {
        self->log(Log::Error, "ERROR: %s", e.what());
    } catch (...) {
        self->log(Log::Error, "ERROR: unknown exception");
    }
}

void Service::stop() {
    if (m_state.load() != Running)
        return;
    log(Log::Info, "Stopping service...");
    if (m_thread) {
        m_thread->terminate();
        m_state = Stopping;
    } else {
        m_state = Stopped;
        log(Log::Info, "Service stopped");
    }
}

void Service::waitStop() {
    int state = m_state.load();
    if (state != Running && state != Stopping)
        return;
    if (m_thread) {
        if (m_thread->join()) {
            delete m_thread;
        }
        // Joining from the service's own thread is impossible; the thread
        // object is then left to end on its own.
        m_thread = nullptr;
    }
    m_state = Stopped;
    log(Log::Info, "Service stopped");
}

} // namespace Oskadem
