// Runs a function on a thread of a given stack size and tells how much of
// that stack it used: the stack is painted before the thread starts, and the
// bytes it left painted are counted after it ends.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace qvx_test {

// f() on a thread of `bytes` of stack; the stack bytes it used (its deepest
// point), or throws when the thread cannot be made. An overflow ends the
// process with SIGSEGV (the guard page below the stack).
inline size_t stackUsedBy(size_t bytes, const std::function<void()>& f) {
    constexpr unsigned char kPaint = 0xA5;
    const size_t page = 4096;
    // A guard page below the stack, so that an overflow faults at once.
    void* map =
        mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("no memory for a thread's stack");
    struct Unmap {
        void* p;
        size_t n;
        ~Unmap() { munmap(p, n); }
    } unmap{map, bytes + page};
    mprotect(map, page, PROT_NONE);
    unsigned char* stack = static_cast<unsigned char*>(map) + page;
    std::memset(stack, kPaint, bytes);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, bytes);
    struct Call {
        const std::function<void()>* f;
        std::string error;
    } call{&f, ""};
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            auto* c = static_cast<Call*>(p);
            try {
                (*c->f)();
            } catch (const std::exception& e) {
                c->error = e.what();
            }
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
    pthread_join(t, nullptr);
    if (!call.error.empty()) throw std::runtime_error(call.error);
    size_t untouched = 0;
    while (untouched < bytes && stack[untouched] == kPaint) ++untouched;
    return bytes - untouched;
}

}  // namespace qvx_test
