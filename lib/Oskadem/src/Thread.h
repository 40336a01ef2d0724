#pragma once

#include <atomic>
#include <pthread.h>
#include <semaphore.h>
#include <string>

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
