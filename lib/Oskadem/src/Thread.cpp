/*
 * Wraps POSIX mutexes, semaphores and threads for the rest of the library. Mutex reports each
 * successful lock and unlock to LockCheck, so the per-thread held count stays paired. Semaphore
 * owns a heap sem_t and turns millisecond waits into absolute real-time deadlines. Thread starts
 * one pthread that runs either the callback or the overridable task, and tracks running and
 * joinable atomically. A started thread must be joined, or left for the destructor to detach,
 * before run accepts another start; terminate only posts the stop semaphore that the body is
 * expected to watch.
 */
#include "Thread.h"

#include "Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#ifdef WENDRO_LOCK_CHECK
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#else
#include <execinfo.h>
#endif
#endif

Mutex::Mutex() {
    pthread_mutex_init(&m_mutex, nullptr);
}
Mutex::~Mutex() {
    pthread_mutex_destroy(&m_mutex);
}
bool Mutex::lock() {
    // The count rises only once the lock is really held, and unlock lowers it only after a
    // successful release, so a failed call leaves the count as it was.
    if (pthread_mutex_lock(&m_mutex) != 0)
        return false;
    LockCheck::acquired();
    return true;
}
bool Mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0)
        return false;
    LockCheck::released();
    return true;
}

#ifdef WENDRO_LOCK_CHECK
void LockCheck::fail(const char* where) {
    // On standard error as well: a test program does not send the log there.
    std::fprintf(stderr,
                 "[LockCheck] FATAL: %s reached while this thread holds %d lock(s) of ours\n",
                 where, t_held);
    Log::error("[LockCheck] FATAL: %s reached while this thread holds %d lock(s) of ours", where,
               t_held);
    // The frames name the caller that took the lock and the road to here.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_print_stack_trace();
#else
    // The frames are written straight to descriptor 2, standard error.
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
#endif
    // Aborting means no caller ever goes on past a lock-rule breach.
    std::abort();
}
#endif

Semaphore::Semaphore(const std::string& name, unsigned initial, unsigned max)
    : m_name(name), m_sem(new sem_t), m_max(max) {
    // The initial count is clamped to max, so ("", 5, 1) starts at 1. When sem_init fails, m_sem
    // is left null and every later Post and Wait returns false.
    if (sem_init(m_sem, 0, initial < max ? initial : max) != 0) {
        delete m_sem;
        m_sem = nullptr;
    }
}

Semaphore::~Semaphore() {
    if (m_sem) {
        sem_destroy(m_sem);
        delete m_sem;
    }
}

bool Semaphore::Post(unsigned count) {
    if (!m_sem)
        return false;
    // Each post is separate, so a failure part way through keeps the posts already made.
    if (count == 0)
        count = 1;
    for (unsigned i = 0; i < count; ++i) {
        if (sem_post(m_sem) != 0)
            return false;
    }
    return true;
}

timespec Semaphore::deadline(const timespec& now, int ms) {
    timespec result = now;
    // Counted in 64 bits so ms times a million cannot overflow. Example: tv_nsec 900000000 plus
    // 250 ms gives 1150000000, which becomes one more second and tv_nsec 150000000.
    long long nsec = static_cast<long long>(now.tv_nsec) + static_cast<long long>(ms) * 1000000LL;
    if (nsec > 999999999LL) {
        result.tv_sec += static_cast<time_t>(nsec / 1000000000LL);
        result.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    } else {
        result.tv_nsec = static_cast<long>(nsec);
    }
    return result;
}

bool Semaphore::Wait(int ms) {
    if (!m_sem)
        return false;
    if (ms < 0)
        return sem_wait(m_sem) == 0;
    if (ms == 0)
        return sem_trywait(m_sem) == 0;
    timespec now{};
    // The real-time clock, because sem_timedwait measures its absolute deadline against it.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    timespec until = deadline(now, ms);
    int rc;
    // A signal retries against the same absolute deadline, so interruptions never lengthen the
    // total wait; a timeout ends the loop with false.
    while ((rc = sem_timedwait(m_sem, &until)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

Thread::Thread(void (*callback)(void*), void* userData)
    : m_callback(callback), m_userData(userData), m_running(0), m_joinable(false), m_thread(),
      m_stop("", 0, 1) {}

// A thread that was never joined is detached so it is reaped when it ends; the object must still
// outlive it, since threadFunction writes m_running after the body returns.
Thread::~Thread() {
    if (m_joinable.load()) {
        if (pthread_detach(m_thread) == 0)
            m_joinable = false;
    }
}

void Thread::task(void*) {}

bool Thread::run(void* arg) {
    // A body that has not been joined yet still owns the handle: never start a
    // second thread over it.
    if (m_running.load() != 0 || m_joinable.load())
        return false;
    // The arg is used only when the constructor got no userData, and it then stays for later runs.
    if (m_userData == nullptr)
        m_userData = arg;
    // Set before the thread exists, so isRunning is already true when run returns.
    m_running = 1;
    if (pthread_create(&m_thread, nullptr, &Thread::threadFunction, this) != 0) {
        m_running = 0;
        return false;
    }
    m_joinable = true;
    return true;
}

void* Thread::threadFunction(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->m_running = 1;
    // No exception may leave the thread body; each is logged and the thread ends normally.
    try {
        if (thread->m_callback)
            thread->m_callback(thread->m_userData);
        else
            thread->task(thread->m_userData);
    } catch (const std::exception& e) {
        Log::error("ERROR: Unhandled exception in thread: %s", e.what());
    } catch (...) {
        Log::error("ERROR: Unhandled exception in thread");
    }
    thread->m_running = 0;
    return nullptr;
}

bool Thread::join() {
    if (!m_joinable.load())
        return false;
    // A thread joining itself could never return.
    if (pthread_equal(pthread_self(), m_thread))
        return false;
    // Cleared before the blocking join so a second join is refused meanwhile; restored if the join
    // fails.
    m_joinable = false;
    if (pthread_join(m_thread, nullptr) != 0) {
        m_joinable = true;
        return false;
    }
    return true;
}

bool Thread::terminate() {
    // Nothing is forced: the body must wait on stopSemaphore() to see the request.
    return m_stop.Post(1);
}
