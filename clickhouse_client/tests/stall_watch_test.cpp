// The notes of a wait whose bytes do not move, by the rule of progress of
// 1 MiB per time-out: links of given shapes looked at every slice of a
// wait, as the socket looks at them, and the times their notes come.
#include "net/stall_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace clickhouse::net {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRule = 1 << 20;

// The bytes a link has taken t seconds into the wait.
using Shape = std::function<double(double)>;

// A link that takes the rule of `limit` so many times over, in spans: the
// first rate until the first end (in seconds of the wait), and so on.
struct Span {
    double until;
    double times;
};
Shape rates(std::chrono::seconds limit, std::vector<Span> spans) {
    const double rule = static_cast<double>(kRule) / static_cast<double>(limit.count());
    return [rule, spans](double t) {
        double taken = 0, from = 0;
        for (const Span& s : spans) {
            taken += s.times * rule * (std::min(t, s.until) - from);
            if (t <= s.until) break;
            from = s.until;
        }
        return taken;
    };
}
Shape even(double times, std::chrono::seconds limit) { return rates(limit, {{1e9, times}}); }

// The seconds of the wait at which notes are due, over `span`, looked at
// every 100 ms.
std::vector<double> notes(const Shape& taken, std::chrono::seconds limit,
                          std::chrono::seconds span = 20s) {
    StallWatch watch;
    const uint64_t before = 5'000'000;  // taken before the wait began
    watch.Restart(before);
    std::vector<double> out;
    for (int slice = 0; slice <= span.count() * 10; ++slice) {
        const double t = slice / 10.0;
        const auto waited =
            std::chrono::duration_cast<StallWatch::Duration>(std::chrono::duration<double>(t));
        const uint64_t acked = before + static_cast<uint64_t>(std::floor(taken(t)));
        if (watch.Due(waited, acked, kRule, limit)) out.push_back(t);
    }
    return out;
}

// A peer that acknowledges in steps of `bytes`, the first at `first` s of
// the wait and each next one `gaps` s after the one before, over and over.
Shape steps(double bytes, double first, std::vector<double> gaps) {
    return [=](double t) {
        double taken = 0;
        size_t i = 0;
        for (double at = first; at <= t + 1e-9; at += gaps[i++ % gaps.size()]) taken += bytes;
        return taken;
    };
}

TEST(StallWatch, ALinkIsToldWhenItTakesLessThanTheRuleOfItsTimeOut) {
    struct Case {
        const char* label;
        std::chrono::seconds limit;
        Shape taken;
        std::vector<double> told;  // at these seconds of the wait
    };
    const Case cases[] = {
        {"1.3 times the rule at 60 s", 60s, even(1.3, 60s), {}},
        {"1.3 times the rule at 20 s", 20s, even(1.3, 20s), {}},
        {"1.05 times the rule at 300 s", 300s, even(1.05, 300s), {}},
        // A busy machine: 1.6 times the rule in the first half of the first
        // 5 s and 0.8 times in the second, 1.2 times over the 5 s.
        {"1.2 times the rule at 60 s, unevenly",
         60s,
         rates(60s, {{2.5, 1.6}, {5, 0.8}, {1e9, 1.3}}),
         {}},
        {"0.7 times the rule at 10 s", 10s, even(0.7, 10s), {5.0, 15.0}},
        {"half the rule at 20 s", 20s, even(0.5, 20s), {5.0, 15.0}},
        // A slow link that moves in small steps, the last right before the
        // note: the step pays for the stillness after it, not for the wait.
        {"half the rule at 20 s, in steps a second apart",
         20s,
         steps(26'000, 0.85, {1.0}),
         {5.0, 15.0}},
        {"a stopped link", 300s, [](double) { return 0.0; }, {5.0, 15.0}},
        // 2 MB in the first 0.3 s, far above the rule of 5 s, and nothing
        // after: the second half of the first 5 s tells it.
        {"a last gulp, then nothing",
         30s,
         [](double t) { return std::min(t, 0.3) / 0.3 * 2e6; },
         {5.0, 15.0}},
        // Too little for the rule in the second half, though more than half
        // of it, and above the rule over the 5 s: told at the next note,
        // which looks at the 10 s after the first.
        {"slowing down to 0.8 times the rule", 60s, rates(60s, {{2.5, 3}, {1e9, 0.8}}), {15.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(notes(c.taken, c.limit), c.told);
    }
}

// Steps of about 95 KB, 4 to 5 s apart: a link of 20 KB/s on the loopback,
// whose peer's window opens in such steps. Between two of them it stands
// still for seconds, which no half of a note's time may call a stop.
TEST(StallWatch, ALinkThatKeepsTheRuleInStepsIsNeverTold) {
    const std::vector<double> gaps = {5.0, 4.0, 4.6, 4.3, 4.8};
    for (const std::chrono::seconds limit : {300s, 60s}) {
        for (const double first : {0.05, 1.0, 2.4, 4.9}) {
            SCOPED_TRACE(::testing::Message()
                         << "limit " << limit.count() << " s, first step at " << first << " s");
            EXPECT_EQ(notes(steps(95'000, first, gaps), limit, 60s), std::vector<double>{});
        }
    }
}

// A link that stops is told: at 5 s when it takes nothing, or stops after
// a flow or a gulp larger than a step; after a step, at the first note
// after the step no longer pays for the time it has stood still at the
// rule's rate (95 KB for 5.4 s at 60 s).
TEST(StallWatch, ALinkThatStopsIsTold) {
    struct Case {
        const char* label;
        std::chrono::seconds limit;
        Shape taken;
        std::vector<double> told;
    };
    const Case cases[] = {
        {"nothing at all, 300 s", 300s, [](double) { return 0.0; }, {5.0, 15.0, 25.0, 35.0}},
        {"nothing at all, 5 s", 5s, [](double) { return 0.0; }, {5.0, 15.0, 25.0, 35.0}},
        {"300 KB at once, then nothing, 300 s",
         300s,
         [](double t) { return t >= 0.2 ? 300'000.0 : 0.0; },
         {5.0, 15.0, 25.0, 35.0}},
        {"a flow of 50 KB/s for 2 s, then nothing, 300 s",
         300s,
         [](double t) { return std::min(t, 2.0) * 50'000; },
         {5.0, 15.0, 25.0, 35.0}},
        {"steps of 95 KB 4 to 5 s apart until 10 s, then nothing, 60 s",
         60s,
         [](double t) { return std::min(steps(95'000, 0.5, {4.5})(t), 3 * 95'000.0); },
         {15.0, 25.0, 35.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(notes(c.taken, c.limit, 40s), c.told);
    }
}

// Progress restarts the watch: the first note comes 5 s after it.
TEST(StallWatch, ARestartLooksAtTheNewWaitOnly) {
    StallWatch watch;
    watch.Restart(0);
    EXPECT_FALSE(watch.Due(3s, 0, kRule, 10s));
    watch.Restart(2'000'000);
    EXPECT_FALSE(watch.Due(4s, 2'000'000, kRule, 10s));
    EXPECT_TRUE(watch.Due(5s, 2'000'000, kRule, 10s));
    EXPECT_FALSE(watch.Due(14s, 2'000'000, kRule, 10s));
    EXPECT_TRUE(watch.Due(15s, 2'000'000, kRule, 10s));
}

}  // namespace
}  // namespace clickhouse::net
