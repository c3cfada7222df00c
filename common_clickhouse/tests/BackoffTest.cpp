// Backoff: the pauses of the waits that ask again, as each user sets them up.
#include "common_clickhouse/Backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qvx {
namespace {

using std::chrono::milliseconds;

// Feeds a Backoff first pauses and caps from a table and compares what next() returns with the
// listed sequence, then checks that wait() sleeps one pause and moves the same sequence on.
struct BackoffCase {
    const char* label;
    milliseconds first;
    milliseconds cap;
    // The length of this list sets how often next() is called; repeating the cap at the end shows
    // that the pause stays there.
    std::vector<long> pauses;  // ms, the first ones in order
};

TEST(Backoff, DoublesEachPauseUpToTheCap) {
    const BackoffCase cases[] = {
        {"mutation wait", milliseconds(1), milliseconds(100), {1, 2, 4, 8, 16, 32, 64, 100, 100}},
        {"read during a swap", milliseconds(2), milliseconds(200), {2, 4, 8, 16, 32, 64, 128, 200}},
        {"lease wait", milliseconds(5), milliseconds(500), {5, 10, 20, 40, 80, 160, 320, 500}},
        {"swap asked again", milliseconds(250), milliseconds(500), {250, 500, 500}},
        {"first beyond the cap", milliseconds(50), milliseconds(20), {20, 20}},
    };
    for (const BackoffCase& c : cases) {
        Backoff pause(c.first, c.cap);
        std::vector<long> got;
        for (size_t i = 0; i < c.pauses.size(); ++i) got.push_back(pause.next().count());
        EXPECT_EQ(got, c.pauses) << c.label;
    }
}

TEST(Backoff, WaitSleepsTheNextPause) {
    Backoff pause(milliseconds(20), milliseconds(40));
    const auto before = std::chrono::steady_clock::now();
    pause.wait();
    // Only a lower bound, since a busy machine may wake the thread later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(20));
    // wait() has used up the 20, so the next pause is its double.
    EXPECT_EQ(pause.next(), milliseconds(40));
}

}  // namespace
}  // namespace qvx
