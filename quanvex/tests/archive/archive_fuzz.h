// A bounded fuzz loop over a golden archive: a fixed number of rounds of
// mutations from a fixed seed (QVX_FUZZ_ROUNDS and QVX_FUZZ_SEED run it
// longer or otherwise by hand; QVX_FUZZ_DUMP names a file that receives each
// input before it is loaded, to find the one that fails).
//
// The loop leaves boost's class information (ids, tracking levels, versions,
// object ids) alone and changes what the bodies read: in XML the content of
// any element (counts, flags, names, type tags, value texts, numbers) in any
// way, in the text and binary forms the characters of strings in place (a
// text's letters and punctuation, the bytes of a binary string), and every
// form is also cut at random places. Left out are what decides the layout of
// the data that follows in text and binary (a query's type text, which says
// whether a start and an end follow) and the count of the test's own list
// (boost's vector, which reserves what its count says). The mutations of any
// byte, ids included, are in test_whole_archives.cpp.
//
// The loop limits the address space while it runs (not under
// AddressSanitizer, whose shadow memory needs it all), so that an allocation
// as large as a hostile count fails with std::bad_alloc instead of taking
// the machine's memory.
#pragma once

#include "archive_test_util.h"

#include <malloc.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
// The allocator interface of the sanitizer run time (its header does not come with g++).
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qvx_test {

// The heap the process has in use now.
inline size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

inline size_t addressSpaceKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
inline std::atomic<size_t>& heapPeakSeen() {
    static std::atomic<size_t> peak{0};
    return peak;
}
inline void noteHeapPeak(const volatile void*, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = heapPeakSeen().load(std::memory_order_relaxed);
    while (now > seen && !heapPeakSeen().compare_exchange_weak(seen, now)) {}
}
inline void noteHeapFree(const volatile void*) {}
#endif

// The most heap in use while the code run since construction (or restart)
// ran. Under AddressSanitizer every allocation is seen through its hook;
// otherwise only the heap in use at the end is, and the address space is
// capped `limit` bytes above its size at construction, so that a larger
// allocation throws std::bad_alloc instead.
class HeapPeak {
public:
    explicit HeapPeak(size_t limit) {
#if defined(__SANITIZE_ADDRESS__)
        static const int installed =
            __sanitizer_install_malloc_and_free_hooks(noteHeapPeak, noteHeapFree);
        (void)installed;
        (void)limit;
        restart();
#else
        getrlimit(RLIMIT_AS, &m_old);
        rlimit capped = m_old;
        capped.rlim_cur = rlim_t(addressSpaceKb()) * 1024 + rlim_t(limit);
        if (m_old.rlim_cur != RLIM_INFINITY && m_old.rlim_cur < capped.rlim_cur)
            capped.rlim_cur = m_old.rlim_cur;
        setrlimit(RLIMIT_AS, &capped);
#endif
    }
    ~HeapPeak() {
#if !defined(__SANITIZE_ADDRESS__)
        setrlimit(RLIMIT_AS, &m_old);
#endif
    }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    void restart() {
#if defined(__SANITIZE_ADDRESS__)
        heapPeakSeen() = heapInUse();
#endif
    }
    // The peak above `base` (bytes in use before).
    size_t above(size_t base) const {
#if defined(__SANITIZE_ADDRESS__)
        const size_t peak = heapPeakSeen();
#else
        const size_t peak = heapInUse();
#endif
        return peak > base ? peak - base : 0;
    }

private:
#if !defined(__SANITIZE_ADDRESS__)
    rlimit m_old{};
#endif
};

struct FuzzCounts {
    size_t rounds = 0, loaded = 0, failed = 0;
    // Loads that ran out of the capped memory (std::bad_alloc).
    size_t over = 0;
    // The most heap that one load took (HeapPeak).
    size_t worst = 0;
};

// The mutation loop of the archive fuzz tests: `default_rounds` inputs
// (QVX_FUZZ_ROUNDS) from a generator seeded with `default_seed`
// (QVX_FUZZ_SEED). mutate makes each input, which is written first to the
// file QVX_FUZZ_DUMP names, if any; load returns whether it loaded (it must
// catch what the load throws, but std::bad_alloc may leave it). The loads
// run with the memory capped `limit` bytes above what the process holds
// (HeapPeak), and with standard output captured: entries of unknown type
// print their line.
inline FuzzCounts mutationLoop(int default_rounds, uint64_t default_seed, size_t limit,
                               const std::function<std::string(std::mt19937_64&)>& mutate,
                               const std::function<bool(const std::string&)>& load) {
    const char* env_rounds = std::getenv("QVX_FUZZ_ROUNDS");
    const char* env_seed = std::getenv("QVX_FUZZ_SEED");
    const char* dump = std::getenv("QVX_FUZZ_DUMP");
    const int rounds = env_rounds ? std::atoi(env_rounds) : default_rounds;
    std::mt19937_64 rng(env_seed ? std::strtoull(env_seed, nullptr, 10) : default_seed);
    FuzzCounts n;
    const size_t base = heapInUse();
    HeapPeak peak(limit);
    testing::internal::CaptureStdout();
    for (int round = 0; round < rounds; ++round) {
        const std::string data = mutate(rng);
        if (dump) writeFile(dump, data);
        ++n.rounds;
        peak.restart();
        bool loaded = false;
        try {
            loaded = load(data);
        } catch (const std::bad_alloc&) {
            ++n.over;
            continue;
        }
        n.worst = std::max(n.worst, peak.above(base));
        (loaded ? n.loaded : n.failed)++;
    }
    testing::internal::GetCapturedStdout();
    return n;
}

// Runs the rounds over the bodies of a golden archive (with the address
// space capped 2 GB above its size); load returns whether the mutated
// archive loaded (it must catch what the load throws).
inline FuzzCounts fuzzArchive(ArchiveKind k, const std::string& golden, int default_rounds,
                              const std::function<bool(const std::string&)>& load) {
    const std::vector<std::string> contents{"",
                                            "-1",
                                            "0",
                                            "1",
                                            "2",
                                            "7",
                                            "255",
                                            "18446744073709551615",
                                            "99999999999",
                                            "nan",
                                            "+inf",
                                            "x",
                                            "int64",
                                            "bool",
                                            "Unknown",
                                            "DATE",
                                            "INDEX",
                                            "SH600000",
                                            "1.5",
                                            " 1",
                                            "2020-01-02",
                                            "&lt;",
                                            "<",
                                            "-9223372036854775808"};

    // Bytes of the query type texts, which the mutations leave alone.
    std::vector<bool> fixed(golden.size(), false);
    for (const char* word : {"INDEX", "DATE"}) {
        for (size_t at = golden.find(word); at != std::string::npos;
             at = golden.find(word, at + 1)) {
            std::fill(fixed.begin() + at, fixed.begin() + at + std::strlen(word), true);
        }
    }
    // Where the mutations may act: [begin, end).
    std::vector<std::pair<size_t, size_t>> spans;
    if (k == ArchiveKind::Xml) {
        // Element contents, between a '>' and the next "</"; not the list's count.
        const size_t body = golden.find('>', golden.find("<boost_serialization")) + 1;
        const size_t list_count = golden.find("<count>", golden.find('<', body));
        for (size_t i = list_count + 8; i < golden.size(); ++i) {
            if (golden[i] != '>') continue;
            const size_t lt = golden.find('<', i);
            if (lt != std::string::npos && golden[lt + 1] == '/') spans.push_back({i + 1, lt});
        }
    } else if (k == ArchiveKind::Text) {
        for (size_t i = 40; i < golden.size(); ++i) {
            const char c = golden[i];
            if (c != ' ' && c != '\n' && c != '-' && !std::isdigit(static_cast<unsigned char>(c)) &&
                !fixed[i])
                spans.push_back({i, i + 1});
        }
    } else {
        // Strings: an eight-byte length, then that many printable bytes.
        for (size_t i = 40; i + 8 < golden.size(); ++i) {
            uint64_t len = 0;
            std::memcpy(&len, golden.data() + i, 8);
            if (len == 0 || len > 64 || i + 8 + len > golden.size()) continue;
            bool printable = true;
            for (size_t j = 0; j < len && printable; ++j)
                printable = std::isprint(static_cast<unsigned char>(golden[i + 8 + j]));
            if (printable && !fixed[i + 8]) spans.push_back({i + 8, i + 8 + len});
        }
    }
    if (spans.empty()) return {};
    auto mutate = [&](std::mt19937_64& rng) {
        std::string data = golden;
        // Later edits first, so the earlier spans stay where they are.
        std::vector<size_t> picks;
        for (int e = 1 + int(rng() % 3); e > 0; --e) picks.push_back(rng() % spans.size());
        std::sort(picks.rbegin(), picks.rend());
        for (size_t pick : picks) {
            const auto [b, e] = spans[pick];
            if (k == ArchiveKind::Xml) {
                data.replace(b, e - b, contents[rng() % contents.size()]);
            } else if (k == ArchiveKind::Text) {
                data[b] = "abcxyzABC.:_()/<>&"[rng() % 18];
            } else {
                data[b + rng() % (e - b)] = char(rng());
            }
        }
        if (rng() % 8 == 0) data.resize(40 + rng() % (data.size() - 40));
        return data;
    };
    return mutationLoop(default_rounds, 20240613, size_t(2) << 30, mutate, load);
}

// The fuzz loop over the golden archives of a list ("tree") in the three
// kinds: every load ends in a result or an exception, and a good share fail.
inline void fuzzGoldenFiles(const std::string& dir, const std::string& stem, int rounds) {
    for (ArchiveKind k : allKinds()) {
        const std::string golden = readFile(goldenPath(dir, stem, k));
        if (golden.empty()) {
            ADD_FAILURE() << "no " << goldenPath(dir, stem, k);
            continue;
        }
        const FuzzCounts n = fuzzArchive(k, golden, rounds, [&](const std::string& data) {
            return listLoadFailure(k, data).empty();
        });
        EXPECT_EQ(n.loaded + n.failed, n.rounds) << kindName(k);
        EXPECT_GT(n.failed, n.rounds / 10) << kindName(k);
    }
}

}  // namespace qvx_test
