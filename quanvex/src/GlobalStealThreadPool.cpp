#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include "quanvex/Log.h"

#include <malloc.h>

#include <deque>
#include <mutex>

namespace qvx {

GlobalStealThreadPool* global_steal_thread_pool = nullptr;

namespace {

// The pool's thread-local state lives here, in libquanvex, so that every
// plug-in sees the same values on the same thread.
thread_local InterruptFlag tls_need_stop;
thread_local WorkStealQueue* tls_work_queue = nullptr;
thread_local size_t tls_index = 0;
thread_local std::thread::id tls_thread_id;
thread_local GlobalStealThreadPool* tls_pool = nullptr;

size_t effectiveWorkerCount(size_t n) {
    if (n == 0) n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

InterruptFlag& GlobalStealThreadPool::thread_need_stop() { return tls_need_stop; }

WorkStealQueue* GlobalStealThreadPool::local_work_queue() { return tls_work_queue; }

std::thread::id GlobalStealThreadPool::thread_id() { return tls_thread_id; }

GlobalStealThreadPool* GlobalStealThreadPool::local_pool() { return tls_pool; }

GlobalStealThreadPool::GlobalStealThreadPool(size_t n) : m_worker_num(effectiveWorkerCount(n)) {
    m_queues.reserve(m_worker_num);
    for (size_t i = 0; i < m_worker_num; ++i) {
        m_queues.push_back(std::make_unique<WorkStealQueue>());
    }
    m_interrupt_flags.assign(m_worker_num, nullptr);
    m_threads.reserve(m_worker_num);
    try {
        for (size_t i = 0; i < m_worker_num; ++i) {
            m_threads.emplace_back(&GlobalStealThreadPool::worker_thread, this, i);
        }
    } catch (...) {
        stop();
        throw;
    }
}

GlobalStealThreadPool::~GlobalStealThreadPool() {
    try {
        stop();
    } catch (const std::exception& e) {
        QVX_ERROR("failed to stop the thread pool: {}", e.what());
    }
}

bool GlobalStealThreadPool::is_own_worker() const noexcept {
    return tls_pool == this && tls_work_queue != nullptr &&
           tls_thread_id == std::this_thread::get_id();
}

void GlobalStealThreadPool::worker_thread(size_t index) {
    tls_pool = this;
    tls_index = index;
    tls_work_queue = m_queues[index].get();
    tls_thread_id = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(m_flags_mutex);
        m_interrupt_flags[index] = &tls_need_stop;
    }

    while (!done()) {
        if (run_available_task_once()) continue;
        std::unique_lock<std::mutex> lock(m_cv_mutex);
        m_cv.wait(lock, [this] { return done() || has_queued_task(); });
    }

    {
        std::lock_guard<std::mutex> lock(m_flags_mutex);
        m_interrupt_flags[index] = nullptr;
    }
    tls_work_queue = nullptr;
    tls_thread_id = std::thread::id();
    tls_pool = nullptr;
}

bool GlobalStealThreadPool::has_queued_task() const {
    if (!m_master_work_queue.empty()) return true;
    for (const auto& queue : m_queues) {
        if (!queue->empty()) return true;
    }
    return false;
}

bool GlobalStealThreadPool::pop_task_from_local_queue(FuncWrapper& task) {
    return tls_pool == this && tls_work_queue != nullptr && tls_work_queue->try_pop(task);
}

bool GlobalStealThreadPool::pop_task_from_other_thread_queue(FuncWrapper& task) {
    const size_t n = m_queues.size();
    const bool own = tls_pool == this && tls_work_queue != nullptr;
    // A worker starts with its right-hand neighbour; other threads rotate
    // their first victim so that they do not all hit queue 0.
    const size_t start =
        own ? tls_index + 1 : m_steal_start.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        const size_t index = (start + i) % n;
        if (own && index == tls_index) continue;
        if (m_queues[index]->try_steal(task)) return true;
    }
    return false;
}

void GlobalStealThreadPool::run_task(FuncWrapper& task) noexcept {
    // A packaged_task keeps its exception in its future; anything else that
    // throws must not end the worker.
    try {
        task();
    } catch (const std::exception& e) {
        QVX_ERROR("a thread pool task threw: {}", e.what());
    } catch (...) {
        QVX_ERROR("a thread pool task threw an unknown exception");
    }
}

bool GlobalStealThreadPool::run_available_task_once() {
    FuncWrapper task;
    if (pop_task_from_local_queue(task) || m_master_work_queue.try_pop(task) ||
        pop_task_from_other_thread_queue(task)) {
        run_task(task);
        return true;
    }
    return false;
}

void GlobalStealThreadPool::wake_up() {
    // Taking the mutex orders the wake-up after a worker's check of the queues:
    // a worker that found nothing is then already waiting and gets the signal.
    { std::lock_guard<std::mutex> lock(m_cv_mutex); }
    m_cv.notify_all();
}

void GlobalStealThreadPool::wake_up_one() {
    { std::lock_guard<std::mutex> lock(m_cv_mutex); }
    m_cv.notify_one();
}

void GlobalStealThreadPool::push_task(FuncWrapper&& task) {
    if (is_own_worker()) {
        if (!tls_work_queue->push_front(task)) throw std::logic_error(STOPPED_POOL_MESSAGE);
    } else {
        if (!m_master_work_queue.push(task)) throw std::logic_error(STOPPED_POOL_MESSAGE);
    }
    wake_up_one();
}

void GlobalStealThreadPool::stop() {
    if (is_own_worker()) {
        throw std::logic_error("A GlobalStealThreadPool can't be stopped from its own worker!");
    }
    std::lock_guard<std::mutex> stop_lock(m_stop_mutex);

    {
        std::lock_guard<std::mutex> lock(m_flags_mutex);
        for (InterruptFlag* flag : m_interrupt_flags) {
            if (flag) flag->set();
        }
    }
    {
        // Set under the condition variable's mutex, so that no worker misses it
        // between its check and its wait.
        std::lock_guard<std::mutex> lock(m_cv_mutex);
        m_done.store(true, std::memory_order_release);
    }
    m_cv.notify_all();

    // Close the queues and destroy what is left in them (outside the queue
    // locks): the futures of those tasks report a broken promise, so a caller
    // that waits for one, on a worker or elsewhere, returns. Closing makes any
    // push racing with the stop fail with the stopped-pool message instead of
    // leaving a task behind.
    { std::deque<FuncWrapper> rest = m_master_work_queue.close(); }
    for (auto& queue : m_queues) {
        std::deque<FuncWrapper> rest = queue->close();
    }

    for (auto& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
}

// Out of line, so that the class's type information lives in libquanvex
// alone and a catch in any library matches it.
NoThreadPoolError::~NoThreadPoolError() = default;

namespace {

// The leases of the process-wide pool and the state of its replacement: Open
// (leases are given), Draining (a replacement waits for the leases to end;
// only nested uses and pool workers still get one), Replacing (the pool is
// being stopped and replaced; no lease is given).
enum class PoolState { Open, Draining, Replacing };
std::mutex g_lease_mutex;
std::condition_variable g_lease_cv;
size_t g_leases = 0;
PoolState g_pool_state = PoolState::Open;
thread_local size_t tls_leases = 0;  // leases held by this thread

// The replacement of the pool by make() (null: no pool), once no lease is
// held; one replacement at a time.
void replacePool(GlobalStealThreadPool* (*make)(size_t), size_t n) {
    QVX_CHECK(tls_leases == 0 && GlobalStealThreadPool::local_pool() == nullptr,
              "The thread pool can not be replaced or released from a thread that uses it (a "
              "pool task, or a thread inside a parallel-for or view on the pool): call it "
              "while nothing of this thread runs on the pool!");
    {
        std::unique_lock<std::mutex> lock(g_lease_mutex);
        g_lease_cv.wait(lock, [] { return g_pool_state == PoolState::Open; });
        g_pool_state = PoolState::Draining;
        g_lease_cv.wait(lock, [] { return g_leases == 0; });
        g_pool_state = PoolState::Replacing;
    }
    auto reopen = [] {
        {
            std::lock_guard<std::mutex> lock(g_lease_mutex);
            g_pool_state = PoolState::Open;
        }
        g_lease_cv.notify_all();
    };
    try {
        GlobalStealThreadPool* pool = global_steal_thread_pool;
        if (pool) {
            pool->stop();
            global_steal_thread_pool = nullptr;
            delete pool;
        }
        if (make) global_steal_thread_pool = make(n);
    } catch (...) {
        reopen();
        throw;
    }
    reopen();
}

}  // namespace

PoolLease::PoolLease() {
    std::unique_lock<std::mutex> lock(g_lease_mutex);
    for (;;) {
        if (g_pool_state == PoolState::Open) break;
        const bool worker = GlobalStealThreadPool::local_pool() != nullptr;
        if (g_pool_state == PoolState::Draining && (tls_leases > 0 || worker)) break;
        if (g_pool_state == PoolState::Replacing && worker) {
            throw std::logic_error(STOPPED_POOL_MESSAGE);
        }
        g_lease_cv.wait(lock);
    }
    ++g_leases;
    ++tls_leases;
    m_pool = global_steal_thread_pool;
}

PoolLease::~PoolLease() {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(g_lease_mutex);
        --tls_leases;
        last = --g_leases == 0 && g_pool_state == PoolState::Draining;
    }
    if (last) g_lease_cv.notify_all();
}

void init_global_steal_thread_pool(size_t n) {
    // Workers free what a task allocated when it ends. With glibc's default
    // trim threshold (128 KB) each worker's arena hands its top back to the
    // kernel again and again, and every give-back interrupts all workers to
    // flush their TLBs before the next task faults the pages in anew. The
    // pool keeps up to 64 MB free at the top of each arena instead (twice
    // the largest threshold glibc's own adjustment reaches).
    static std::once_flag keep_freed_memory;
    std::call_once(keep_freed_memory, [] { mallopt(M_TRIM_THRESHOLD, 64 << 20); });
    replacePool([](size_t workers) { return new GlobalStealThreadPool(workers); }, n);
}

void release_global_steal_thread_pool() { replacePool(nullptr, 0); }

}  // namespace qvx
