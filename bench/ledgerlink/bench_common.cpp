// Shared parts of the ledgerlink benchmarks (see bench_common.h).
#include "bench_common.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace bench {

Server serverFromEnv() {
    const char* host = std::getenv("QVX_CH_HOST");
    const char* port = std::getenv("QVX_CH_PORT");
    if (!host || !*host || !port || !*port) {
        std::fprintf(stderr, "QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh\n");
        std::exit(2);
    }
    return {host, static_cast<uint16_t>(std::atoi(port))};
}

clickhouse::ClientOptions optionsFor(const Server& s) {
    clickhouse::ClientOptions o;
    o.SetHost(s.host).SetPort(s.port).SetUser("default");
    return o;
}

BenchTable::BenchTable(const Server& s, const std::string& tag, uint64_t rows)
    : m_client(optionsFor(s)), m_db(fmt::format("qvx_bench_{}_{}", tag, ::getpid())) {
    m_client.Execute(fmt::format("DROP DATABASE IF EXISTS {}", m_db));
    m_client.Execute(fmt::format("CREATE DATABASE {}", m_db));
    m_client.Execute(fmt::format(
        "CREATE TABLE {}.min_k (`market` String, `code` String, `date` DateTime, `open` UInt32, "
        "`high` UInt32, `low` UInt32, `close` UInt32, `amount` UInt64, `volume` UInt64) ENGINE = "
        "MergeTree() PARTITION BY (market, toYear(date)-toYear(date)%10) PRIMARY KEY (market, "
        "code, date) ORDER BY (market, code, date)",
        m_db));
    m_client.Execute(fmt::format(
        "INSERT INTO {}.min_k SELECT 'SH', '600000', toDateTime(1262304000 + number * 60), "
        "toUInt32(10000 + number % 5000) AS o, o + 30, o - 20, o + 5, number * 1234 + 99, "
        "number * 100 + 7 FROM numbers({})",
        m_db, rows));
    // One part, as a table that has been merged in the background would be.
    m_client.Execute(fmt::format("OPTIMIZE TABLE {}.min_k FINAL", m_db));
}

BenchTable::~BenchTable() {
    try {
        m_client.Execute(fmt::format("DROP DATABASE IF EXISTS {}", m_db));
    } catch (...) {
    }
}

double timePeer(const Server& s, const std::string& db, const std::string& sql) {
    const char* bin = std::getenv("QVX_CH_CLIENT_BIN");
    std::string program = bin && *bin ? bin : "clickhouse-client";
    std::string port = std::to_string(s.port);
    std::vector<std::string> args = {program,  "--host", s.host,  "--port", port,
                                     "--database", db,    "--format", "Null", "--query", sql};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    double t = 0;
    int status = 0;
    t = seconds([&] {
        if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            std::exit(1);
        }
        waitpid(pid, &status, 0);
    });
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", program.c_str());
        std::exit(1);
    }
    return t;
}

double seconds(const std::function<void()>& work) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void compare(const Server& s, const char* title, const char* ours,
             const std::function<void()>& oursRun, const std::function<double()>& peerRun,
             int runs) {
    // One warm-up of each, so both read from the server's page cache.
    oursRun();
    peerRun();
    double best = 1e9, bestPeer = 1e9, startup = 1e9;
    for (int i = 0; i < runs; ++i) {
        best = std::min(best, seconds(oursRun));
        bestPeer = std::min(bestPeer, peerRun());
        startup = std::min(startup, timePeer(s, "default", "SELECT 1"));
    }
    std::printf("%s\n", title);
    std::printf("  %-34s %8.3f s\n", ours, best);
    std::printf("  %-34s %8.3f s\n", "clickhouse-client --format Null", bestPeer);
    std::printf("  ratio ours / peer                  %8.2f x   (best of %d)\n", best / bestPeer,
                runs);
    std::printf("  (clickhouse-client start-up, SELECT 1: %.3f s)\n", startup);
}

namespace {

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

double comparePaired(const char* title, const char* ours, const std::function<void()>& oursRun,
                     const std::function<double()>& peerRun, int rounds, Paired* out) {
    oursRun();
    peerRun();
    Paired p;
    std::printf("%s\n", title);
    std::printf("  %5s %12s %12s %8s\n", "round", "ours s", "peer s", "ratio");
    for (int r = 0; r < rounds; ++r) {
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = seconds(oursRun);
            b = peerRun();
        } else {
            b = peerRun();
            a = seconds(oursRun);
        }
        p.ours.push_back(a);
        p.peer.push_back(b);
        std::printf("  %5d %12.3f %12.3f %8.2f\n", r + 1, a, b, a / b);
    }
    const double bestOurs = *std::min_element(p.ours.begin(), p.ours.end());
    const double bestPeer = *std::min_element(p.peer.begin(), p.peer.end());
    std::printf("  %-34s best %8.3f s   median %8.3f s\n", ours, bestOurs, medianOf(p.ours));
    std::printf("  %-34s best %8.3f s   median %8.3f s\n", "clickhouse-client --format Null",
                bestPeer, medianOf(p.peer));
    std::printf("  ratio of the bests, ours / peer     %8.2f x   (%d paired rounds)\n",
                bestOurs / bestPeer, rounds);
    if (out) *out = std::move(p);
    return bestOurs / bestPeer;
}

std::string machineLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 3) return "load average unknown";
    return fmt::format("load average {:.2f} {:.2f} {:.2f} on {} cores", load[0], load[1], load[2],
                       sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace bench
