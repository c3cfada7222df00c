// Tests of the parallel-for templates over the global thread pool.

#include "quanvex/tests/pool_testing.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace qvx;
using namespace std::chrono_literals;

namespace {

// Records the order in which indexes run (used where only one thread runs them).
struct OrderLog {
    std::mutex mutex;
    std::vector<size_t> order;
    void add(size_t i) {
        // The lock keeps an unexpected second thread from corrupting the vector, so a wrong
        // schedule shows up as a wrong order. The tests read the order field without the lock,
        // which is valid only once the logged work has been waited for.
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
    }
};

// Compared with EXPECT_STREQ, so the text has to match the thrown message to the last character,
// both exclamation marks included.
const char* const kStopped = "You can't submit a task to the stopped GlobalStealThreadPool!!";

}  // namespace

// ---------------------------------------------------------------- splitting

struct SplitCase {
    // The range is half-open, and an end at or below the start stands for no items. The third
    // field is the w of the split rule, and one processor gives a single undivided range.
    size_t start, end, cpu;
    std::vector<range_t> expected;
};

class ParallelForSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ParallelForSplit, Ranges) {
    const auto& c = GetParam();
    EXPECT_EQ(splitIndexRanges(c.start, c.end, c.cpu), c.expected);
}

// For 10..21 on 4 processors, n = 11 = 2*4 + 3: four chunks of 2 reach 18, then 18, 19 and 20
// stand alone. For 0..7 on 3, n = 7 = 2*3 + 1 gives three chunks of 2 and the single range (6, 7).
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelForSplit,
    ::testing::Values(
        // n = k*w + r: w chunks of k, then r single indexes
        SplitCase{0, 10, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}, {9, 10}}},
        SplitCase{
            10, 21, 4, {{10, 12}, {12, 14}, {14, 16}, {16, 18}, {18, 19}, {19, 20}, {20, 21}}},
        SplitCase{0, 8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        SplitCase{0, 7, 3, {{0, 2}, {2, 4}, {4, 6}, {6, 7}}},
        SplitCase{0, 4, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        // n < w: one range per index
        SplitCase{0, 3, 8, {{0, 1}, {1, 2}, {2, 3}}}, SplitCase{5, 7, 4, {{5, 6}, {6, 7}}},
        SplitCase{0, 1, 4, {{0, 1}}},
        // one processor: the whole range
        SplitCase{0, 10, 1, {{0, 10}}}, SplitCase{3, 4, 1, {{3, 4}}},
        // no items
        SplitCase{0, 0, 4, {}}, SplitCase{5, 5, 1, {}}, SplitCase{7, 3, 2, {}}));

TEST(ParallelForSplit, ZeroProcessorsMeansHardwareThreads) {
    // The standard library may return 0 here when the count can't be determined. That case is
    // tested together with a single hardware thread, and both expect the whole range in one piece.
    const size_t hw = std::thread::hardware_concurrency();
    const size_t n = 1000;
    auto got = splitIndexRanges(0, n, 0);
    if (hw <= 1) {
        EXPECT_EQ(got, (std::vector<range_t>{{0, n}}));
    } else {
        EXPECT_EQ(got, splitIndexRanges(0, n, hw));
    }
}

TEST(ParallelForSplit, CoversEveryIndexOnceInOrder) {
    for (size_t cpu : {1, 2, 3, 4, 7, 8, 16, 64}) {
        // Lengths sit on and around multiples of the processor counts, where the leftover changes
        // most. Length 15 on 8 processors gives 8 chunks of one index and 7 leftovers, which is 15
        // ranges and exactly the upper bound checked below.
        for (size_t len : {1, 2, 5, 15, 16, 17, 63, 64, 65, 1000}) {
            auto ranges = splitIndexRanges(100, 100 + len, cpu);
            // Holds the index at which the following range must begin. Since each range starts
            // there and is not empty, ending at 100 + len proves that no index is skipped,
            // repeated or out of order.
            size_t next = 100;
            for (const auto& r : ranges) {
                ASSERT_EQ(r.first, next) << "cpu " << cpu << " len " << len;
                ASSERT_LT(r.first, r.second);
                next = r.second;
            }
            EXPECT_EQ(next, 100 + len);
            // at most w chunks plus w - 1 leftovers
            EXPECT_LE(ranges.size(), cpu == 1 ? 1 : 2 * cpu - 1);
        }
    }
}

// ---------------------------------------------------------------- without a pool

TEST(ParallelForNoPool, EmptyRangeTouchesNothing) {
    // A pool left behind by an earlier test would let the calls below succeed for another reason,
    // so the precondition is asserted first. The other no-pool tests start the same way.
    ASSERT_EQ(global_steal_thread_pool, nullptr);
    int calls = 0;
    auto f = [&calls](size_t i) {
        ++calls;
        return i;
    };
    // None of these four calls may raise the missing-pool assertion, so an empty range has to be
    // recognised before the pool is looked up. A reversed range such as (5, 2) counts as empty;
    // computing 2 - 5 in size_t would instead give a huge length.
    EXPECT_TRUE(global_parallel_for_index(0, 0, f).empty());
    EXPECT_TRUE(global_parallel_for_index(5, 2, f).empty());
    global_parallel_for_index_void(3, 3, f);
    global_parallel_for_index_void_single(4, 1, f);
    EXPECT_EQ(calls, 0);
}

TEST(ParallelForNoPool, OneIndexRunsInlineOnTheCallingThread) {
    ASSERT_EQ(global_steal_thread_pool, nullptr);
    // Filled without a lock, which works only because a one-index call is expected to run on this
    // thread. The two calls add one entry each.
    std::vector<std::thread::id> where;
    auto r = global_parallel_for_index(7, 8, [&where](size_t i) {
        where.push_back(std::this_thread::get_id());
        return i * 10;
    });
    EXPECT_EQ(r, (std::vector<size_t>{70}));
    global_parallel_for_index_void(3, 4, [&where](size_t i) {
        EXPECT_EQ(i, 3u);
        where.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(where.size(), 2u);
    EXPECT_EQ(where[0], std::this_thread::get_id());
    EXPECT_EQ(where[1], std::this_thread::get_id());
}

struct NoPoolCase {
    // The qualified function name as it must appear between square brackets in the assertion
    // message.
    const char* name;
    std::function<void()> call;
};

class ParallelForNoPoolAssert : public ::testing::TestWithParam<NoPoolCase> {};

TEST_P(ParallelForNoPoolAssert, ThrowsTheAssertion) {
    ASSERT_EQ(global_steal_thread_pool, nullptr);
    const auto& c = GetParam();
    try {
        c.call();
        FAIL() << "expected qvx::exception";
    } catch (const qvx::exception& e) {
        const std::string what = e.what();
        // rfind with position 0 can only match at the start of the text, so this is a prefix test.
        // The prefix is compared literally, the name tg included.
        EXPECT_EQ(what.rfind("QVX_ASSERT(tg) [", 0), 0u) << what;
        // The closing bracket matters: qvx::global_parallel_for_index is itself the beginning of
        // the other two names, and without the bracket a message from the wrong function would
        // pass.
        EXPECT_NE(what.find(std::string("[") + c.name + "]"), std::string::npos) << what;
        EXPECT_NE(what.find("quanvex/utilities/thread/algorithm.h:"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, ParallelForNoPoolAssert,
    ::testing::Values(
        NoPoolCase{"qvx::global_parallel_for_index",
                   [] { global_parallel_for_index(0, 2, [](size_t i) { return i; }); }},
        NoPoolCase{"qvx::global_parallel_for_index_void",
                   [] { global_parallel_for_index_void(0, 2, [](size_t) {}); }},
        NoPoolCase{"qvx::global_parallel_for_index_void_single",
                   [] { global_parallel_for_index_void_single(0, 2, [](size_t) {}); }},
        // one index still needs the pool here: it is submitted, not run inline
        NoPoolCase{"qvx::global_parallel_for_index_void_single",
                   [] { global_parallel_for_index_void_single(4, 5, [](size_t) {}); }}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ParallelForNoPool, AssertionComesBeforeAnyCall) {
    int calls = 0;
    EXPECT_THROW(global_parallel_for_index_void(0, 5, [&calls](size_t) { ++calls; }),
                 qvx::exception);
    // Zero calls shows that no index was run inline before the missing pool was noticed.
    EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------- results

struct ResultCase {
    size_t workers, start, end;
};

class ParallelForResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ParallelForResults, EveryIndexOnceAndResultsInIndexOrder) {
    const auto& c = GetParam();
    GlobalPoolScope scope(c.workers);
    const size_t n = c.end - c.start;
    // Atomics can be neither copied nor moved, so the vector gets its full size at construction
    // and is not grown. One counter per index tells a skipped index (0) from a repeated one (2),
    // which a single total could not do.
    std::vector<std::atomic<int>> runs(n);
    auto r = global_parallel_for_index(c.start, c.end, [&](size_t i) {
        // Subtracting the start maps indexes to slots: with 100..1100, index 100 uses slot 0 and
        // index 1099 uses slot 999.
        ++runs[i - c.start];
        return std::to_string(i * 3);
    });
    ASSERT_EQ(r.size(), n);
    for (size_t k = 0; k < n; ++k) {
        // Results are placed by index and not by the order in which tasks finish. For 7..20, r[0]
        // must be "21" and r[12] must be "57".
        EXPECT_EQ(r[k], std::to_string((c.start + k) * 3));
        EXPECT_EQ(runs[k].load(), 1) << "index " << c.start + k;
    }
}

TEST_P(ParallelForResults, VoidRunsEveryIndexOnce) {
    const auto& c = GetParam();
    GlobalPoolScope scope(c.workers);
    const size_t n = c.end - c.start;
    std::vector<std::atomic<int>> runs(n);
    global_parallel_for_index_void(c.start, c.end, [&](size_t i) { ++runs[i - c.start]; });
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(runs[k].load(), 1) << "index " << c.start + k;
}

TEST_P(ParallelForResults, SingleRunsEveryIndexOnce) {
    const auto& c = GetParam();
    GlobalPoolScope scope(c.workers);
    const size_t n = c.end - c.start;
    std::vector<std::atomic<int>> runs(n);
    global_parallel_for_index_void_single(c.start, c.end, [&](size_t i) { ++runs[i - c.start]; });
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(runs[k].load(), 1) << "index " << c.start + k;
}

// The cases cover fewer indexes than workers (8 workers, 3 indexes), as many (4 and 4), a single
// index, one worker, and uneven splits such as 7..20 on 4, where 13 = 3*4 + 1.
INSTANTIATE_TEST_SUITE_P(Cases, ParallelForResults,
                         ::testing::Values(ResultCase{4, 0, 10}, ResultCase{1, 0, 10},
                                           ResultCase{2, 5, 6}, ResultCase{2, 0, 2},
                                           ResultCase{8, 0, 3}, ResultCase{3, 100, 1100},
                                           ResultCase{4, 0, 4}, ResultCase{4, 7, 20}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite, so the three numbers are joined with
                             // underscores, as in W4_0_10.
                             return "W" + std::to_string(c.workers) + "_" +
                                    std::to_string(c.start) + "_" + std::to_string(c.end);
                         });

TEST(ParallelForResults, BoolResults) {
    GlobalPoolScope scope(3);
    // bool is the awkward result type: std::vector<bool> packs its elements into bits, so threads
    // writing neighbouring elements of one would race. Nine indexes on three workers give ranges
    // whose edges fall inside one such packed word.
    auto r = global_parallel_for_index(0, 9, [](size_t i) { return i % 2 == 0; });
    ASSERT_EQ(r.size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(r[i], i % 2 == 0);
}

TEST(ParallelForResults, FunctionObjectIsCopiedIntoTasks) {
    GlobalPoolScope scope(4);
    // A function object that is only callable as an lvalue and carries state.
    struct Scale {
        size_t factor;
        // Not const, so it can't be called through a const copy or reference. Making the
        // template's or a task's stored copy const would stop this test from compiling.
        size_t operator()(size_t i) { return i * factor; }
    };
    Scale s{5};
    auto r = global_parallel_for_index(0, 20, s);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(r[i], i * 5);
    auto r2 = global_parallel_for_index(0, 20, Scale{2});
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(r2[i], i * 2);
}

TEST(ParallelForResults, ChunkCountArgumentChangesOnlyTheSplit) {
    GlobalPoolScope scope(2);
    // The last value asks for more chunks than there are indexes. Whatever the split, the results
    // must be 1 to 30 in order.
    for (size_t chunks : {1, 3, 7, 50}) {
        auto r = global_parallel_for_index(
            0, 30, [](size_t i) { return i + 1; }, chunks);
        std::vector<size_t> expected(30);
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(r, expected) << chunks;
    }
}

// ---------------------------------------------------------------- chunking seen from a worker

// On a worker whose neighbours are blocked, a call pushes its tasks to the
// front of its own queue and then runs them itself, newest first, each task
// over its range in ascending order. The order in which the indexes run thus
// shows how the range was cut into tasks.
TEST(ParallelForChunks, TasksAsSeenFromABlockedPool) {
    struct Case {
        size_t workers, start, end;
        std::vector<size_t> order;
    };
    // Each expected order is the range list read backwards, with the indexes inside a range read
    // forwards. With 2 workers and 0..5, range (4,5) is pushed last and runs first, giving 4; then
    // (2,4) gives 2, 3 and (0,2) gives 0, 1.
    const std::vector<Case> cases = {
        // 8 workers, 3 indexes: 3 tasks of one index
        {8, 0, 3, {2, 1, 0}},
        // 2 workers, (0, 5): (0,2) (2,4) (4,5)
        {2, 0, 5, {4, 2, 3, 0, 1}},
        // 4 workers, (0, 10): (0,2) (2,4) (4,6) (6,8) (8,9) (9,10)
        {4, 0, 10, {9, 8, 6, 7, 4, 5, 2, 3, 0, 1}},
        // 1 worker: one task
        {1, 0, 5, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        Gate gate;  // outlives the pool, whose workers wait at it
        GlobalPoolScope scope(c.workers);
        // Holding all but one worker leaves exactly one thread to run the outer task and its
        // nested ones. If a second were free it could steal tasks and the order would no longer be
        // fixed. With one worker, none is held.
        auto blocked = blockWorkers(*global_steal_thread_pool, c.workers - 1, gate);
        OrderLog log;
        runOrAbort([&] {
            // The call is made from inside a submitted task because the expected order depends on
            // a worker's own queue.
            auto outer = global_steal_thread_pool->submit([&] {
                global_parallel_for_index_void(c.start, c.end, [&log](size_t i) { log.add(i); });
            });
            // Waiting on the future makes the log complete and visible to this thread before it is
            // compared, and passes on an exception thrown by the task.
            outer.get();
        });
        EXPECT_EQ(log.order, c.order) << c.workers << " workers, " << c.start << ".." << c.end;
    }
}

TEST(ParallelForChunks, SingleMakesOneTaskPerIndex) {
    Gate gate;  // outlives the pool, whose workers wait at it
    GlobalPoolScope scope(2);
    auto blocked = blockWorkers(*global_steal_thread_pool, 1, gate);
    OrderLog log;
    runOrAbort([&] {
        global_steal_thread_pool
            ->submit([&] {
                global_parallel_for_index_void_single(0, 4, [&log](size_t i) { log.add(i); });
            })
            .get();
    });
    // Tells single-index tasks from ranges: cutting 0..4 for 2 workers into (0,2) and (2,4) would
    // log 2, 3, 0, 1 instead.
    EXPECT_EQ(log.order, (std::vector<size_t>{3, 2, 1, 0}));
}

TEST(ParallelForChunks, SingleWithOneIndexSubmitsATask) {
    GlobalPoolScope scope(2);
    std::atomic<int> calls{0};
    global_parallel_for_index_void_single(5, 6, [&calls](size_t i) {
        EXPECT_EQ(i, 5u);
        ++calls;
    });
    EXPECT_EQ(calls.load(), 1);

    // A submission is refused while the calling thread's stop request is set;
    // the inline one-index run of the other templates needs no submission.
    GlobalStealThreadPool::thread_need_stop().set();
    // A plain int is enough, since the two calls that succeed run on this thread and the refused
    // one runs nothing.
    int inline_calls = 0;
    EXPECT_NO_THROW(global_parallel_for_index_void(5, 6, [&](size_t) { ++inline_calls; }));
    EXPECT_NO_THROW(global_parallel_for_index(5, 6, [&](size_t i) {
        ++inline_calls;
        return i;
    }));
    try {
        global_parallel_for_index_void_single(5, 6, [&](size_t) { ++inline_calls; });
        // ADD_FAILURE records the failure and goes on, where FAIL would return from the test and
        // leave the stop request set on this thread. The checks above use EXPECT macros, which
        // also carry on to the reset.
        ADD_FAILURE() << "expected the stopped-pool message";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), kStopped);
    }
    // The request belongs to the thread and not to the pool of this test, so leaving it set would
    // make later submissions from the same thread be refused.
    GlobalStealThreadPool::thread_need_stop().reset();
    EXPECT_EQ(inline_calls, 2);
}

TEST(ParallelForChunks, CallerHelpsWhileAllWorkersAreBusy) {
    Gate gate;  // outlives the pool, whose workers wait at it
    GlobalPoolScope scope(2);
    // Both workers are held, so the call below can finish only if the caller runs the queued tasks
    // itself while it waits.
    auto blocked = blockWorkers(*global_steal_thread_pool, 2, gate);
    std::mutex mutex;
    std::set<std::thread::id> where;
    runOrAbort([&] {
        // Taken inside the lambda, so that it names the thread that really makes the call,
        // whichever one runOrAbort uses.
        const auto caller = std::this_thread::get_id();
        auto r = global_parallel_for_index(0, 6, [&](size_t i) {
            std::lock_guard<std::mutex> lock(mutex);
            where.insert(std::this_thread::get_id());
            return i;
        });
        EXPECT_EQ(r, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(where, (std::set<std::thread::id>{caller}));
    });
}

// ---------------------------------------------------------------- failures

struct ThrowCase {
    const char* name;
    // Wraps one of the three templates with a fixed range, so that one test body can drive them
    // all. The suites for exceptions and for a stopped pool share this type but supply different
    // ranges.
    std::function<void(std::function<void(size_t)>)> call;
};

class ParallelForExceptions : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ParallelForExceptions, FirstFailingRangeReachesTheCallerAfterAllTasks) {
    GlobalPoolScope scope(4);
    // Ranges of (0, 10) over 4 workers: (0,2) (2,4) (4,6) (6,8) (8,9) (9,10).
    // Index 7 fails quickly, index 3 fails late, index 9 ends last of all:
    // the caller sees index 3's exception, once index 9 has finished.
    std::atomic<bool> last_done{false};
    std::atomic<int> calls{0};
    auto f = [&](size_t i) {
        ++calls;
        if (i == 7) throw std::runtime_error("index 7");
        if (i == 3) {
            // The delay puts this failure after that of index 7 in time, although its range comes
            // earlier. Without it, the test could not tell the first failure in range order from
            // the first in time.
            std::this_thread::sleep_for(20ms);
            throw std::runtime_error("index 3");
        }
        if (i == 9) {
            std::this_thread::sleep_for(150ms);
            last_done = true;
        }
    };
    try {
        GetParam().call(f);
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        // Reporting the earliest failure in time would give "index 7" here. Rethrowing as soon as
        // the range of index 3 fails would give the right text but leave last_done false, as index
        // 9 needs 150 ms against 20 ms.
        EXPECT_STREQ(e.what(), "index 3");
        EXPECT_TRUE(last_done.load()) << "rethrown before all tasks ended";
    }
    // Only a lower bound, so the test does not settle whether indexes that follow a throw within
    // one range still run.
    EXPECT_GE(calls.load(), 4);
}

INSTANTIATE_TEST_SUITE_P(Functions, ParallelForExceptions,
                         ::testing::Values(ThrowCase{"index",
                                                     [](std::function<void(size_t)> f) {
                                                         // The function under test returns nothing, while
                                                         // this template collects a result per index, so the
                                                         // wrapper returns the index to give it a value.
                                                         global_parallel_for_index(0, 10,
                                                                                   [f](size_t i) {
                                                                                       f(i);
                                                                                       return i;
                                                                                   });
                                                     }},
                                           ThrowCase{"void",
                                                     [](std::function<void(size_t)> f) {
                                                         global_parallel_for_index_void(0, 10, f);
                                                     }},
                                           ThrowCase{"single",
                                                     [](std::function<void(size_t)> f) {
                                                         global_parallel_for_index_void_single(
                                                             0, 10, f);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelForExceptions, OneIndexInlineThrowsDirectly) {
    // No pool is set up: one index runs inline, so the exception arrives with its own type and
    // without passing through a future. The lambda declares an int result because a body that only
    // throws would be deduced as void.
    EXPECT_THROW(
        global_parallel_for_index(0, 1, [](size_t) -> int { throw std::out_of_range("x"); }),
        std::out_of_range);
}

class ParallelForStopped : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ParallelForStopped, StoppedPoolThrowsTheMessage) {
    GlobalPoolScope scope(2);
    // Stopped but not released, so the calls get past the check for a missing pool and fail at
    // submission with std::logic_error instead of qvx::exception.
    global_steal_thread_pool->stop();
    std::atomic<int> calls{0};
    try {
        GetParam().call([&calls](size_t) { ++calls; });
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), kStopped);
    }
    EXPECT_EQ(calls.load(), 0);
}

// The range needs at least two indexes: with one, the first two templates would run it inline and
// never meet the stopped pool.
INSTANTIATE_TEST_SUITE_P(Functions, ParallelForStopped,
                         ::testing::Values(ThrowCase{"index",
                                                     [](std::function<void(size_t)> f) {
                                                         global_parallel_for_index(0, 5,
                                                                                   [f](size_t i) {
                                                                                       f(i);
                                                                                       return i;
                                                                                   });
                                                     }},
                                           ThrowCase{"void",
                                                     [](std::function<void(size_t)> f) {
                                                         global_parallel_for_index_void(0, 5, f);
                                                     }},
                                           ThrowCase{"single",
                                                     [](std::function<void(size_t)> f) {
                                                         global_parallel_for_index_void_single(0, 5,
                                                                                               f);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- nesting

class ParallelForNested : public ::testing::TestWithParam<size_t> {};

TEST_P(ParallelForNested, CallsFromWorkersDoNotDeadlock) {
    GlobalPoolScope scope(GetParam());
    runOrAbort([] {
        // Each outer task waits for 50 inner results while occupying a worker. With a single
        // worker this finishes only because a waiting thread runs queued tasks itself.
        auto sums = global_parallel_for_index(0, 8, [](size_t outer) {
            auto inner =
                global_parallel_for_index(0, 50, [outer](size_t i) { return outer * 100 + i; });
            return std::accumulate(inner.begin(), inner.end(), size_t(0));
        });
        ASSERT_EQ(sums.size(), 8u);
        // The inner values are outer * 100 + i for i from 0 to 49, and those i add up to 1225. For
        // outer index 2 the sum is 2 * 100 * 50 + 1225 = 11225.
        for (size_t o = 0; o < 8; ++o) EXPECT_EQ(sums[o], o * 100 * 50 + 49 * 50 / 2);
    });
}

TEST_P(ParallelForNested, ThreeLevelsFromASubmittedTask) {
    GlobalPoolScope scope(GetParam());
    std::atomic<size_t> leaves{0};
    runOrAbort([&leaves] {
        // The outermost call itself runs on a worker.
        global_steal_thread_pool
            ->submit([&leaves] {
                global_parallel_for_index_void(0, 4, [&leaves](size_t) {
                    // Mixing the templates makes a wait in one of them run tasks queued by the
                    // other. On one worker, all three levels of waiting can be stacked on the same
                    // thread.
                    global_parallel_for_index_void_single(0, 3, [&leaves](size_t) {
                        global_parallel_for_index_void(0, 5, [&leaves](size_t) { ++leaves; });
                    });
                });
            })
            .get();
    });
    EXPECT_EQ(leaves.load(), 4u * 3u * 5u);
}

TEST_P(ParallelForNested, ManyCallersAtOnce) {
    GlobalPoolScope scope(GetParam());
    runOrAbort([] {
        std::vector<std::thread> callers;
        std::atomic<size_t> total{0};
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&total] {
                for (int round = 0; round < 20; ++round) {
                    global_parallel_for_index_void(0, 16, [&total](size_t) {
                        auto r = global_parallel_for_index(0, 4, [](size_t i) { return i; });
                        total += r.size();
                    });
                }
            });
        }
        // The threads hold a reference to total, so they must be joined before it is read or
        // destroyed. Destroying a thread that is still joinable would also end the program.
        for (auto& c : callers) c.join();
        EXPECT_EQ(total.load(), 4u * 20u * 16u * 4u);
    });
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelForNested, ::testing::Values(1, 2, 4));

TEST(ParallelForNested, DisabledNestingRunsOnTheWorker) {
    GlobalPoolScope scope(2);
    runOrAbort([] {
        global_steal_thread_pool
            ->submit([] {
                const auto me = std::this_thread::get_id();
                // Sized beforehand, so each index writes its own slot. A slot never written keeps
                // the default id, which equals no running thread's id and so fails the comparison
                // below.
                std::vector<std::thread::id> where(10);
                auto r = global_parallel_for_index(
                    0, 10,
                    [&where](size_t i) {
                        where[i] = std::this_thread::get_id();
                        return i;
                    },
                    0, false);
                EXPECT_EQ(r.size(), 10u);
                for (auto id : where) EXPECT_EQ(id, me);
                // Deliberately not atomic: the final 20, ten from each call, relies on both calls
                // running every index on this one worker when nesting is turned off.
                size_t count = 0;
                global_parallel_for_index_void(
                    0, 10, [&count](size_t) { ++count; }, 0, false);
                global_parallel_for_index_void_single(
                    0, 10, [&count](size_t) { ++count; }, 0, false);
                EXPECT_EQ(count, 20u);
            })
            .get();
    });
}

// ---------------------------------------------------------------- waiting and stopping

TEST(ParallelForWait, ReturnsWhenAllFuturesAreReady) {
    GlobalPoolScope scope(1);
    std::vector<std::promise<int>> promises(3);
    std::vector<std::future<int>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    // The futures become ready about 10 ms apart, so a wait that returned after the first or
    // second would be caught by the status checks below.
    std::thread setter([&promises] {
        for (auto& p : promises) {
            std::this_thread::sleep_for(10ms);
            p.set_value(1);
        }
    });
    runOrAbort([&] { waitForFutures(global_steal_thread_pool, futures); });
    for (auto& f : futures) EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    setter.join();
}

TEST(ParallelForWait, ReturnsAtOnceOnAStoppedPool) {
    GlobalPoolScope scope(1);
    global_steal_thread_pool->stop();
    // Its value is never set. The timeout status at the end shows that the wait gave up because of
    // the stop; calling get() on this future would block for good.
    std::promise<void> never;
    std::vector<std::future<void>> futures;
    futures.push_back(never.get_future());
    runOrAbort([&] { waitForFutures(global_steal_thread_pool, futures); });
    EXPECT_EQ(futures[0].wait_for(0s), std::future_status::timeout);
}

TEST(ParallelForWait, AFutureWithoutStateRaisesFutureError) {
    GlobalPoolScope scope(1);
    // A default-constructed future has no shared state. The pool is still running here, so the
    // error can't be mistaken for the early return of a stopped pool.
    std::vector<std::future<void>> futures(1);
    EXPECT_THROW(waitForFutures(global_steal_thread_pool, futures), std::future_error);
}

TEST(ParallelForWait, RunsQueuedTasksWhileWaiting) {
    Gate gate;  // outlives the pool, whose workers wait at it
    GlobalPoolScope scope(1);
    auto blocked = blockWorkers(*global_steal_thread_pool, 1, gate);
    // The future waited for is that of somebody else's task, queued in the
    // master queue while the only worker is held: the wait can end only when
    // the waiting caller runs that task itself.
    std::promise<void> p;
    std::vector<std::future<void>> futures;
    futures.push_back(p.get_future());
    auto other = global_steal_thread_pool->submit([&p] {
        p.set_value();
        return std::this_thread::get_id();
    });
    std::thread::id waiter;
    runOrAbort(
        [&] {
            waiter = std::this_thread::get_id();
            waitForFutures(global_steal_thread_pool, futures);
        },
        10s);
    // The promise is set before the task returns, so its future alone does not prove that the task
    // has ended. When the waiter runs the task itself, the task is complete before the wait can
    // return, and a zero timeout is enough.
    ASSERT_EQ(other.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(other.get(), waiter);
}

TEST(ParallelForWait, StopWithQueuedNestedTasksDoesNotHangTheWaiters) {
    GlobalPoolScope scope(1);
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    std::atomic<bool> first_started{false};
    std::vector<size_t> ran;  // written by the one worker only
    auto outer = pool->submit([&] {
        // Three tasks go to this worker's own queue; the newest runs first and
        // holds the worker until the pool stops. The other two are still
        // queued then, so the stop destroys them.
        global_parallel_for_index_void_single(0, 3, [&](size_t i) {
            // Recorded before the flag is raised, so the stop can't come before the entry. The
            // task then holds the worker until the pool reports done; returning earlier would let
            // the worker take the next queued index.
            ran.push_back(i);
            first_started = true;
            while (!pool->done()) std::this_thread::sleep_for(1ms);
        });
    });
    while (!first_started) std::this_thread::sleep_for(1ms);
    // The pool's own stop: releasing the pool would wait for the nested
    // call, which holds its lease until the pool is done.
    runOrAbort([pool] { pool->stop(); });
    // A bounded wait turns a hang into a test failure, and it comes before get(), which has no
    // time limit.
    ASSERT_EQ(outer.wait_for(10s), std::future_status::ready);
    try {
        outer.get();
        FAIL() << "expected the broken promise of a destroyed task";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
    }
    // Tasks 0, 1 and 2 are pushed in that order and 2 runs first. Tasks 0 and 1 are destroyed
    // unrun, and their broken promise is what the nested call passes on through the outer future.
    EXPECT_EQ(ran, (std::vector<size_t>{2}));
}

TEST(ParallelForWait, SubmissionsRacingWithAStopNeverHang) {
    // Callers keep submitting while the pool stops: every call ends, with its
    // results, the stopped-pool message or a broken promise.
    for (int round = 0; round < 20; ++round) {
        // Set up and released by hand in each round, because a stopped pool can't serve the next
        // one.
        init_global_steal_thread_pool(2);
        GlobalStealThreadPool* pool = global_steal_thread_pool;
        std::atomic<int> outcomes{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([pool, &outcomes] {
                for (int k = 0; k < 50; ++k) {
                    try {
                        std::vector<std::future<std::vector<size_t>>> futures;
                        futures.push_back(submitTask(pool, [] {
                            // a nested call from a worker, which may meet the stop
                            return global_parallel_for_index(0, 8, [](size_t i) { return i; });
                        }));
                        waitForFutures(pool, futures);
                        // The wait may return early on a stopped pool with the future not yet
                        // ready. A task that was neither run nor destroyed would then block here,
                        // and that is the hang this test looks for.
                        futures[0].get();
                    } catch (const std::future_error&) {
                    } catch (const std::logic_error&) {}
                    // Counted outside the try block, so a result, a refusal and a broken promise
                    // all add one. Three callers with 50 calls each make 150.
                    ++outcomes;
                }
            });
        }
        // The delay grows from 0 to 3800 microseconds over the 20 rounds, moving the stop across
        // different stages of the callers' work.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        runOrAbort([pool] { pool->stop(); });
        runOrAbort([&callers] {
            for (auto& c : callers) c.join();
        });
        EXPECT_EQ(outcomes.load(), 150);
        // Released only after the callers are joined, since they use the raw pool pointer and
        // their nested calls go through the global one.
        release_global_steal_thread_pool();
    }
}
