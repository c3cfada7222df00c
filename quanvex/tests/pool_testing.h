// What the tests of pool work share: the process-wide pool for the span of a
// scope, a gate that pool tasks wait at until the test opens it, workers held
// at a gate until the guard that holds them ends, and a run that ends the
// program when it deadlocks.
#pragma once

#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// Pool workers held at a gate (blockWorkers), with the futures of the tasks
// that hold them. The gate opens when this ends, before the pool declared
// ahead of it joins its workers: a test that returns early at a failed
// assertion lets them go instead of hanging in the pool's destructor.
class HeldWorkers {
public:
    HeldWorkers(Gate& gate, std::vector<std::future<void>> futures)
        : m_gate(gate), m_futures(std::move(futures)) {}
    ~HeldWorkers() { m_gate.open(); }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    std::future<void>& operator[](size_t i) { return m_futures.at(i); }

private:
    Gate& m_gate;
    std::vector<std::future<void>> m_futures;
};

// Blocks `count` workers of the pool at the gate and returns once all of
// them have arrived there; they go on when the gate opens, at the latest
// when the returned guard ends.
inline HeldWorkers blockWorkers(GlobalStealThreadPool& pool, size_t count, Gate& gate) {
    std::atomic<size_t> arrived{0};
    std::vector<std::future<void>> futures;
    for (size_t i = 0; i < count; ++i) {
        futures.push_back(pool.submit([&gate, &arrived] {
            ++arrived;
            gate.wait();
        }));
    }
    while (arrived.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return HeldWorkers(gate, std::move(futures));
}

// Runs body on its own thread; a test that does not finish in time has
// deadlocked, which nothing can undo, so the test program is ended.
template <typename F>
void runOrAbort(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = std::async(std::launch::async, std::move(body));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: the test did not finish in " << limit.count() << " s";
        std::fflush(nullptr);
        std::abort();
    }
    done.get();
}

}  // namespace qvx
