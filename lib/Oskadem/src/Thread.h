#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>

// Every lock of ours counts, per thread, the locks the thread holds: no slot
// may run and no call into the MQTT library may be made under one, since the
// library's threads hold the library's own lock while our handlers run. Built
// with WENDRO_LOCK_CHECK, `LockCheck::none` logs where it was reached under a
// lock and aborts; without it, neither the count nor the check costs anything.
namespace LockCheck {
#ifdef WENDRO_LOCK_CHECK
constexpr bool enabled = true;
inline thread_local int t_held = 0;
inline void acquired() {
    ++t_held;
}
inline void released() {
    --t_held;
}
inline int held() {
    return t_held;
}
[[noreturn]] void fail(const char* where);
inline void none(const char* where) {
    if (t_held != 0)
        fail(where);
}
#else
constexpr bool enabled = false;
inline void acquired() {}
inline void released() {}
inline int held() {
    return 0;
}
inline void none(const char*) {}
#endif
} // namespace LockCheck

// The lock of ours: a standard mutex that counts (with std::lock_guard,
// std::unique_lock and std::condition_variable_any); over a recursive one,
// each level counts.
template <typename Standard>
class Counted {
public:
    void lock() {
        m_mutex.lock();
        LockCheck::acquired();
    }
    bool try_lock() {
        if (!m_mutex.try_lock())
            return false;
        LockCheck::acquired();
        return true;
    }
    void unlock() {
        LockCheck::released();
        m_mutex.unlock();
    }

private:
    Standard m_mutex;
};
using CountedMutex = Counted<std::mutex>;
using CountedRecursiveMutex = Counted<std::recursive_mutex>;

// An operation under way, where a second one is refused, never waited for.
// Not a lock (nobody waits on it), so it may stay taken while slots run.
class BusyFlag {
public:
    // Takes the flag when it is free; gives it back when it goes.
    class Hold {
    public:
        explicit Hold(BusyFlag& flag) : m_flag(flag), m_owns(!flag.m_busy.exchange(true)) {}
        ~Hold() { release(); }
        void release() {
            if (m_owns)
                m_flag.m_busy.store(false);
            m_owns = false;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool owns() const { return m_owns; }

    private:
        BusyFlag& m_flag;
        bool m_owns;
    };

private:
    std::atomic<bool> m_busy{false};
};

// Work asked for from several threads and made one at a time, under no lock,
// by whichever thread asked first: no one waits, and every ask made while
// one is being made is answered by one more made after it.
//   if (turn.ask()) while (turn.next()) make();
class OneAtATime {
public:
    // Asks for one; true when the caller is to make it (taking it with next()).
    bool ask() {
        std::lock_guard<CountedMutex> lock(m_mutex);
        m_due = true;
        if (m_making)
            return false;
        m_making = true;
        return true;
    }
    // For the maker: takes the one due; false when none is, and it stops making.
    bool next() {
        std::lock_guard<CountedMutex> lock(m_mutex);
        if (!m_due) {
            m_making = false;
            return false;
        }
        m_due = false;
        return true;
    }
    // For a maker handing over to another thread, which then takes it with
    // next(): true when one is due; false when none is, and it stops making.
    bool due() {
        std::lock_guard<CountedMutex> lock(m_mutex);
        if (!m_due)
            m_making = false;
        return m_due;
    }
    // The maker could not go on; the next ask makes what is due.
    void abandon() {
        std::lock_guard<CountedMutex> lock(m_mutex);
        m_making = false;
    }

private:
    CountedMutex m_mutex;
    bool m_making = false;
    bool m_due = false;
};

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock();
    bool unlock();

private:
    pthread_mutex_t m_mutex;
};

// Counting semaphore whose timed waits use absolute CLOCK_REALTIME deadlines.
class Semaphore {
public:
    Semaphore(const std::string& name, unsigned initial, unsigned max);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool Post(unsigned count = 1);
    // ms < 0 waits without limit, 0 only takes an available count.
    bool Wait(int ms);
    unsigned GetMaxCount() const { return m_max; }

    // The absolute deadline of a wait of ms milliseconds from the given time.
    static timespec deadline(const timespec& now, int ms);

private:
    std::string m_name;
    sem_t* m_sem;
    unsigned m_max;
};

class Thread {
public:
    Thread(void (*callback)(void*), void* userData);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void task(void* userData);

    bool run(void* arg);
    bool join();
    bool terminate();
    bool isRunning() const { return m_running.load() != 0; }
    bool isJoinable() const { return m_joinable.load(); }
    Semaphore& stopSemaphore() { return m_stop; }

    static void* threadFunction(void* self);

private:
    void (*m_callback)(void*);
    void* m_userData;
    std::atomic<int> m_running;
    std::atomic<bool> m_joinable;
    pthread_t m_thread;
    Semaphore m_stop;
};
