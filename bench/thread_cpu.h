// The CPU time of the calling thread, for benchmarks that time one thread's
// work on a machine other programs share.
#pragma once

#include <time.h>

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
