// FuncWrapper: the move-only task type that travels through the thread pool's
// queues. It wraps any move-only callable taking no argument, in practice a
// std::packaged_task, whose future the submitter keeps. Destroying a wrapper
// whose packaged_task never ran makes that future report a broken promise.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace qvx {

class FuncWrapper {
public:
    FuncWrapper() = default;

    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FuncWrapper>>>
    FuncWrapper(F&& f)  // NOLINT: implicit on purpose, like std::function
        : m_impl(new ImplType<std::decay_t<F>>(std::forward<F>(f))) {}

    FuncWrapper(FuncWrapper&& other) noexcept = default;
    FuncWrapper& operator=(FuncWrapper&& other) noexcept = default;
    FuncWrapper(const FuncWrapper&) = delete;
    FuncWrapper& operator=(const FuncWrapper&) = delete;

    void operator()() { m_impl->call(); }

    bool isNull() const noexcept { return !m_impl; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_impl); }

private:
    struct ImplBase {
        virtual void call() = 0;
        virtual ~ImplBase() = default;
    };

    template <typename F>
    struct ImplType final : ImplBase {
        F m_f;
        template <typename G>
        explicit ImplType(G&& g) : m_f(std::forward<G>(g)) {}
        void call() override { m_f(); }
    };

    std::unique_ptr<ImplBase> m_impl;
};

}  // namespace qvx
