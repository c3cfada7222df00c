// The pauses of a wait that asks again: each one twice the one before, never
// longer than a cap.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace qvx {

// The first wait() sleeps `first` (at most `cap`), each one after it twice
// as long as the one before, up to `cap`: (1 ms, 100 ms) sleeps 1, 2, 4, ...
// 64, 100, 100, ... ms. The caller decides how long it waits in all.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
        : m_next(std::min(first, cap)), m_cap(cap) {}

    // Takes the pause that wait() sleeps next, and makes the one after it.
    std::chrono::milliseconds next() {
        const std::chrono::milliseconds pause = m_next;
        m_next = std::min(m_next * 2, m_cap);
        return pause;
    }

    // Sleeps the next pause.
    void wait() { std::this_thread::sleep_for(next()); }

private:
    std::chrono::milliseconds m_next;
    std::chrono::milliseconds m_cap;
};

}  // namespace qvx
