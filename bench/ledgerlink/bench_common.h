// What the two ledgerlink benchmarks share: the server from the environment,
// a throw-away database with one filled K-line table, the peer run through
// clickhouse-client, and timing.
#pragma once

#include <clickhouse/client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Server {
    std::string host;
    uint16_t port = 0;
};

// QVX_CH_HOST / QVX_CH_PORT; exits with a message when they are unset.
Server serverFromEnv();

clickhouse::ClientOptions optionsFor(const Server& s);

// A database named after the process with one table `min_k` of the K-line
// schema, holding `rows` one-minute rows of SH600000 (filled server-side);
// dropped when the object goes.
class BenchTable {
public:
    BenchTable(const Server& s, const std::string& tag, uint64_t rows);
    ~BenchTable();
    const std::string& db() const { return m_db; }

private:
    clickhouse::Client m_client;
    std::string m_db;
};

// Runs clickhouse-client (or $QVX_CH_CLIENT_BIN) with --format Null on the
// query and returns its wall time in seconds, process start included.
double timePeer(const Server& s, const std::string& db, const std::string& sql);

double seconds(const std::function<void()>& work);

// The best of `runs` timings of each side, taken alternately, then printed
// with their ratio. The peer's start-up (its time for "SELECT 1") is printed
// beside, since it is part of the peer's time.
void compare(const Server& s, const char* title, const char* ours,
             const std::function<void()>& oursRun, const std::function<double()>& peerRun,
             int runs = 5);

// Paired rounds of both sides, the side that goes first alternating from
// round to round (so neither always meets a warmer cache or a quieter
// machine); after one warm-up of each, every round is printed, then the
// best and the median of each side and the ratio of the bests. Returns that
// ratio.
struct Paired {
    std::vector<double> ours, peer;
};
double comparePaired(const char* title, const char* ours, const std::function<void()>& oursRun,
                     const std::function<double()>& peerRun, int rounds, Paired* out = nullptr);

// The machine's 1-minute load average and its core count, as uptime gives
// them, for benchmarks run on a shared machine.
std::string machineLoad();

}  // namespace bench
