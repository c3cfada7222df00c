// What the tests of pool work share: the process-wide pool for the span of a
// scope, and a gate that pool tasks wait at until the test opens it.
#pragma once

#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qvx {

// Makes the process-wide pool with n workers and releases it at the end of
// the scope.
struct GlobalPoolScope {
    explicit GlobalPoolScope(size_t n) { init_global_steal_thread_pool(n); }
    ~GlobalPoolScope() { release_global_steal_thread_pool(); }
    GlobalPoolScope(const GlobalPoolScope&) = delete;
    GlobalPoolScope& operator=(const GlobalPoolScope&) = delete;
};

// Closed until open(); wait() returns once it is open.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace qvx
