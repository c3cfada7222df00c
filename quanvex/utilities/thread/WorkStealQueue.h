// WorkStealQueue: the task queue of one pool worker. The owning worker pushes
// and pops at the front (the newest task first, which keeps nested work close
// to its caller); other threads steal from the back (the oldest task).
//
// The fields are public because the parallel-for templates push to a worker's
// queue inline: they take m_mutex and push at the front of m_queue themselves,
// refusing the push when m_closed is set. Once the pool stops it closes the
// queue and destroys what was left in it.
#pragma once

#include "quanvex/utilities/thread/FuncWrapper.h"

#include <deque>
#include <mutex>

namespace qvx {

class WorkStealQueue {
public:
    using data_type = FuncWrapper;

    WorkStealQueue() = default;
    WorkStealQueue(const WorkStealQueue&) = delete;
    WorkStealQueue& operator=(const WorkStealQueue&) = delete;

    /** Pushes at the front; false (the task untouched) if the queue is closed. */
    bool push_front(data_type& data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return false;
        m_queue.push_front(std::move(data));
        return true;
    }

    /** Takes the task at the front, the owner's end. */
    bool try_pop(data_type& res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return false;
        res = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

    /** Takes the task at the back, the thieves' end. */
    bool try_steal(data_type& res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return false;
        res = std::move(m_queue.back());
        m_queue.pop_back();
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

    /** Refuses every later push and hands back the tasks still queued. The
        caller destroys them outside the lock. */
    std::deque<data_type> close() {
        std::deque<data_type> rest;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        rest.swap(m_queue);
        return rest;
    }

    mutable std::mutex m_mutex;
    std::deque<data_type> m_queue;
    bool m_closed = false;  // guarded by m_mutex
};

}  // namespace qvx
