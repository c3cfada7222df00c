// What the ClickHouse benchmarks (ledgerlink reads, bulkferry imports)
// share: the server from the environment, a throw-away database with one
// filled K-line table, the two peers (clickhouse-client timed by its own
// --time figure, so that its process start-up is not counted, and python
// clickhouse-driver with numpy, columnar), peak resident memory, and paired
// rounds that alternate the sides and print min and median of each.
#pragma once

#include <clickhouse/client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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

// The command line: row counts (1000 and more; by default `sizes`) and a
// number of paired rounds (below 1000, at least 5; by default 7), in any
// order: "5000000", "9 1000000 5000000" and "1000000 7" all work.
struct Args {
    int rounds = 7;
    std::vector<uint64_t> sizes;
};
Args parseArgs(int argc, char** argv, std::vector<uint64_t> sizes);

// The command line of the factor benchmarks: stocks, days and rounds in
// this order, each a whole number above zero (at most 1e9); the missing ones
// keep their defaults. Anything else ends the program with a usage line of
// the program's name.
struct StockDays {
    size_t stocks, days;
    int rounds;
};
StockDays stockDaysArgs(int argc, char** argv, const char* program, StockDays defaults);

// A database named after the process with one table `min_k` of the K-line
// schema, holding `rows` one-minute rows of SH600000 (filled server-side,
// merged into one part); dropped when the object goes.
class BenchTable {
public:
    BenchTable(const Server& s, const std::string& tag, uint64_t rows);
    ~BenchTable();
    const std::string& db() const { return m_db; }

private:
    clickhouse::Client m_client;
    std::string m_db;
};

// One timed run of one side: its own time for the work, and the peak
// resident memory of its process over the run (kB).
struct Sample {
    double seconds = 0;
    long peakKb = 0;
};

double seconds(const std::function<void()>& work);

// This process: the resident set now and its high-water mark since the last
// resetPeak (kB; /proc/self/status and clear_refs).
long residentKb();
void resetPeak();
long peakKb();

// A run of this process's own work: its wall time and peak resident memory.
Sample measureOwn(const std::function<void()>& work);

// clickhouse-client (or $QVX_CH_CLIENT_BIN) with --time: the query's own
// time as the client prints it (without its start-up) and the process's
// peak resident memory. With `input`, the file is its standard input; the
// result goes to /dev/null.
Sample runClickhouseClient(const Server& s, const std::string& db,
                           const std::vector<std::string>& args, const std::string& input = "");

// The whole process time of clickhouse-client for "SELECT 1": its start-up.
double clickhouseClientStartup(const Server& s);

// python clickhouse-driver with numpy in a process of its own
// (driver_peer.py, run with $QVX_BENCH_PYTHON or else the interpreter the
// build was configured with).
// available() is false, with the reason printed, when it cannot be started
// or the driver is not installed.
class DriverPeer {
public:
    explicit DriverPeer(const Server& s);
    ~DriverPeer();
    bool available() const { return m_in != nullptr; }
    const std::string& version() const { return m_version; }

    // SQL read into numpy columns; rows read is checked by the caller.
    Sample read(const std::string& db, const std::string& sql, uint64_t* rows);
    // Fetches rows to insert later, untimed; returns their count.
    uint64_t load(const std::string& db, const std::string& sql);
    // Inserts the loaded rows columnar into table (columns "a,b,c").
    Sample insert(const std::string& db, const std::string& table, const std::string& columns);

private:
    std::string command(const std::string& line);

    int m_pid = -1;
    FILE* m_in = nullptr;   // its stdin
    FILE* m_out = nullptr;  // its stdout
    std::string m_version;
};

// One side of a comparison: a name and a run.
struct Side {
    Side(std::string n, std::function<Sample()> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<Sample()> run;
    std::vector<Sample> samples;
};

// The peers of a read: sql run by clickhouse-client --format Null (its own
// --time figure) and read columnar by clickhouse-driver when it is there,
// which must get `rows` rows (the process ends when it does not).
void addReadPeers(std::vector<Side>& sides, const Server& s, const std::string& db,
                  const std::string& sql, uint64_t rows, DriverPeer& python);

// One warm-up of each side, then `rounds` paired rounds; round r starts with
// side r mod n, so that every side runs first, second, ... equally often.
// `prepare(i)` runs untimed before each run of side i.
void runPaired(std::vector<Side>& sides, int rounds,
               const std::function<void(size_t)>& prepare = nullptr);

// Prints min and median seconds, time per row (of the minimum) and the
// highest peak of every side, then the ratios of side 0's minimum to each
// peer's minimum.
void printSides(const std::string& title, uint64_t rows, const std::vector<Side>& sides);

// The load of the machine (/proc/loadavg) and the cores, for the record.
void printMachine();

}  // namespace bench
