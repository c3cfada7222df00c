// Parallel-for over the host's global work-stealing pool.
//
// global_parallel_for_index        one result per index, in index order
// global_parallel_for_index_void   f run for its effect, chunked
// global_parallel_for_index_void_single   f run for its effect, one task per index
//
// The range [start, end) is cut by splitIndexRanges into as many chunks as the
// pool has workers, plus one chunk per leftover index. Each chunk becomes one
// pool task; the caller then waits with waitForFutures, which runs queued pool
// tasks on the calling thread while it waits. A call made from inside a pool
// task therefore keeps the worker busy instead of blocking it, and nested
// calls do not deadlock even on a pool with one worker.
//
// An exception that f throws stays in its task's future; the results are
// collected in range order once the wait is over, so the first failing range
// decides what the caller sees, and it is rethrown only after all tasks ended.
//
// These are header templates: every library that uses them compiles its own
// copy of the submission, which pushes to the pool's queues inline.
#pragma once

#include "quanvex/exception.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvx {

/** A half-open range of indexes [first, second). */
using range_t = std::pair<size_t, size_t>;

/**
 * Cuts [start, end) into ranges for cpu_num processors (0: the number of
 * hardware threads): with n processors and step = (end - start) / n, n ranges
 * of step indexes (only when there are at least n indexes), then one range per
 * leftover index. One processor or fewer gives the whole range; an empty
 * input gives no range.
 */
inline std::vector<range_t> splitIndexRanges(size_t start, size_t end, size_t cpu_num = 0) {
    std::vector<range_t> ret;
    if (end <= start) return ret;

    size_t n = cpu_num == 0 ? std::thread::hardware_concurrency() : cpu_num;
    if (n <= 1) {
        ret.emplace_back(start, end);
        return ret;
    }

    const size_t total = end - start;
    const size_t step = total / n;
    if (n <= total) {
        ret.reserve(n + total % n);
        for (size_t i = 0; i < n; ++i) {
            const size_t first = start + i * step;
            ret.emplace_back(first, first + step);
        }
    } else {
        ret.reserve(total);
    }
    for (size_t i = start + step * n; i < end; ++i) {
        ret.emplace_back(i, i + 1);
    }
    return ret;
}

/** Whether the calling thread is a worker of the given pool. */
inline bool isWorkerOf(const GlobalStealThreadPool* tg) {
    return GlobalStealThreadPool::local_work_queue() != nullptr &&
           GlobalStealThreadPool::thread_id() == std::this_thread::get_id() &&
           GlobalStealThreadPool::local_pool() == tg;
}

/**
 * Puts the task at the front of the calling worker's own queue. Nothing is
 * signalled: the worker runs it itself, or wakes the pool when it waits.
 * Throws std::logic_error (the stopped-pool message) if the queue was closed.
 */
inline void pushLocalTask(WorkStealQueue* queue, FuncWrapper&& task) {
    std::lock_guard<std::mutex> lock(queue->m_mutex);
    if (queue->m_closed) throw std::logic_error(STOPPED_POOL_MESSAGE);
    queue->m_queue.push_front(std::move(task));
}

/**
 * Puts the task at the back of the pool's master queue, signals one waiter of
 * that queue and wakes one idle worker. Throws std::logic_error (the
 * stopped-pool message) if the queue was closed.
 */
inline void pushMasterTask(GlobalStealThreadPool* tg, FuncWrapper&& task) {
    auto& master = tg->m_master_work_queue;
    {
        std::lock_guard<std::mutex> lock(master.m_mutex);
        if (master.m_closed) throw std::logic_error(STOPPED_POOL_MESSAGE);
        master.m_queue.push_back(std::move(task));
    }
    master.m_cond.notify_one();
    // Through the pool's mutex, so that a worker between its look at the
    // queues and its wait cannot miss the signal.
    { std::lock_guard<std::mutex> lock(tg->m_cv_mutex); }
    tg->m_cv.notify_one();
}

/**
 * Submits f to the pool, as the pool's own submit does, and returns its future:
 * on a worker of the pool to the front of its own queue, otherwise to the
 * master queue. Throws std::logic_error when the calling thread's stop request
 * is set or the pool is done.
 */
template <typename FunctionType>
std::future<std::invoke_result_t<FunctionType&>> submitTask(GlobalStealThreadPool* tg,
                                                            FunctionType f) {
    using result_type = std::invoke_result_t<FunctionType&>;
    if (GlobalStealThreadPool::thread_need_stop().isSet() ||
        tg->m_done.load(std::memory_order_acquire)) {
        throw std::logic_error(STOPPED_POOL_MESSAGE);
    }
    std::packaged_task<result_type()> task(std::move(f));
    std::future<result_type> res(task.get_future());
    if (isWorkerOf(tg)) {
        pushLocalTask(GlobalStealThreadPool::local_work_queue(), FuncWrapper(std::move(task)));
    } else {
        pushMasterTask(tg, FuncWrapper(std::move(task)));
    }
    return res;
}

/**
 * Returns when every future is ready or the pool is done. While it waits, the
 * calling thread runs queued pool tasks (any task, not only its own); when
 * there is none it yields eight times, then sleeps 1, 2, 4, ... 512, 1000,
 * 1000, ... microseconds, starting over whenever a task ran. Throws nothing of
 * its own; a future without a shared state raises std::future_error.
 */
template <typename ResultType>
void waitForFutures(GlobalStealThreadPool* tg, std::vector<std::future<ResultType>>& futures) {
    // Tasks pushed to a worker's own queue were not signalled; let the idle
    // workers steal them.
    if (GlobalStealThreadPool::local_work_queue() != nullptr) tg->wake_up();

    size_t backoff = 1;
    int yields = 0;
    size_t first_pending = 0;
    if (tg->done()) return;
    for (;;) {
        while (first_pending < futures.size() &&
               futures[first_pending].wait_for(std::chrono::seconds(0)) ==
                   std::future_status::ready) {
            ++first_pending;
        }
        if (first_pending == futures.size()) return;

        if (tg->run_available_task_once()) {
            backoff = 1;
            yields = 0;
        } else {
            if (tg->done()) return;
            if (yields < 8) {
                ++yields;
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(backoff));
                if (backoff <= 999) backoff = std::min<size_t>(backoff * 2, 1000);
            }
        }
        if (tg->done()) return;
    }
}

/**
 * The ranges for a call: cpu_num chunks (0: as many as the pool has workers).
 */
inline std::vector<range_t> parallelForRanges(GlobalStealThreadPool* tg, size_t start, size_t end,
                                              size_t cpu_num) {
    return splitIndexRanges(start, end, cpu_num == 0 ? tg->m_worker_num : cpu_num);
}

/**
 * Runs f(i) for every i of [start, end) on the global pool and returns the
 * results in index order: element k is f(start + k).
 *
 * One index is run on the calling thread, without the pool. Otherwise the
 * pool must exist (NoThreadPoolError, a qvx::exception, from the assertion
 * "tg"), and a stopped pool
 * gives std::logic_error with the stopped-pool message.
 *
 * cpu_num: the number of chunks; 0 (the default) means the pool's worker count.
 * enable_nested: with false, a call made on a pool worker runs the whole range
 * on that worker, in index order, and submits nothing.
 */
template <typename FunctionType,
          typename ResultType = std::invoke_result_t<std::decay_t<FunctionType>&, size_t>>
std::vector<ResultType> global_parallel_for_index(size_t start, size_t end, FunctionType&& f,
                                                  size_t cpu_num = 0, bool enable_nested = true) {
    std::vector<ResultType> ret;
    if (end <= start) return ret;
    ret.reserve(end - start);

    if (end - start == 1) {
        ret.push_back(f(start));
        return ret;
    }

    // Held until the tasks ended: the pool is not replaced meanwhile.
    const PoolLease lease;
    GlobalStealThreadPool* tg = lease.pool();
    QVX_ASSERT_THROW(tg, NoThreadPoolError);

    if (!enable_nested && isWorkerOf(tg)) {
        for (size_t i = start; i < end; ++i) ret.push_back(f(i));
        return ret;
    }

    auto ranges = parallelForRanges(tg, start, end, cpu_num);
    std::vector<std::future<std::vector<ResultType>>> tasks;
    tasks.reserve(ranges.size());
    for (const auto& range : ranges) {
        tasks.emplace_back(submitTask(tg, [func = f, range]() mutable {
            std::vector<ResultType> one;
            one.reserve(range.second - range.first);
            for (size_t i = range.first; i < range.second; ++i) one.push_back(func(i));
            return one;
        }));
    }

    waitForFutures(tg, tasks);

    for (auto& task : tasks) {
        auto one = task.get();
        ret.insert(ret.end(), std::make_move_iterator(one.begin()),
                   std::make_move_iterator(one.end()));
    }
    return ret;
}

/**
 * Runs f(i) for every i of [start, end) on the global pool, for its effect,
 * one pool task per chunk of indexes (see global_parallel_for_index for the
 * chunks, the one-index case, the failures and the defaulted arguments).
 */
template <typename FunctionType>
void global_parallel_for_index_void(size_t start, size_t end, FunctionType&& f, size_t cpu_num = 0,
                                    bool enable_nested = true) {
    if (end <= start) return;

    if (end - start == 1) {
        f(start);
        return;
    }

    // Held until the tasks ended: the pool is not replaced meanwhile.
    const PoolLease lease;
    GlobalStealThreadPool* tg = lease.pool();
    QVX_ASSERT_THROW(tg, NoThreadPoolError);

    if (!enable_nested && isWorkerOf(tg)) {
        for (size_t i = start; i < end; ++i) f(i);
        return;
    }

    auto ranges = parallelForRanges(tg, start, end, cpu_num);
    std::vector<std::future<void>> tasks;
    tasks.reserve(ranges.size());
    for (const auto& range : ranges) {
        tasks.emplace_back(submitTask(tg, [func = f, range]() mutable {
            for (size_t i = range.first; i < range.second; ++i) func(i);
        }));
    }

    waitForFutures(tg, tasks);

    for (auto& task : tasks) task.get();
}

/**
 * Runs f(i) for every i of [start, end) on the global pool, one pool task per
 * index, submitted in index order; even a single index goes to the pool, which
 * must therefore exist for any non-empty range.
 *
 * cpu_num is not used (every index is its own task). enable_nested: with
 * false, a call made on a pool worker runs the indexes on that worker.
 */
template <typename FunctionType>
void global_parallel_for_index_void_single(size_t start, size_t end, FunctionType&& f,
                                           size_t cpu_num = 0, bool enable_nested = true) {
    if (end <= start) return;

    // Held until the tasks ended: the pool is not replaced meanwhile.
    const PoolLease lease;
    GlobalStealThreadPool* tg = lease.pool();
    QVX_ASSERT_THROW(tg, NoThreadPoolError);

    if (!enable_nested && isWorkerOf(tg)) {
        for (size_t i = start; i < end; ++i) f(i);
        return;
    }

    std::vector<std::future<void>> tasks;
    tasks.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        tasks.emplace_back(submitTask(tg, [func = f, i]() mutable { func(i); }));
    }

    waitForFutures(tg, tasks);

    for (auto& task : tasks) task.get();
}

}  // namespace qvx
