// ResourcePool<ResourceType>: lends resources (database connections, in
// practice) to operations that may run on several threads at once.
//
// Resources are made on demand, each one as new ResourceType(param) from the
// pool's copy of the settings, while the pool's mutex is held. A resource is
// lent as a std::shared_ptr whose deleter (ResourceCloser) gives it back when
// the last copy goes: to the back of the idle list while that holds fewer than
// the maximum idle, otherwise it is deleted. Idle resources are lent from the
// front, so the one idle longest goes first. No resource is tested before it
// is lent.
//
// Limits: maximum size (idle and lent together; 0 means no maximum) and
// maximum idle. At the maximum, getWaitFor waits for a resource to come back,
// without a time-out when given 0, otherwise up to the given milliseconds.
// A waiter also wakes when a returned resource is deleted because the idle
// list was full, and then makes a new one; so a pool whose maximum idle is
// below its maximum size (even 0) cannot leave a waiter hanging.
//
// Resources still lent when the pool is destroyed are deleted, not given
// back, when their last shared pointer goes. The pool must not be destroyed
// while a thread waits in getWaitFor or gives a resource back.
#pragma once

#include "quanvex/Parameter.h"
#include "quanvex/exception.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace qvx {

/** No resource came back before the time-out of ResourcePool::getWaitFor. */
class GetResourceTimeoutException : public qvx::exception {
public:
    explicit GetResourceTimeoutException(const std::string& msg)
        : qvx::exception(fmt::format("GetResourceTimeoutException {}", msg)) {}
    explicit GetResourceTimeoutException(const char* msg)
        : GetResourceTimeoutException(std::string(msg)) {}
};

/** Making a new resource failed in ResourcePool::getWaitFor. */
class CreateResourceException : public qvx::exception {
public:
    explicit CreateResourceException(const std::string& msg)
        : qvx::exception(fmt::format("CreateResourceException {}", msg)) {}
    explicit CreateResourceException(const char* msg) : CreateResourceException(std::string(msg)) {}
};

template <typename ResourceType>
class ResourcePool {
public:
    using ResourcePtr = std::shared_ptr<ResourceType>;

    ResourcePool() = delete;
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    /**
     * @param param       settings every new resource is made from (copied)
     * @param maxPoolSize most resources in existence at once, idle and lent;
     *                    0 means no maximum
     * @param maxIdleNum  most idle resources kept
     * Makes no resource.
     */
    explicit ResourcePool(const Parameter& param, size_t maxPoolSize = 0, size_t maxIdleNum = 100)
        : m_maxPoolSize(maxPoolSize), m_maxIdelSize(maxIdleNum), m_count(0), m_param(param) {}

    /** Deletes the idle resources and detaches the lent ones, which are then
        deleted when given back. */
    virtual ~ResourcePool() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ResourceCloser* closer : m_closer_set) closer->unbind();
        m_closer_set.clear();
        while (!m_resourceList.empty()) {
            delete m_resourceList.front();
            m_resourceList.pop_front();
        }
    }

    /**
     * Lends a resource: an idle one if there is one, else a new one below the
     * maximum, else the first one given back. timeout is in milliseconds; 0
     * waits without limit. Never returns an empty pointer.
     * @exception GetResourceTimeoutException none came back in time
     * @exception CreateResourceException making a new resource failed; the
     *            pool is unchanged
     */
    ResourcePtr getWaitFor(uint64_t timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = deadlineAfter(timeout);
        ResourceType* res = nullptr;
        for (;;) {
            if (!m_resourceList.empty()) {
                res = m_resourceList.front();
                m_resourceList.pop_front();
                break;
            }
            if (canMakeOne()) {
                res = makeOne();
                break;
            }
            if (timeout == 0) {
                m_cond.wait(lock);
            } else if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout &&
                       m_resourceList.empty() && !canMakeOne()) {
                throw GetResourceTimeoutException(fmt::format("EXCEPTION: {} [{}] ({}:{})",
                                                              "Failed get resource!",
                                                              functionName(), __FILE__, __LINE__));
            }
        }
        return lend(res);
    }

    size_t maxPoolSize() const noexcept { return m_maxPoolSize; }
    size_t maxIdleSize() const noexcept { return m_maxIdelSize; }

    /** Resources made and not yet deleted, idle and lent together. */
    size_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    /** Resources in the idle list. */
    size_t idleCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_resourceList.size();
    }

    /** Resources lent now. */
    size_t lentCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closer_set.size();
    }

private:
    /** The deleter of every lent shared pointer: gives the resource back to
        its pool, or deletes it once the pool is gone. */
    class ResourceCloser {
    public:
        explicit ResourceCloser(ResourcePool* pool) : m_pool(pool) {}

        void operator()(ResourceType* res) {
            if (m_pool) {
                m_pool->returnResource(res, this);
            } else {
                delete res;
            }
        }

        void bind(ResourcePool* pool) noexcept { m_pool = pool; }
        void unbind() noexcept { m_pool = nullptr; }

    private:
        ResourcePool* m_pool;
    };

    bool canMakeOne() const noexcept { return m_maxPoolSize == 0 || m_count < m_maxPoolSize; }

    // Now plus timeout milliseconds, or the clock's last moment when that
    // lies beyond it: a time-out of some 10^13 ms or more would overflow the
    // clock's nanosecond count and put the deadline in the past.
    static std::chrono::steady_clock::time_point deadlineAfter(uint64_t timeout) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const auto room =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        if (timeout >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
        return now + std::chrono::milliseconds(static_cast<int64_t>(timeout));
    }

    // Under the mutex. Counts the new resource only once it exists.
    ResourceType* makeOne() {
        ResourceType* res = nullptr;
        try {
            res = new ResourceType(m_param);
        } catch (const std::exception& e) {
            throw CreateResourceException(
                fmt::format("EXCEPTION: {} [{}] ({}:{})",
                            fmt::format("Failed create a new Resource! {}", e.what()),
                            functionName(), __FILE__, __LINE__));
        } catch (...) {
            throw CreateResourceException(fmt::format(
                "EXCEPTION: {} [{}] ({}:{})", "Failed create a new Resource! Unknown error!",
                functionName(), __FILE__, __LINE__));
        }
        ++m_count;
        return res;
    }

    // Under the mutex. The closer is bound to the pool only once it is in the
    // lent set; should the shared pointer or the set fail to allocate, the
    // unbound closer deletes the resource and the count is corrected.
    ResourcePtr lend(ResourceType* res) {
        try {
            ResourcePtr ptr(res, ResourceCloser(nullptr));
            ResourceCloser* closer = std::get_deleter<ResourceCloser>(ptr);
            m_closer_set.insert(closer);
            closer->bind(this);
            return ptr;
        } catch (...) {
            --m_count;
            throw;
        }
    }

    void returnResource(ResourceType* res, ResourceCloser* closer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_resourceList.size() < m_maxIdelSize) {
            m_resourceList.push_back(res);
        } else {
            delete res;
            --m_count;
        }
        m_closer_set.erase(closer);
        m_cond.notify_all();
    }

    // "qvx::ResourcePool<the resource type>::getWaitFor", for the messages.
    static const std::string& functionName() {
        // Read here, not in the lambda: only the member's own text carries
        // "[with ResourceType = ...]".
        static const std::string name = [](const std::string& pretty) {
            const std::string key = "ResourceType = ";
            std::string type = "ResourceType";
            auto pos = pretty.find(key);
            if (pos != std::string::npos) {
                pos += key.size();
                int depth = 0;
                size_t end = pos;
                for (; end < pretty.size(); ++end) {
                    const char c = pretty[end];
                    if (c == '<' || c == '(' || c == '[')
                        ++depth;
                    else if (c == '>' || c == ')')
                        --depth;
                    else if (c == ']' && depth-- == 0)
                        break;
                    else if (c == ';' && depth == 0)
                        break;
                }
                type = pretty.substr(pos, end - pos);
            }
            return "qvx::ResourcePool<" + type + ">::getWaitFor";
        }(__PRETTY_FUNCTION__);
        return name;
    }

    size_t m_maxPoolSize;                              // 0: no maximum
    size_t m_maxIdelSize;                              // most idle resources kept
    size_t m_count;                                    // made and not yet deleted, idle and lent
    Parameter m_param;                                 // settings of every new resource
    mutable std::mutex m_mutex;                        // guards every field
    std::condition_variable m_cond;                    // a resource came back
    std::deque<ResourceType*> m_resourceList;          // idle, owned
    std::unordered_set<ResourceCloser*> m_closer_set;  // closers of the lent
};

}  // namespace qvx
