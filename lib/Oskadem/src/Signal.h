#pragma once

#include "Thread.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// An observer list. Slots run synchronously, in connection order, on the
// emitting thread; every emission also posts `semaphore` so a caller can wait
// for the event.
template <typename... Args>
class Signal {
    // The state outlives the Signal while an emission is still walking it, so
    // an owner destroyed from one of its own slots leaves nothing dangling.
    struct State {
        std::mutex mutex;
        std::map<int, std::function<void(Args...)>> slots;
        int lastId = 0;
        Semaphore semaphore{"", 0, 1};
        std::atomic<std::thread::id> emitter{};
    };

public:
    Signal() : m_state(std::make_shared<State>()), semaphore(m_state->semaphore) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    ~Signal() {
        // Wait for an emission on another thread to finish before the slots go;
        // an emission on this very thread (a slot destroying its owner) cannot
        // be waited for, and keeps the state alive by its own reference.
        if (m_state->emitter.load() != std::this_thread::get_id()) {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->slots.clear();
        }
    }

    int connect(const std::function<void(Args...)>& slot) const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        int id = ++m_state->lastId;
        m_state->slots[id] = slot;
        return id;
    }

    template <typename T>
    int connect_member(T* object, void (T::*method)(Args...)) const {
        return connect([object, method](Args... args) { (object->*method)(args...); });
    }

    void disconnect(int id) const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->slots.erase(id);
    }

    void emit(Args... args) const {
        std::shared_ptr<State> state = m_state;
        std::lock_guard<std::mutex> lock(state->mutex);
        std::thread::id previous = state->emitter.exchange(std::this_thread::get_id());
        struct Finish {
            State& state;
            std::thread::id previous;
            bool post = true;
            ~Finish() {
                state.emitter.store(previous);
                if (post)
                    state.semaphore.Post(1);
            }
        } finish{*state, previous};
        try {
            for (auto it = state->slots.begin(); it != state->slots.end(); ++it) {
                std::function<void(Args...)> slot = it->second;
                slot(args...);
            }
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            finish.post = false;
            throw;
        }
    }

private:
    std::shared_ptr<State> m_state;

public:
    Semaphore& semaphore;
};
