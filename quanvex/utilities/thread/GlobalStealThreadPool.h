// GlobalStealThreadPool: the host's process-wide work-stealing thread pool.
//
// Every worker owns a WorkStealQueue. A task submitted by a worker goes to the
// front of that worker's own queue; a task submitted by any other thread goes
// to the back of the master queue. A worker looking for work takes, in this
// order, the front of its own queue, the front of the master queue, and the
// back of another worker's queue; when there is none it waits on the pool's
// condition variable, without a time-out, until a task is queued or the pool
// stops. A thread that waits for tasks of its own may run queued tasks itself
// (run_available_task_once), which is how a parallel-for called from inside a
// pool task avoids a deadlock.
//
// Stopping: stop() marks the pool done, sets the stop request of every worker,
// closes all queues (later pushes are refused with the stopped-pool message),
// destroys the tasks still queued and joins the workers. A destroyed task's
// future reports std::future_error (broken promise), so nobody waiting for a
// task that never ran is left hanging. Tasks already running finish.
//
// The pool lives in libquanvex and is reached through global_steal_thread_pool,
// one per process whatever the number of plug-ins loaded. Some fields are
// public: the parallel-for templates (utilities/thread/algorithm.h) read the
// worker count and the done flag and push to the queues inline.
#pragma once

#include "quanvex/exception.h"
#include "quanvex/utilities/thread/FuncWrapper.h"
#include "quanvex/utilities/thread/InterruptFlag.h"
#include "quanvex/utilities/thread/ThreadSafeQueue.h"
#include "quanvex/utilities/thread/WorkStealQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace qvx {

/** The text of the std::logic_error that refuses a task to a stopped pool. */
inline constexpr const char* STOPPED_POOL_MESSAGE =
    "You can't submit a task to the stopped GlobalStealThreadPool!!";

class QVX_API GlobalStealThreadPool {
public:
    /** Starts n workers; n = 0 means the number of hardware threads (at least 1). */
    explicit GlobalStealThreadPool(size_t n = 0);

    /** Stops the pool and joins the workers (see stop). */
    ~GlobalStealThreadPool();

    GlobalStealThreadPool(const GlobalStealThreadPool&) = delete;
    GlobalStealThreadPool& operator=(const GlobalStealThreadPool&) = delete;

    size_t worker_num() const noexcept { return m_worker_num; }

    /** True once the pool has been stopped. */
    bool done() const noexcept { return m_done.load(std::memory_order_acquire); }

    /**
     * Queues f and returns the future of its result. Called on one of this
     * pool's workers, the task goes to the front of the worker's own queue,
     * otherwise to the back of the master queue; idle workers are woken.
     * Throws std::logic_error (STOPPED_POOL_MESSAGE) when the pool is done or
     * the calling thread's stop request is set.
     */
    template <typename FunctionType>
    auto submit(FunctionType f) -> std::future<std::invoke_result_t<std::decay_t<FunctionType>&>> {
        using result_type = std::invoke_result_t<std::decay_t<FunctionType>&>;
        if (done() || thread_need_stop().isSet()) {
            throw std::logic_error(STOPPED_POOL_MESSAGE);
        }
        std::packaged_task<result_type()> task(std::move(f));
        std::future<result_type> res(task.get_future());
        push_task(FuncWrapper(std::move(task)));
        return res;
    }

    /**
     * Runs one queued task on the calling thread, if there is one: the front
     * of the caller's own queue (on a worker of this pool), else the front of
     * the master queue, else the back of a worker's queue. Returns whether a
     * task ran. Any thread may call it.
     */
    bool run_available_task_once();

    /** Wakes all idle workers so they look for tasks again. */
    void wake_up();

    /** Wakes one idle worker. */
    void wake_up_one();

    /**
     * Stops the pool and joins its workers; tasks still queued are destroyed,
     * their futures report a broken promise. Calling it again does nothing.
     * Must not be called from one of the pool's own workers (std::logic_error).
     */
    void stop();

    /** Pushes a wrapped task the way submit does. */
    void push_task(FuncWrapper&& task);

    /** Whether the calling thread is one of this pool's workers. */
    bool is_own_worker() const noexcept;

    /** The calling thread's stop request. */
    static InterruptFlag& thread_need_stop();

    /** The calling worker's own queue; null on threads that are not workers. */
    static WorkStealQueue* local_work_queue();

    /** The id of the thread that set local_work_queue (a default id off the pool). */
    static std::thread::id thread_id();

    /** The pool the calling thread works for; null off the pool. */
    static GlobalStealThreadPool* local_pool();

    // ---- read and used inline by the parallel-for templates ----

    size_t m_worker_num;                                    // number of worker threads
    std::atomic<bool> m_done{false};                        // set once by stop()
    ThreadSafeQueue<FuncWrapper> m_master_work_queue;       // tasks from non-workers
    std::vector<std::unique_ptr<WorkStealQueue>> m_queues;  // one per worker
    std::mutex m_cv_mutex;                                  // pairs with m_cv
    std::condition_variable m_cv;                           // idle workers wait on it

private:
    void worker_thread(size_t index);
    bool has_queued_task() const;
    bool pop_task_from_local_queue(FuncWrapper& task);
    bool pop_task_from_other_thread_queue(FuncWrapper& task);
    static void run_task(FuncWrapper& task) noexcept;

    std::vector<std::thread> m_threads;
    std::mutex m_stop_mutex;                        // serialises stop()
    std::mutex m_flags_mutex;                       // guards m_interrupt_flags
    std::vector<InterruptFlag*> m_interrupt_flags;  // of the running workers
    std::atomic<size_t> m_steal_start{0};           // rotates the first victim of outside thieves
};

/**
 * What the parallel-for templates throw when there is no process-wide pool
 * (the text of QVX_ASSERT(tg)): a kind of its own, so that a caller such as
 * the host's Python module can say how to make the pool.
 */
class QVX_API NoThreadPoolError : public exception {
public:
    using exception::exception;
    ~NoThreadPoolError() override;
};

/**
 * The process-wide pool; null when there is none. Owned: made by
 * init_global_steal_thread_pool, deleted by release_global_steal_thread_pool,
 * which wait until no PoolLease is held.
 */
QVX_API extern GlobalStealThreadPool* global_steal_thread_pool;

/**
 * A use of the process-wide pool, held while its holder submits tasks to the
 * pool and waits for them (the parallel-for templates hold one per call), so
 * that the pool is not stopped or replaced under it. pool() is the pool at
 * the lease's start, null when there is none.
 *
 * While init_global_steal_thread_pool or release_global_steal_thread_pool
 * waits for the leases to end, a new lease waits for it in turn, except on a
 * thread that holds a lease already (a nested use) or on a pool worker (a
 * task of a lease holder), which the replacement waits for. A worker asking
 * for a lease once the replacement has begun gets std::logic_error with the
 * stopped-pool message: that task's pool is being stopped. A lease is
 * released on the thread that took it.
 */
class QVX_API PoolLease {
public:
    PoolLease();
    ~PoolLease();
    PoolLease(const PoolLease&) = delete;
    PoolLease& operator=(const PoolLease&) = delete;

    GlobalStealThreadPool* pool() const noexcept { return m_pool; }

private:
    GlobalStealThreadPool* m_pool = nullptr;
};

/** Makes the process-wide pool with n workers (0: the number of hardware
    threads). An existing pool is stopped and replaced once no PoolLease is
    held any more: the call waits, without a time-out, for the views and
    parallel-fors running on the pool to end (and new ones wait for the new
    pool), so that none of them loses its tasks. Called on a pool worker or
    on a thread that holds a lease, where that wait could never end, it throws
    qvx::exception instead and changes nothing. Stand-in's choice: the first
    call sets glibc's trim threshold to 64 MB for the process (mallopt
    M_TRIM_THRESHOLD), so that workers reuse what their finished tasks freed
    instead of returning it to the kernel after every task. */
QVX_API void init_global_steal_thread_pool(size_t n = 0);

/** Stops the process-wide pool, deletes it and sets the pointer to null,
    waiting for the leases as init_global_steal_thread_pool does. */
QVX_API void release_global_steal_thread_pool();

}  // namespace qvx
