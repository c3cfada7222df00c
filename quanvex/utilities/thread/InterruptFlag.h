// InterruptFlag: a thread's stop request. Every thread owns one (see
// GlobalStealThreadPool::thread_need_stop); the pool sets its workers' flags
// when it stops, and submissions from a thread whose flag is set are refused.
#pragma once

#include <atomic>

namespace qvx {

class InterruptFlag {
public:
    InterruptFlag() = default;
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    void set() noexcept { m_flag.store(true, std::memory_order_release); }
    void reset() noexcept { m_flag.store(false, std::memory_order_release); }
    bool isSet() const noexcept { return m_flag.load(std::memory_order_acquire); }
    explicit operator bool() const noexcept { return isSet(); }

private:
    std::atomic<bool> m_flag{false};
};

}  // namespace qvx
