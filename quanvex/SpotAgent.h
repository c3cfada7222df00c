// SpotAgent: the host's receiver of live quotes. This host receives none; the
// agent only reports whether it runs, and tests switch that on and off.
#pragma once

#include "quanvex/exception.h"

#include <atomic>

namespace qvx {

class QVX_API SpotAgent {
public:
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    // The switch for tests: marks the agent running or stopped.
    void setRunning(bool running) { m_running.store(running, std::memory_order_release); }

private:
    std::atomic<bool> m_running{false};
};

// The process-wide agent, stopped until switched on.
QVX_API SpotAgent& getGlobalSpotAgent();

}  // namespace qvx
