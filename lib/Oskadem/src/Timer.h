#pragma once

#include "Signal.h"
#include "Thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>

// One-shot or periodic millisecond timer. A running timer owns one detached
// thread that counts down and emits `timeout` and, when it ends, `stopped`.
class Timer {
public:
    enum Type { OneShot = 0, Periodic = 1 };

private:
    // Shared with the timer thread, so the thread never touches a destroyed
    // Timer: it only ever sees this state.
    struct State {
        explicit State(Type t) : type(t) {}
        Signal<> timeout;
        Signal<> stopped;
        CountedMutex mutex;
        std::condition_variable_any ended;
        int interval = 0;
        int remaining = 0;
        bool running = false;
        bool threadAlive = false;
        int threads = 0; // until each has finished emitting `stopped`
        bool destroyed = false;
        double countdownStart = 0.0;
        unsigned long starts = 0;
        std::thread::id threadId{};
        const Type type;
        Semaphore wake{"", 0, 1};
    };

public:
    explicit Timer(Type type);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Timer& start(int ms);
    Signal<>& stop();
    // Stops and waits (at most ms, the real-time clock) for the thread to end.
    // From the timer's own thread it cannot wait and returns false.
    bool stopAndWait(int ms = 5000);
    bool running() const;
    int interval() const;

    // A configured number of seconds as a timer interval. Counted in 64 bits
    // and capped, with a warning, at the longest interval an int holds, so a
    // large setting never wraps round to a short one.
    static int msFromSeconds(long long seconds);

private:
    static void tick(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;

public:
    Signal<>& timeout;
    Signal<>& stopped;
};
