// Tests of the global work-stealing thread pool and its queues.

#include "quanvex/tests/pool_testing.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace qvx;
using namespace std::chrono_literals;

namespace {

// Takes a future whose task must never have run. The wait is bounded so that a lost promise shows
// as a failure and not as a hang. get() must then throw with the code the standard library stores
// when a packaged_task dies before it was called. ASSERT and FAIL return from this helper only, so
// the calling test goes on. get() uses the future up, so pass each one just once.
void expectBrokenPromise(std::future<int>& f) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    try {
        f.get();
        FAIL() << "expected a broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
    }
}

// Sets the calling thread's stop request for a scope.
struct StopRequestScope {
    // The request belongs to the thread that builds this object, so it has to be destroyed on the
    // same thread.
    StopRequestScope() { GlobalStealThreadPool::thread_need_stop().set(); }
    // Clears the request also when an assertion or exception leaves the scope early; otherwise
    // every later submission from this thread would be refused. It clears and does not restore, so
    // an inner scope would end the request of an outer one.
    ~StopRequestScope() { GlobalStealThreadPool::thread_need_stop().reset(); }
};

}  // namespace

// ---------------------------------------------------------------- queues

TEST(ThreadPoolQueues, FuncWrapperRunsAndMoves) {
    // One wrapper's callable is moved to another, and the counter shows that it still refers to
    // the same lambda and the same variable.
    int calls = 0;
    FuncWrapper a([&calls] { ++calls; });
    EXPECT_FALSE(a.isNull());
    FuncWrapper b(std::move(a));
    EXPECT_TRUE(a.isNull());  // NOLINT: moved-from state is part of the contract
    b();
    // Calling does not use the wrapper up: with a plain callable the second call runs it again,
    // which makes the count 2.
    b();
    EXPECT_EQ(calls, 2);
    // A wrapper may hold a move-only packaged_task, so copying must not compile. The nothrow move
    // lets standard containers relocate wrappers by moving them.
    static_assert(!std::is_copy_constructible_v<FuncWrapper>);
    static_assert(std::is_nothrow_move_constructible_v<FuncWrapper>);
}

TEST(ThreadPoolQueues, FuncWrapperDestroyedUnrunBreaksThePromise) {
    std::packaged_task<int()> task([] { return 1; });
    // The future has to be taken before the task moves into the wrapper. The wrapper then owns the
    // promise's side, and leaving its block without a call breaks the promise.
    auto f = task.get_future();
    { FuncWrapper w(std::move(task)); }
    expectBrokenPromise(f);
}

// Tasks 1, 2 and 3 pushed to the front leave the queue as 3, 2, 1 from front to back. The pop
// takes 3, the steal takes 1 from the other end, and the next pop gets the remaining 2, hence the
// order {3, 1, 2}.
TEST(ThreadPoolQueues, WorkStealQueuePopsFrontAndStealsBack) {
    WorkStealQueue q;
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) {
        FuncWrapper w([&order, i] { order.push_back(i); });
        // The wrapper is passed as a named variable because a push can be refused, and a refused
        // task must still be in the caller's hands.
        ASSERT_TRUE(q.push_front(w));
    }
    EXPECT_EQ(q.size(), 3u);
    FuncWrapper t;
    ASSERT_TRUE(q.try_pop(t));  // newest: 3
    t();
    ASSERT_TRUE(q.try_steal(t));  // oldest: 1
    t();
    ASSERT_TRUE(q.try_pop(t));  // 2
    t();
    // Both calls report an empty queue by returning false; neither waits for a task.
    EXPECT_FALSE(q.try_pop(t));
    EXPECT_FALSE(q.try_steal(t));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

// Closing hands the queued tasks to the caller, who decides where they die. Their futures then
// report a broken promise, so nobody waits for ever on a task that no thread will run.
TEST(ThreadPoolQueues, ClosedQueuesRefusePushesAndHandBackTheirTasks) {
    WorkStealQueue q;
    ThreadSafeQueue<FuncWrapper> m;
    std::packaged_task<int()> t1([] { return 1; });
    std::packaged_task<int()> t2([] { return 2; });
    auto f1 = t1.get_future();
    auto f2 = t2.get_future();
    FuncWrapper w1(std::move(t1));
    FuncWrapper w2(std::move(t2));
    ASSERT_TRUE(q.push_front(w1));
    ASSERT_TRUE(m.push(w2));
    // The returned container is a temporary that lives only to the end of this statement, so f1 is
    // already broken when it is checked below.
    EXPECT_EQ(q.close().size(), 1u);  // destroyed right here
    EXPECT_EQ(m.close().size(), 1u);
    expectBrokenPromise(f1);
    expectBrokenPromise(f2);

    // The same wrapper is offered to both queues. That works only because the first refusal leaves
    // it untouched.
    FuncWrapper w3([] {});
    EXPECT_FALSE(q.push_front(w3));
    EXPECT_FALSE(w3.isNull());  // a refused task stays with the caller
    EXPECT_FALSE(m.push(w3));
    EXPECT_FALSE(w3.isNull());
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(m.empty());
}

TEST(ThreadPoolQueues, MasterQueueIsFifo) {
    ThreadSafeQueue<int> q;
    for (int i = 0; i < 5; ++i) {
        // The push gets a variable of its own, so whatever it does to its argument cannot disturb
        // the loop counter.
        int v = i;
        ASSERT_TRUE(q.push(v));
    }
    for (int i = 0; i < 5; ++i) {
        int v = -1;
        ASSERT_TRUE(q.try_pop(v));
        EXPECT_EQ(v, i);
    }
    int v = -1;
    EXPECT_FALSE(q.try_pop(v));
    // With nothing queued the timed wait gives up after its limit and returns false, just as
    // try_pop does at once.
    EXPECT_FALSE(q.wait_and_pop_for(v, 1ms));
}

TEST(ThreadPoolQueues, MasterQueueWaiterIsSignalledByPush) {
    ThreadSafeQueue<int> q;
    // The inner limit of 30 s is longer than the 10 s allowed below, so a push that fails to wake
    // the waiter fails the test before the wait can end by itself. A timeout gives -1, which
    // cannot be mistaken for 42.
    auto waiter = std::async(std::launch::async, [&q] {
        int v = 0;
        return q.wait_and_pop_for(v, 30s) ? v : -1;
    });
    // Gives the other thread time to block first. If it starts later than this, it finds the value
    // already queued and the result is the same, only without a wake-up.
    std::this_thread::sleep_for(10ms);
    int v = 42;
    q.push(v);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 42);
}

// ---------------------------------------------------------------- life cycle

class ThreadPoolWorkerCount : public ::testing::TestWithParam<size_t> {};

// The parameter is the number of workers. The counters are checked first, then a barrier of n
// tasks shows that n separate threads really run.
TEST_P(ThreadPoolWorkerCount, InitMakesThatManyWorkers) {
    const size_t n = GetParam();
    GlobalPoolScope scope(n);
    ASSERT_NE(global_steal_thread_pool, nullptr);
    EXPECT_EQ(global_steal_thread_pool->worker_num(), n);
    EXPECT_EQ(global_steal_thread_pool->m_worker_num, n);
    EXPECT_EQ(global_steal_thread_pool->m_queues.size(), n);
    EXPECT_FALSE(global_steal_thread_pool->done());

    // Every worker takes part: n tasks that wait for each other all run at once.
    std::atomic<size_t> arrived{0};
    // Each task spins until all n have arrived, so a worker inside one cannot take a second. With
    // n = 4 and only three working threads the count would stop at 3 and the waits below would
    // fail. Each task returns its thread id, so n tasks must give n different ids.
    std::vector<std::future<std::thread::id>> futures;
    for (size_t i = 0; i < n; ++i) {
        futures.push_back(global_steal_thread_pool->submit([&arrived, n] {
            ++arrived;
            while (arrived.load() < n) std::this_thread::yield();
            return std::this_thread::get_id();
        }));
    }
    std::set<std::thread::id> ids;
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        ids.insert(f.get());
    }
    EXPECT_EQ(ids.size(), n);
    // The submitting thread is not among them: neither submitting nor waiting on the futures ran a
    // task here.
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// With a count of 1 the barrier opens for its first task; the larger counts need real concurrency.
INSTANTIATE_TEST_SUITE_P(Counts, ThreadPoolWorkerCount, ::testing::Values(1, 2, 4, 8));

TEST(ThreadPoolLifeCycle, ZeroWorkersMeansHardwareThreads) {
    GlobalPoolScope scope(0);
    // The standard allows 0 here when the number cannot be determined. The pool must then still
    // have one worker, or its tasks would never run.
    const size_t hw = std::thread::hardware_concurrency();
    EXPECT_EQ(global_steal_thread_pool->worker_num(), hw == 0 ? 1u : hw);
}

TEST(ThreadPoolLifeCycle, ReleaseLeavesNoPool) {
    // Holds only if the tests that ran earlier in this process have released their global pool.
    EXPECT_EQ(global_steal_thread_pool, nullptr);
    init_global_steal_thread_pool(2);
    ASSERT_NE(global_steal_thread_pool, nullptr);
    release_global_steal_thread_pool();
    EXPECT_EQ(global_steal_thread_pool, nullptr);
    release_global_steal_thread_pool();  // a second release does nothing
    EXPECT_EQ(global_steal_thread_pool, nullptr);
}

TEST(ThreadPoolLifeCycle, InitReplacesAnExistingPool) {
    GlobalPoolScope scope(1);
    // Called while a pool of one worker exists. The count of 3 shows that the old pool was
    // replaced and not kept, and the submission shows that the new one runs tasks.
    init_global_steal_thread_pool(3);
    ASSERT_NE(global_steal_thread_pool, nullptr);
    EXPECT_EQ(global_steal_thread_pool->worker_num(), 3u);
    EXPECT_EQ(global_steal_thread_pool->submit([] { return 5; }).get(), 5);
}

TEST(ThreadPoolLifeCycle, StopIsIdempotentAndMarksDone) {
    GlobalStealThreadPool pool(2);
    // Waiting for a result first makes sure that stop meets a pool that has already worked.
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
    pool.stop();
    EXPECT_TRUE(pool.done());
    EXPECT_TRUE(pool.m_done.load());
    // A second stop must return quietly. The destructor at the end of the test then also meets a
    // pool that is already stopped.
    pool.stop();
    EXPECT_TRUE(pool.done());
}

TEST(ThreadPoolLifeCycle, StopFromItsOwnWorkerIsRefused) {
    GlobalStealThreadPool pool(1);
    // A worker that stopped its own pool would have to join itself. stop throws instead, and the
    // exception travels through the task into the future.
    auto f = pool.submit([&pool] { pool.stop(); });
    EXPECT_THROW(f.get(), std::logic_error);
    // The refusal comes before the pool is marked as done, so a failed stop leaves it running.
    EXPECT_FALSE(pool.done());
}

// ---------------------------------------------------------------- submission

TEST(ThreadPoolSubmit, ReturnsTheResultAndRunsOnAWorker) {
    GlobalStealThreadPool pool(2);
    auto f = pool.submit([] { return std::this_thread::get_id(); });
    // Different ids rule out that submit ran the task inline on the caller.
    EXPECT_NE(f.get(), std::this_thread::get_id());
    auto s = pool.submit([] { return std::string("text"); });
    EXPECT_EQ(s.get(), "text");
    int value = 0;
    // get() on a void future still waits, and it orders the task's write before the read below, so
    // a plain int is enough.
    pool.submit([&value] { value = 7; }).get();
    EXPECT_EQ(value, 7);
}

TEST(ThreadPoolSubmit, MoveOnlyTasks) {
    GlobalStealThreadPool pool(1);
    auto p = std::make_unique<int>(9);
    // The captured unique_ptr makes the lambda move-only, so this compiles only if no step between
    // submit and the worker copies the task.
    auto f = pool.submit([p = std::move(p)] { return *p; });
    EXPECT_EQ(f.get(), 9);
}

TEST(ThreadPoolSubmit, ExceptionReachesTheFutureAndTheWorkerGoesOn) {
    // With a single worker, the second task must run on the very thread on which the first one
    // threw.
    GlobalStealThreadPool pool(1);
    auto bad = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    std::exception_ptr caught;
    try {
        bad.get();
        ADD_FAILURE() << "expected the task's exception";
    } catch (...) {
        caught = std::current_exception();
    }
    // The next task runs once the worker has let go of the failed one. (The
    // exception is examined only then: libstdc++ counts the references of an
    // exception object in code ThreadSanitizer does not see, so reading it
    // while the worker may still drop the last task reference is reported as
    // a race although it is none.)
    EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);
    // Rethrowing a null exception_ptr is undefined, so the test stops here if get() did not throw.
    ASSERT_TRUE(caught);
    try {
        std::rethrow_exception(caught);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
}

// Every task has its own counter, so a lost task would show as 0 and one run twice as 2. The
// counter of task i from thread t is t * 500 + i, for example 1007 for t = 2 and i = 7.
TEST(ThreadPoolSubmit, ManyTasksFromManyThreadsAllRunOnce) {
    GlobalStealThreadPool pool(4);
    static constexpr int kThreads = 6;
    static constexpr int kTasks = 500;
    std::vector<std::atomic<int>> runs(kThreads * kTasks);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the pool and
        // the counters outlive the joins below.
        submitters.emplace_back([&, t] {
            std::vector<std::future<void>> fs;
            for (int i = 0; i < kTasks; ++i) {
                fs.push_back(pool.submit([&runs, t, i] { ++runs[t * kTasks + i]; }));
            }
            // Each submitter waits for its own tasks, so once all submitters are joined, all 3000
            // counters are final.
            for (auto& f : fs) f.get();
        });
    }
    for (auto& s : submitters) s.join();
    for (auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(ThreadPoolSubmit, StoppedPoolRefusesWithTheMessage) {
    GlobalStealThreadPool pool(2);
    pool.stop();
    try {
        // The refusal is thrown by submit itself and not stored in a future, so the caller sees it
        // at once.
        pool.submit([] { return 1; });
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "You can't submit a task to the stopped GlobalStealThreadPool!!");
    }
    // The exported constant is compared with the same literal, so that the constant and the thrown
    // text cannot drift apart.
    EXPECT_STREQ(STOPPED_POOL_MESSAGE,
                 "You can't submit a task to the stopped GlobalStealThreadPool!!");
}

// The pool itself keeps running here. Only the submitting thread carries a stop request, and that
// alone makes submit throw; when the scope ends, the same thread can submit again.
TEST(ThreadPoolSubmit, StopRequestOfTheCallingThreadRefuses) {
    GlobalStealThreadPool pool(1);
    {
        StopRequestScope stop;
        EXPECT_TRUE(GlobalStealThreadPool::thread_need_stop().isSet());
        EXPECT_THROW(pool.submit([] {}), std::logic_error);
    }
    EXPECT_NO_THROW(pool.submit([] {}).get());
}

TEST(ThreadPoolSubmit, WorkerPushesToTheFrontOfItsOwnQueue) {
    Gate gate;  // outlives the pool, whose workers wait at it
    GlobalStealThreadPool pool(1);
    // Holds the only worker at the gate, so that the outer task stays in the master queue until it
    // has been counted below.
    auto blocked = blockWorkers(pool, 1, gate);
    std::vector<int> order;  // written by the one worker only
    // The body runs on the pool's only worker. It checks the thread's own view of its pool and
    // queue, then submits three tasks that must land in its own queue and not in the master queue.
    auto outer = pool.submit([&] {
        WorkStealQueue* own = GlobalStealThreadPool::local_work_queue();
        EXPECT_NE(own, nullptr);
        EXPECT_EQ(GlobalStealThreadPool::local_pool(), &pool);
        EXPECT_EQ(GlobalStealThreadPool::thread_id(), std::this_thread::get_id());
        EXPECT_TRUE(pool.is_own_worker());
        const size_t master_before = pool.m_master_work_queue.size();
        std::vector<std::future<void>> fs;
        // Each submission goes to the front, so after 0, 1, 2 the front holds 2. That gives the
        // order {2, 1, 0} checked at the end.
        for (int i = 0; i < 3; ++i) fs.push_back(pool.submit([&order, i] { order.push_back(i); }));
        EXPECT_EQ(own->size(), 3u);
        EXPECT_EQ(pool.m_master_work_queue.size(), master_before);
        // Run them here, newest first.
        while (pool.run_available_task_once()) {}
        // The loop above has emptied the queue, so these return immediately. Waiting here for a
        // task that had not run would never end, since this is the only worker.
        for (auto& f : fs) f.get();
    });
    EXPECT_EQ(pool.m_master_work_queue.size(), 1u);  // from this thread: the master queue
    gate.open();
    outer.get();
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST(ThreadPoolSubmit, ThreadLocalsAreEmptyOffThePool) {
    EXPECT_EQ(GlobalStealThreadPool::local_work_queue(), nullptr);
    EXPECT_EQ(GlobalStealThreadPool::local_pool(), nullptr);
    EXPECT_EQ(GlobalStealThreadPool::thread_id(), std::thread::id());
    // Creating a pool does not turn the creating thread into one of its workers, so its
    // thread-local values stay empty.
    GlobalStealThreadPool pool(1);
    EXPECT_FALSE(pool.is_own_worker());
    EXPECT_EQ(GlobalStealThreadPool::local_work_queue(), nullptr);
}

// ---------------------------------------------------------------- scheduling

TEST(ThreadPoolScheduling, RunAvailableTaskOnceRunsAQueuedTaskHere) {
    Gate gate;  // outlives the pool, whose workers wait at it
    GlobalStealThreadPool pool(1);
    auto blocked = blockWorkers(pool, 1, gate);
    // The worker has already taken its blocking task and nothing else is queued, so there is
    // nothing to run.
    EXPECT_FALSE(pool.run_available_task_once());
    auto f = pool.submit([] { return std::this_thread::get_id(); });
    // The worker is held at the gate, so only this call can run the task. It does so before
    // returning, which is why a wait of 0 s is enough.
    EXPECT_TRUE(pool.run_available_task_once());
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::this_thread::get_id());
    EXPECT_FALSE(pool.run_available_task_once());
}

TEST(ThreadPoolScheduling, MasterQueueRunsInSubmissionOrder) {
    Gate gate;  // outlives the pool, whose workers wait at it
    // One worker makes the order of execution observable; with two, tasks started in order could
    // still record themselves out of order.
    GlobalStealThreadPool pool(1);
    auto blocked = blockWorkers(pool, 1, gate);
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::future<void>> fs;
    for (int i = 0; i < 5; ++i) {
        fs.push_back(pool.submit([&, i] {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(i);
        }));
    }
    // Opened only after all five tasks are queued, so the worker finds the whole sequence waiting.
    gate.open();
    for (auto& f : fs) f.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPoolScheduling, IdleWorkerStealsFromABusyWorker) {
    GlobalStealThreadPool pool(2);
    runOrAbort([&pool] {
        // One worker pushes a task to its own queue and then waits for it
        // without helping: only the other worker, stealing, can run it.
        auto outer = pool.submit([&pool] {
            const auto me = std::this_thread::get_id();
            // Submitted from a worker, so it goes to that worker's own queue, out of reach of
            // anyone who does not steal.
            auto inner = pool.submit([] { return std::this_thread::get_id(); });
            // A plain wait runs no other tasks, so this worker stays occupied while its task is
            // pending.
            EXPECT_EQ(inner.wait_for(30s), std::future_status::ready);
            EXPECT_NE(inner.get(), me);
        });
        outer.get();
    });
}

TEST(ThreadPoolScheduling, WakeUpLetsIdleWorkersTakeUnsignalledTasks) {
    GlobalStealThreadPool pool(2);
    runOrAbort([&pool] {
        auto outer = pool.submit([&pool] {
            // Pushed to the own queue without any signal, as the inline
            // submission does; wake_up lets the idle worker steal it.
            std::packaged_task<std::thread::id()> task([] { return std::this_thread::get_id(); });
            auto inner = task.get_future();
            FuncWrapper w(std::move(task));
            // Goes round submit on purpose. This worker blocks right after and does not drain its
            // queue, so the task can finish only on the other worker.
            EXPECT_TRUE(GlobalStealThreadPool::local_work_queue()->push_front(w));
            pool.wake_up();
            EXPECT_EQ(inner.wait_for(30s), std::future_status::ready);
            EXPECT_NE(inner.get(), std::this_thread::get_id());
        });
        outer.get();
    });
}

// ---------------------------------------------------------------- stopping

TEST(ThreadPoolStop, QueuedTasksAreDestroyedAndTheirWaitersReturn) {
    Gate gate;  // outlives the pool, whose workers wait at it
    auto pool = std::make_unique<GlobalStealThreadPool>(1);
    // Occupies the only worker, so the five tasks below stay queued until stop removes them.
    auto blocked = blockWorkers(*pool, 1, gate);
    std::atomic<int> ran{0};
    std::vector<std::future<int>> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(pool->submit([&ran, i] {
            ++ran;
            return i;
        }));
    }
    // A thread that waits on a queued task's future.
    auto waiter = std::async(std::launch::async, [&queued] {
        try {
            // wait() does not throw for a broken promise; it returns because the future has become
            // ready. The waiter uses queued[4], which is why the loop further down checks only the
            // first four.
            queued[4].wait();
            return true;
        } catch (...) {
            return false;
        }
    });

    runOrAbort([&] {
        // stop waits for the worker, which is still held at the gate, so it has to run on another
        // thread while this one opens the gate.
        auto stopper = std::async(std::launch::async, [&pool] { pool->stop(); });
        while (!pool->done()) std::this_thread::sleep_for(1ms);
        while (!pool->m_master_work_queue.empty()) std::this_thread::sleep_for(1ms);
        // Opened only after the master queue has been seen empty. Any earlier, the worker might
        // have picked up a queued task, and the count of runs would prove nothing.
        gate.open();  // the blocked task finishes; the worker then ends
        stopper.get();
    });

    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    for (int i = 0; i < 4; ++i) expectBrokenPromise(queued[i]);
    EXPECT_EQ(ran.load(), 0);
    blocked[0].get();  // the running task was not cut short
    // After stop, submitting throws; the object still exists and can be asked.
    EXPECT_THROW(pool->submit([] { return 0; }), std::logic_error);
    pool.reset();
}

TEST(ThreadPoolStop, WorkersGetTheirStopRequest) {
    Gate gate;  // outlives the pool, whose workers wait at it
    GlobalStealThreadPool pool(1);
    std::atomic<bool> arrived{false};
    // The task reads its own thread's request twice, before and after the gate, and returns the
    // second reading. The main thread waits for arrived, so the first reading comes before the
    // stop.
    auto seen = pool.submit([&] {
        EXPECT_FALSE(GlobalStealThreadPool::thread_need_stop().isSet());
        arrived = true;
        gate.wait();
        return GlobalStealThreadPool::thread_need_stop().isSet();
    });
    while (!arrived) std::this_thread::sleep_for(1ms);
    runOrAbort([&] {
        auto stopper = std::async(std::launch::async, [&pool] { pool.stop(); });
        while (!pool.done()) std::this_thread::sleep_for(1ms);
        // The gate opens only once done() is true, so the second reading falls after the stop has
        // begun.
        gate.open();
        stopper.get();
    });
    EXPECT_TRUE(seen.get());
    EXPECT_FALSE(GlobalStealThreadPool::thread_need_stop().isSet());  // not this thread's
}

TEST(ThreadPoolStop, DestructorStopsAPoolWithQueuedTasks) {
    // The futures and the gate are declared outside the lambda so that they outlive the pool: the
    // worker waits at the gate, and the futures are checked after the pool is gone.
    std::vector<std::future<int>> queued;
    Gate gate;
    runOrAbort([&] {
        auto pool = std::make_unique<GlobalStealThreadPool>(1);
        auto blocked = blockWorkers(*pool, 1, gate);
        for (int i = 0; i < 3; ++i) queued.push_back(pool->submit([i] { return i; }));
        // unique_ptr::reset clears its pointer before it deletes the object, so the opener cannot
        // go through pool. The raw pointer stays valid because the destructor waits for the
        // worker, which the opener releases only after its last use of raw.
        GlobalStealThreadPool* raw = pool.get();  // alive until the workers are joined
        auto opener = std::async(std::launch::async, [raw, &gate] {
            while (!raw->done()) std::this_thread::sleep_for(1ms);
            gate.open();
        });
        // Blocks in the pool's destructor until the opener has seen done() and let the worker go.
        pool.reset();
        opener.get();
    });
    for (auto& f : queued) expectBrokenPromise(f);
}
