/*
 * Runs a millisecond countdown on a detached thread. All data lives in a shared State; the thread
 * holds its own shared_ptr to it, so it can outlive the Timer. start records the interval and
 * either wakes the living thread or spawns one, and stop clears running and posts wake. The tick
 * thread sleeps on the wake semaphore and, after each wake, measures the time left. It emits
 * timeout with the mutex released, then restarts or ends. Before ending it emits stopped and
 * lowers the thread count that stopAndWait waits on.
 */
#include "Timer.h"
#include "Thread.h"

#include "Clock.h"
#include "Log.h"

#include <chrono>
#include <climits>
#include <exception>
#include <thread>

// The public signals are references into the shared state, so slots connect to the very signals
// the thread emits.
Timer::Timer(Type type)
    : m_state(std::make_shared<State>(type)), timeout(m_state->timeout), stopped(m_state->stopped) {
}

Timer::~Timer() {
    std::lock_guard<CountedMutex> lock(m_state->mutex);
    m_state->destroyed = true;
    if (m_state->running) {
        m_state->running = false;
        m_state->wake.Post(1);
    }
}

Timer& Timer::start(int ms) {
    std::unique_lock<CountedMutex> lock(m_state->mutex);
    m_state->interval = ms;
    m_state->remaining = ms;
    m_state->running = true;
    ++m_state->starts;
    if (m_state->threadAlive) {
        // The living thread (even one told to stop that has not noticed yet)
        // picks up the new countdown: never a second thread.
        m_state->countdownStart = Clock::millis();
        // The woken thread finds left = ms - almost nothing > 0 and sleeps the new interval from
        // the fresh countdownStart.
        m_state->wake.Post(1);
        return *this;
    }
    m_state->threadAlive = true;
    // Counts every thread until it has finished emitting stopped.
    ++m_state->threads;
    m_state->countdownStart = Clock::millis();
    try {
        // The thread gets its own copy of the shared_ptr, keeping State alive as long as it runs.
        std::thread(&Timer::tick, m_state).detach();
    } catch (const std::exception& e) {
        m_state->threadAlive = false;
        --m_state->threads;
        m_state->running = false;
        lock.unlock();
        Log::error("ERROR: Timer thread could not start: %s", e.what());
    }
    return *this;
}

Signal<>& Timer::stop() {
    std::lock_guard<CountedMutex> lock(m_state->mutex);
    if (m_state->running) {
        m_state->running = false;
        m_state->wake.Post(1);
    }
    return m_state->stopped;
}

bool Timer::stopAndWait(int ms) {
    stop();
    std::unique_lock<CountedMutex> lock(m_state->mutex);
    if (m_state->threads == 0)
        return true;
    // From a stopped slot on the timer thread, the count could only drop after this call returned,
    // so waiting would never end.
    if (m_state->threadId == std::this_thread::get_id())
        return false;
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    // Woken by tick's notify_all after it lowers threads; the predicate absorbs spurious wakeups.
    // False when a thread is still there at the deadline.
    return m_state->ended.wait_until(lock, until, [this] { return m_state->threads == 0; });
}

int Timer::msFromSeconds(long long seconds) {
    // The limit is 2147483 s; 2147484 s would be 2147484000 ms, past INT_MAX, so it is capped.
    const long long limit = INT_MAX / 1000;
    if (seconds > limit) {
        Log::warning("WARN: Interval of %lld sec(s) is too long for a timer, capped at %d ms",
                     seconds, INT_MAX);
        return INT_MAX;
    }
    if (seconds < -limit) {
        Log::warning("WARN: Interval of %lld sec(s) is too long for a timer, capped at %d ms",
                     seconds, INT_MIN);
        return INT_MIN;
    }
    return static_cast<int>(seconds * 1000);
}

bool Timer::running() const {
    std::lock_guard<CountedMutex> lock(m_state->mutex);
    return m_state->running;
}

int Timer::interval() const {
    std::lock_guard<CountedMutex> lock(m_state->mutex);
    return m_state->interval;
}

// A throwing slot is logged, so it cannot end the timer thread.
static void emitGuarded(Signal<>& signal, const char* name) {
    try {
        signal.emit();
    } catch (const std::exception& e) {
        Log::error("ERROR: Timer %s slot failed: %s", name, e.what());
    } catch (...) {
        Log::error("ERROR: Timer %s slot failed", name);
    }
}

void Timer::tick(std::shared_ptr<State> state) {
    std::unique_lock<CountedMutex> lock(state->mutex);
    // The id stopAndWait compares against to refuse waiting from this thread.
    state->threadId = std::this_thread::get_id();
    state->countdownStart = Clock::millis();
    for (;;) {
        int wait = state->remaining;
        lock.unlock();
        // Whether the thread was woken or the wait timed out is read from the state below, not
        // from the semaphore's result.
        state->wake.Wait(wait);
        lock.lock();
        if (!state->running)
            break;
        // A negative countdown never expires: only a restart or a stop ends it.
        if (state->remaining < 0)
            continue;
        // Example: remaining 1000, woken by a post after 400 ms, gives left 600. The thread then
        // sleeps 600 more, counted from a fresh start.
        int left = static_cast<int>(state->remaining - Clock::elapsedMillis(state->countdownStart));
        if (left > 0) {
            state->remaining = left;
            state->countdownStart = Clock::millis();
            continue;
        }
        state->remaining = 0;
        // A change in starts after the slot shows that the slot restarted the timer.
        unsigned long startsBefore = state->starts;
        // Slots run unlocked, so they may call start or stop on this timer.
        lock.unlock();
        emitGuarded(state->timeout, "timeout");
        lock.lock();
        if (!state->running)
            break;
        if (state->type == Periodic) {
            // The period counts from after the slot returns, so slot time is never part of it.
            state->remaining = state->interval;
            state->countdownStart = Clock::millis();
            continue;
        }
        if (state->starts == startsBefore)
            break;
        // A timeout slot restarted this one-shot timer.
        state->countdownStart = Clock::millis();
    }
    state->running = false;
    state->threadAlive = false;
    bool destroyed = state->destroyed;
    lock.unlock();
    // Once the Timer is destroyed, no stopped slot is called; only the signal's semaphore is
    // posted.
    if (destroyed)
        state->stopped.semaphore.Post(1);
    else
        emitGuarded(state->stopped, "stopped");
    lock.lock();
    // After threadAlive went false, a start may already have spawned a new thread that wrote its
    // own id; that id is kept.
    if (state->threadId == std::this_thread::get_id())
        state->threadId = std::thread::id();
    --state->threads;
    state->ended.notify_all();
}
