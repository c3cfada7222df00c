// qvx::exception and the check macros. Every check of the host and of the
// plug-ins throws qvx::exception with a text that names the condition, the
// message, the qualified function, the source file and the line.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#define QVX_API __attribute__((visibility("default")))

namespace qvx {

class QVX_API exception : public std::exception {
public:
    exception() = default;
    explicit exception(std::string msg) : m_msg(std::move(msg)) {}
    explicit exception(const char* msg) : m_msg(msg) {}
    const char* what() const noexcept override { return m_msg.c_str(); }

private:
    std::string m_msg;
};

namespace detail {
// Turns GCC's __PRETTY_FUNCTION__ ("virtual void qvx::A::f(int) const") into
// the qualified name the messages carry ("virtual qvx::A::f"): the return type,
// the parameter list, qualifiers and the "[with T = ...]" suffix are dropped,
// a leading "virtual" or "static" is kept.
QVX_API std::string qualifiedFunctionName(const char* pretty);
}  // namespace detail

}  // namespace qvx

// The qualified name of the enclosing function, computed once per call site.
#define QVX_FUNCTION                                                                 \
    ([](const char* pf) -> const char* {                                             \
        static const std::string qvx_fn_ = ::qvx::detail::qualifiedFunctionName(pf); \
        return qvx_fn_.c_str();                                                      \
    }(__PRETTY_FUNCTION__))

#define QVX_CHECK(expr, ...)                                                                     \
    do {                                                                                         \
        if (!(expr)) {                                                                           \
            throw ::qvx::exception(fmt::format("QVX_CHECK({}) {} [{}] ({}:{})", #expr,           \
                                               fmt::format(__VA_ARGS__), QVX_FUNCTION, __FILE__, \
                                               __LINE__));                                       \
        }                                                                                        \
    } while (0)

#define QVX_CHECK_THROW(expr, except, ...)                                                         \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            throw except(fmt::format("QVX_CHECK({}) {} [{}] ({}:{})", #expr,                       \
                                     fmt::format(__VA_ARGS__), QVX_FUNCTION, __FILE__, __LINE__)); \
        }                                                                                          \
    } while (0)

#define QVX_ASSERT(expr)                                                                           \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            throw ::qvx::exception(fmt::format("{} [{}] ({}:{})",                                  \
                                               fmt::format("QVX_ASSERT({})", #expr), QVX_FUNCTION, \
                                               __FILE__, __LINE__));                               \
        }                                                                                          \
    } while (0)

// QVX_ASSERT's text in an exception of the given class (derived from
// qvx::exception), for failures a caller wants to tell apart by type.
#define QVX_ASSERT_THROW(expr, except)                                                        \
    do {                                                                                      \
        if (!(expr)) {                                                                        \
            throw except(fmt::format("{} [{}] ({}:{})", fmt::format("QVX_ASSERT({})", #expr), \
                                     QVX_FUNCTION, __FILE__, __LINE__));                      \
        }                                                                                     \
    } while (0)

#define QVX_THROW(...)                                                                         \
    throw ::qvx::exception(fmt::format("EXCEPTION: {} [{}] ({}:{})", fmt::format(__VA_ARGS__), \
                                       QVX_FUNCTION, __FILE__, __LINE__))

#define QVX_THROW_EXCEPTION(except, ...)                                                           \
    throw except(fmt::format("EXCEPTION: {} [{}] ({}:{})", fmt::format(__VA_ARGS__), QVX_FUNCTION, \
                             __FILE__, __LINE__))
