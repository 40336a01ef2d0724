#pragma once

#include "Service.h"
#include "Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>

// Bounded FIFO: the semaphore counts the items, the mutex guards the list.
template <typename T>
class Queue {
public:
    explicit Queue(int capacity)
        : m_items("", 0, capacity > 0 ? static_cast<unsigned>(capacity) : 0u) {}

    bool send(const T& item) {
        m_mutex.lock();
        if (m_list.size() >= m_items.GetMaxCount()) {
            m_mutex.unlock();
            return false;
        }
        m_list.push_back(item);
        m_mutex.unlock();
        // Posted after the unlock: a consumer woken by the post would
        // otherwise find the mutex still held and sleep on it once more.
        return m_items.Post(1);
    }

    // Waits at most ms for an item; true with the oldest one in `item`.
    bool receive(T& item, int ms) {
        if (!m_items.Wait(ms))
            return false;
        m_mutex.lock();
        item = m_list.front();
        m_list.pop_front();
        m_mutex.unlock();
        return true;
    }

    size_t size() {
        m_mutex.lock();
        size_t n = m_list.size();
        m_mutex.unlock();
        return n;
    }

private:
    Semaphore m_items;
    Mutex m_mutex;
    std::deque<T> m_list;
};

class BaseMessage {
public:
    BaseMessage() : m_id(getUniqueId()) {}
    BaseMessage(const std::string& label, uint64_t id) : m_label(label), m_id(id) {}
    virtual ~BaseMessage() = default;
    virtual BaseMessage* clone() const = 0;
    virtual void handler() const {}

    const std::string& label() const { return m_label; }
    uint64_t id() const { return m_id; }

    static uint64_t getUniqueId() {
        static std::atomic<uint64_t> global_id{0};
        return ++global_id;
    }

private:
    std::string m_label;
    uint64_t m_id;
};

template <typename X, typename T>
class Message : public BaseMessage {
public:
    Message(const std::string& label, uint64_t id, const X& data, T* target)
        : BaseMessage(label, id), m_data(data), m_target(target) {}

    BaseMessage* clone() const override { return new Message(label(), id(), m_data, m_target); }
    void handler() const override { m_target->onMessage(m_data); }
    const X& data() const { return m_data; }

private:
    X m_data;
    T* m_target;
};

// A service with a message loop: values posted from any thread with sendMsg
// are handled one at a time on the service's thread by T::onMessage.
template <typename T>
class MsgService : protected Oskadem::Service {
public:
    MsgService(const std::string& name, int capacity, int idleMs)
        : Oskadem::Service(name), m_queue(capacity), m_idle(idleMs) {}

    ~MsgService() override {
        waitStop();
        BaseMessage* message = nullptr;
        while (m_queue.receive(message, 0))
            delete message;
    }

    using Oskadem::Service::isRunning;
    using Oskadem::Service::log;
    using Oskadem::Service::name;
    using Oskadem::Service::run;

    template <typename X>
    void sendMsg(const X& value) {
        uint64_t id = BaseMessage::getUniqueId();
        if (!isRunning())
            return;
        BaseMessage* message = new Message<X, T>("", id, value, static_cast<T*>(this));
        if (!m_queue.send(message)) {
            delete message;
            log(Log::Error, "Failed to store message in queue");
        }
    }

    // shared_ptr deleter: a threaded loop still running is stopped and joined
    // first, so it never calls into a half-destroyed object.
    static void deleteDerived(T* service) {
        if (!service)
            return;
        MsgService<T>* self = service;
        self->stop();
        self->waitStop();
        delete service;
    }

protected:
    void task() override {
        while (isRunning()) {
            BaseMessage* message = nullptr;
            if (!m_queue.receive(message, m_idle)) {
                guarded([this] { onIdle(); });
                continue;
            }
            guarded([message] { message->handler(); });
            delete message;
        }
    }

    virtual void onIdle() {}

    size_t queued() { return m_queue.size(); }

private:
    // A failing handler or idle hook is logged; the loop goes on.
    template <typename F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            log(Log::Error, "ERROR: %s", e.what());
        } catch (...) {
            log(Log::Error, "ERROR: unknown exception");
        }
    }

    Queue<BaseMessage*> m_queue;
    int m_idle;
};
