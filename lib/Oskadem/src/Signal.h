#pragma once

#include "Log.h"
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace SignalDetail {
// The slots this thread is running, innermost first: a disconnect or a
// destructor reached from inside a slot cannot wait for that slot to end.
struct Frame {
    const void* state;
    const void* slot;
    const Frame* outer;
};
inline thread_local const Frame* t_frames = nullptr;

// How many of those belong to the signal (and to the slot, when given).
inline int framesOf(const void* state, const void* slot) {
    int n = 0;
    for (const Frame* f = t_frames; f; f = f->outer)
        if (f->state == state && (!slot || f->slot == slot))
            ++n;
    return n;
}

constexpr int kWaitLogMs = 5000;
} // namespace SignalDetail

// An observer list. Slots run synchronously, in connection order, on the
// emitting thread, outside the signal's own lock: a slot may emit, connect to
// or disconnect from the signal that calls it, and emissions from several
// threads may run side by side. Every emission also posts `semaphore` so a
// caller can wait for the event.
//
// Once `disconnect` returns, the slot is not running (on another thread) and
// is not called again; the destructor likewise waits for the slots running on
// other threads and lets none start.
template <typename... Args>
class Signal {
    struct Slot {
        explicit Slot(const std::function<void(Args...)>& f) : call(f) {}
        const std::function<void(Args...)> call;
        std::atomic<int> running{0};
        std::atomic<bool> removed{false};
    };
    using Slots = std::map<int, std::shared_ptr<Slot>>;

    // The state outlives the Signal while an emission is still walking it, so
    // an owner destroyed from one of its own slots leaves nothing dangling.
    struct State {
        CountedMutex mutex;
        std::condition_variable_any idle;
        // Replaced, never changed, by connect and disconnect: an emission
        // walks the list it took.
        std::shared_ptr<const Slots> slots = std::make_shared<const Slots>();
        int lastId = 0;
        Semaphore semaphore{"", 0, 1};
        std::atomic<int> running{0}; // slot calls under way, on every thread
        std::atomic<bool> closed{false};
        std::atomic<std::thread::id> closer{};
    };

    // One slot call: counted before the slot's removal is looked at, so a
    // disconnect either keeps it from starting or waits for it to end.
    class Call {
    public:
        Call(State& state, Slot& slot)
            : m_state(state), m_slot(slot), m_frame{&state, &slot, SignalDetail::t_frames} {
            m_state.running.fetch_add(1);
            m_slot.running.fetch_add(1);
            // Destroyed from a slot of this very thread, the owner's signal
            // still calls the rest of that emission's slots, as it always did.
            m_admitted =
                !m_slot.removed.load() &&
                (!m_state.closed.load() || m_state.closer.load() == std::this_thread::get_id());
            if (m_admitted)
                SignalDetail::t_frames = &m_frame;
        }
        ~Call() {
            if (m_admitted)
                SignalDetail::t_frames = m_frame.outer;
            m_slot.running.fetch_sub(1);
            m_state.running.fetch_sub(1);
            if (m_slot.removed.load() || m_state.closed.load()) {
                std::lock_guard<CountedMutex> lock(m_state.mutex);
                m_state.idle.notify_all();
            }
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        bool admitted() const { return m_admitted; }

    private:
        State& m_state;
        Slot& m_slot;
        SignalDetail::Frame m_frame;
        bool m_admitted = false;
    };

public:
    Signal() : m_state(std::make_shared<State>()), semaphore(m_state->semaphore) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    ~Signal() {
        {
            std::lock_guard<CountedMutex> lock(m_state->mutex);
            m_state->closer.store(std::this_thread::get_id());
            m_state->closed.store(true);
        }
        const int mine = SignalDetail::framesOf(m_state.get(), nullptr);
        waitUntil([&] { return m_state->running.load() <= mine; });
    }

    int connect(const std::function<void(Args...)>& slot) const {
        auto entry = std::make_shared<Slot>(slot);
        std::lock_guard<CountedMutex> lock(m_state->mutex);
        auto slots = std::make_shared<Slots>(*m_state->slots);
        int id = ++m_state->lastId;
        (*slots)[id] = std::move(entry);
        m_state->slots = std::move(slots);
        return id;
    }

    template <typename T>
    int connect_member(T* object, void (T::*method)(Args...)) const {
        return connect([object, method](Args... args) { (object->*method)(args...); });
    }

    void disconnect(int id) const {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<CountedMutex> lock(m_state->mutex);
            auto it = m_state->slots->find(id);
            if (it == m_state->slots->end())
                return;
            slot = it->second;
            slot->removed.store(true);
            auto slots = std::make_shared<Slots>(*m_state->slots);
            slots->erase(id);
            m_state->slots = std::move(slots);
        }
        const int mine = SignalDetail::framesOf(m_state.get(), slot.get());
        waitUntil([&] { return slot->running.load() <= mine; });
    }

    void emit(Args... args) const {
        LockCheck::none("Signal::emit");
        std::shared_ptr<State> state = m_state;
        std::shared_ptr<const Slots> slots;
        {
            std::lock_guard<CountedMutex> lock(state->mutex);
            slots = state->slots;
        }
        struct Post {
            Semaphore& semaphore;
            bool post = true;
            ~Post() {
                if (post)
                    semaphore.Post(1);
            }
        } post{state->semaphore};
        try {
            for (const auto& entry : *slots) {
                Call call(*state, *entry.second);
                if (call.admitted())
                    entry.second->call(args...);
            }
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            post.post = false;
            throw;
        }
    }

private:
    // For slots running on other threads. Not bounded: giving up would let a
    // slot run on into what its owner frees; a slot that never ends is said.
    template <typename Done>
    void waitUntil(Done done) const {
        std::unique_lock<CountedMutex> lock(m_state->mutex);
        while (!m_state->idle.wait_for(lock, std::chrono::milliseconds(SignalDetail::kWaitLogMs),
                                       done))
            Log::error("[Signal] ERROR: A slot is still running after %d ms",
                       SignalDetail::kWaitLogMs);
    }

    std::shared_ptr<State> m_state;

public:
    Semaphore& semaphore;
};
