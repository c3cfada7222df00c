// ThreadSafeQueue: a FIFO queue with its own mutex and condition variable,
// used as the thread pool's master queue (tasks submitted by threads that are
// not workers of the pool). Push at the back signals one waiter of the queue.
//
// The fields are public because the parallel-for templates push inline (take
// m_mutex, refuse when m_closed, push at the back of m_queue, signal m_cond).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qvx {

template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    /** Pushes at the back and signals one waiter; false (the item untouched)
        if the queue is closed. */
    bool push(T& item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) return false;
            m_queue.push_back(std::move(item));
        }
        m_cond.notify_one();
        return true;
    }

    /** Takes the item at the front without waiting. */
    bool try_pop(T& res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return false;
        res = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    /** Waits up to the given time for an item; false when none came or the
        queue was closed while empty. */
    template <class Rep, class Period>
    bool wait_and_pop_for(T& res, const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, timeout, [this] { return !m_queue.empty() || m_closed; }) ||
            m_queue.empty()) {
            return false;
        }
        res = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    bool empty() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.empty();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

    /** Refuses every later push, wakes all waiters and hands back the items
        still queued. The caller destroys them outside the lock. */
    std::deque<T> close() {
        std::deque<T> rest;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            rest.swap(m_queue);
        }
        m_cond.notify_all();
        return rest;
    }

    mutable std::mutex m_mutex;
    std::deque<T> m_queue;
    std::condition_variable m_cond;
    bool m_closed = false;  // guarded by m_mutex
};

}  // namespace qvx
