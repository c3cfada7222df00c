// Shared parts of the ClickHouse benchmarks (see bench_common.h).
#include "bench_common.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Times a ClickHouse workload of the calling program side by side with clickhouse-client and a
// Python driver process, on tables generated on the server. A BenchTable fills a database of its
// own; measureOwn, runClickhouseClient and DriverPeer each reduce a run to a Sample of seconds and
// peak memory. runPaired collects these samples side by side in rotating order, and printSides
// turns them into minimums, medians and ratios, so runPaired has to come first. A peer that breaks
// during a run ends the process, so that no table is printed from partial results.
extern char** environ;

namespace bench {

namespace {

// An unset and an empty variable both fall back to the bare name, which is then looked up in PATH.
std::string clientProgram() {
    const char* bin = std::getenv("QVX_CH_CLIENT_BIN");
    return bin && *bin ? bin : "clickhouse-client";
}

// The pointers lead into the strings of args, so args must stay alive and unchanged until the
// spawn call has returned. The closing null pointer is what marks the end of an argv array.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// std::exit does not unwind the stack: destructors of local objects, such as a BenchTable in main,
// do not run on this way out.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Runs the program with the file actions, waits for it and returns its
// wall time and resource use.
double spawnAndWait(std::vector<std::string> args, posix_spawn_file_actions_t* actions,
                    rusage* usage) {
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    int status = 0;
    // The time spans process start to exit, so it includes loading the program. wait4 rather than
    // waitpid, because it also fills in the resource use of this one child.
    const double t = seconds([&] {
        if (posix_spawnp(&pid, args[0].c_str(), actions, nullptr, argv.data(), environ) != 0) {
            fail("cannot start " + args[0]);
        }
        if (wait4(pid, &status, 0, usage) != pid) fail("lost " + args[0]);
    });
    // WIFEXITED comes first because the exit status means something only after a normal exit; a
    // child killed by a signal fails here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " failed");
    return t;
}

// Takes a copy, so the caller's order survives the sort. An even count averages the middle two: 1,
// 2, 3, 10 gives 2.5. v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Matches the field name, colon included, at the start of a line; atol then skips the blanks and
// stops before the unit. Returns 0 if the field is not found.
long statusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(field);
    while (std::getline(f, line)) {
        if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len);
    }
    return 0;
}

}  // namespace

Server serverFromEnv() {
    const char* host = std::getenv("QVX_CH_HOST");
    const char* port = std::getenv("QVX_CH_PORT");
    if (!host || !*host || !port || !*port) {
        std::fprintf(stderr,
                     "QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh\n");
        std::exit(2);
    }
    return {host, static_cast<uint16_t>(std::atoi(port))};
}

// Sets no default database, so the options also serve before a database exists;
// bench_client_select.cpp adds its own with SetDefaultDatabase.
clickhouse::ClientOptions optionsFor(const Server& s) {
    clickhouse::ClientOptions o;
    o.SetHost(s.host).SetPort(s.port).SetUser("default");
    return o;
}

// Arguments count by position, and those left out keep their value from defaults. A bad argument
// ends the program with status 2.
StockDays stockDaysArgs(int argc, char** argv, const char* program, StockDays defaults) {
    auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\nusage: %s [stocks [days [rounds]]]\n", program, why.c_str(),
                     program);
        std::exit(2);
    };
    if (argc > 4) refuse("too many arguments");
    StockDays args = defaults;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(argv[i], &end, 10);
        // strtoull accepts a minus sign and wraps the value around, hence the test for '-'. errno
        // reveals overflow, which is why it is cleared before each call. The upper limit also
        // keeps the cast of rounds to int in range.
        if (end == argv[i] || *end != '\0' || argv[i][0] == '-' || errno != 0 || v == 0 ||
            v > 1000000000ull) {
            refuse(std::string("not a count: '") + argv[i] + "'");
        }
        if (i == 1) args.stocks = size_t(v);
        if (i == 2) args.days = size_t(v);
        if (i == 3) args.rounds = int(v);
    }
    return args;
}

// The size of a number decides its meaning, not its position: "1000000 2000000 7" gives two row
// counts and 7 rounds. Row counts on the command line replace the default sizes as a whole.
Args parseArgs(int argc, char** argv, std::vector<uint64_t> sizes) {
    Args args;
    std::vector<uint64_t> given;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const uint64_t v = std::strtoull(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || argv[i][0] == '-') {
            std::fprintf(stderr,
                         "%s: '%s' is not a whole number\n"
                         "usage: %s [rows ...] [rounds]  (1000 or more: a row count; "
                         "less: the rounds, at least 5)\n",
                         argv[0], argv[i], argv[0]);
            std::exit(2);
        }
        if (v >= 1000) {
            given.push_back(v);
        } else {
            // Small values are raised to five, so "3" runs 5 rounds; if several are given, the
            // last one wins.
            args.rounds = std::max<int>(5, static_cast<int>(v));
        }
    }
    args.sizes = given.empty() ? sizes : given;
    return args;
}

BenchTable::BenchTable(const Server& s, const std::string& tag, uint64_t rows)
    : m_client(optionsFor(s)), m_db(fmt::format("qvx_bench_{}_{}", tag, ::getpid())) {
    // The name holds the process id, which the system can use again, so a database left by an
    // earlier process may be in the way.
    m_client.Execute(fmt::format("DROP DATABASE IF EXISTS {}", m_db));
    m_client.Execute(fmt::format("CREATE DATABASE {}", m_db));
    // The partition key rounds the year down to its decade, as % binds tighter than minus: 2017 -
    // 7 gives 2010.
    m_client.Execute(fmt::format(
        "CREATE TABLE {}.min_k (`market` String, `code` String, `date` DateTime, `open` UInt32, "
        "`high` UInt32, `low` UInt32, `close` UInt32, `amount` UInt64, `volume` UInt64) ENGINE = "
        "MergeTree() PARTITION BY (market, toYear(date)-toYear(date)%10) PRIMARY KEY (market, "
        "code, date) ORDER BY (market, code, date)",
        m_db));
    // The server generates the rows, one minute apart, so their content depends on the row number
    // alone. Row 5003 has open 10003, high 10033, low 9983, close 10008 and volume 500307.
    m_client.Execute(fmt::format(
        "INSERT INTO {}.min_k SELECT 'SH', '600000', toDateTime(1262304000 + number * 60), "
        "toUInt32(10000 + number % 5000) AS o, o + 30, o - 20, o + 5, number * 1234 + 99, "
        "number * 100 + 7 FROM numbers({})",
        m_db, rows));
    // One part, as a table that has been merged in the background would be.
    m_client.Execute(fmt::format("OPTIMIZE TABLE {}.min_k FINAL", m_db));
}

// An exception leaving a destructor would terminate the program, so a failed drop is ignored.
BenchTable::~BenchTable() {
    try {
        m_client.Execute(fmt::format("DROP DATABASE IF EXISTS {}", m_db));
    } catch (...) {}
}

double seconds(const std::function<void()>& work) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long residentKb() { return statusKb("VmRSS:"); }

// On Linux, writing 5 here sets the high-water mark of resident memory (VmHWM) back to the current
// resident size.
void resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

long peakKb() { return statusKb("VmHWM:"); }

// The reset must come right before the work, or the peak of an earlier run would be reported. The
// figure still includes memory already resident at the start, such as buffers kept from previous
// runs.
Sample measureOwn(const std::function<void()>& work) {
    resetPeak();
    Sample s;
    s.seconds = seconds(work);
    s.peakKb = peakKb();
    return s;
}

namespace {

// A temporary file name (the file exists, empty).
std::string tempFile(const char* tag) {
    // mkstemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    std::string name = std::string("/tmp/qvx_bench_") + tag + ".XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) fail("cannot make a temporary file");
    ::close(fd);
    return name;
}

// The last line of a file that is not empty.
std::string lastLine(const std::string& file) {
    std::ifstream f(file);
    std::string line, last;
    while (std::getline(f, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

}  // namespace

// args are appended after the connection options, and input names a file for standard input. The
// wall time of spawnAndWait is dropped in favour of the client's own --time figure, which leaves
// out process startup.
Sample runClickhouseClient(const Server& s, const std::string& db,
                           const std::vector<std::string>& args, const std::string& input) {
    const std::string timeFile = tempFile("time");
    const std::string memFile = tempFile("mem");
    // GNU time measures the peak: a child of this process inherits its
    // high-water mark of resident memory until it has run a while, so the
    // kernel's figure for it would be ours.
    std::vector<std::string> all = {
        "/usr/bin/time", "-f",     "%M",    "-o",     memFile,
        clientProgram(), "--host", s.host,  "--port", std::to_string(s.port),
        "--database",    db,       "--time"};
    all.insert(all.end(), args.begin(), args.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                     input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Opened without O_CREAT, as tempFile has already made the file. The memory figure goes to
    // memFile through -o and so does not mix with the time on standard error.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, timeFile.c_str(), O_WRONLY | O_TRUNC,
                                     0);
    rusage usage{};
    spawnAndWait(all, &actions, &usage);
    posix_spawn_file_actions_destroy(&actions);

    // --time prints the elapsed seconds of the query as the last line.
    const std::string time = lastLine(timeFile);
    Sample sample;
    sample.seconds = std::atof(time.c_str());
    sample.peakKb = std::atol(lastLine(memFile).c_str());
    ::unlink(timeFile.c_str());
    ::unlink(memFile.c_str());
    // atof gives 0 for text that is not a number, so an unexpected last line ends up here, as does
    // a printed time of zero.
    if (sample.seconds <= 0) fail("no time from clickhouse-client --time: '" + time + "'");
    return sample;
}

// Takes the smallest of three whole-process times for a trivial query, as an estimate of what
// starting and connecting costs.
double clickhouseClientStartup(const Server& s) {
    std::vector<std::string> all = {clientProgram(),        "--host",  s.host,    "--port",
                                    std::to_string(s.port), "--query", "SELECT 1"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    rusage usage{};
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, spawnAndWait(all, &actions, &usage));
    posix_spawn_file_actions_destroy(&actions);
    return best;
}

DriverPeer::DriverPeer(const Server& s) {
    (void)s;  // driver_peer.py reads QVX_CH_HOST / QVX_CH_PORT itself
    const char* py = std::getenv("QVX_BENCH_PYTHON");
    std::string python = py && *py ? py : QVX_BENCH_PYTHON_DEFAULT;
    // Neither access nor posix_spawn searches PATH, so python has to be a path, not a bare program
    // name.
    if (::access(python.c_str(), X_OK) != 0) {
        std::printf("  (python clickhouse-driver peer left out: no %s)\n", python.c_str());
        return;
    }
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the pipe ends out of programs started later, which could otherwise hold them
    // open and hide the end of file from either side. dup2 clears the flag on the child's standard
    // streams.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> args = {python, QVX_BENCH_DIR "/driver_peer.py"};
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) fail("cannot start " + python);
    m_pid = pid;
    m_in = fdopen(toChild[1], "w");
    m_out = fdopen(fromChild[0], "r");
    // An empty command sends nothing and just waits for the greeting, "ready " followed by the
    // version.
    const std::string hello = command("");
    if (hello.compare(0, 6, "ready ") != 0) {
        std::printf("  (python clickhouse-driver peer left out: %s)\n", hello.c_str());
        // Only the input is closed here; m_out and m_pid stay set for the destructor, which closes
        // the one and waits for the other.
        fclose(m_in);
        m_in = nullptr;
        return;
    }
    m_version = hello.substr(6);
}

// The input is closed before the wait, because a peer still waiting for commands would otherwise
// never end and waitpid would block.
DriverPeer::~DriverPeer() {
    if (m_in) {
        std::fputs("quit\n", m_in);
        fclose(m_in);
    }
    if (m_out) fclose(m_out);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
}

// One line out, one line back: the line must hold no newline, or the answers would no longer match
// the requests. Without the flush the request could stay in the stdio buffer while both processes
// wait.
std::string DriverPeer::command(const std::string& line) {
    if (!line.empty()) {
        std::fputs((line + "\n").c_str(), m_in);
        std::fflush(m_in);
    }
    char buf[512];
    if (!std::fgets(buf, sizeof buf, m_out)) fail("the python peer ended");
    std::string answer(buf);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// The answer holds seconds, rows and peak in that order. If the first does not parse, *rows keeps
// the caller's value.
Sample DriverPeer::read(const std::string& db, const std::string& sql, uint64_t* rows) {
    std::istringstream answer(command("read " + db + " " + sql));
    Sample s;
    answer >> s.seconds >> *rows >> s.peakKb;
    return s;
}

uint64_t DriverPeer::load(const std::string& db, const std::string& sql) {
    return std::strtoull(command("load " + db + " " + sql).c_str(), nullptr, 10);
}

Sample DriverPeer::insert(const std::string& db, const std::string& table,
                          const std::string& columns) {
    std::istringstream answer(command("insert " + db + " " + table + " " + columns));
    Sample s;
    answer >> s.seconds >> s.peakKb;
    return s;
}

// The lambdas hold s and python by reference, so both must outlive sides; db and sql are copied.
void addReadPeers(std::vector<Side>& sides, const Server& s, const std::string& db,
                  const std::string& sql, uint64_t rows, DriverPeer& python) {
    sides.push_back({"clickhouse-client --format Null (--time)", [&s, db, sql] {
                         return runClickhouseClient(s, db, {"--format", "Null", "--query", sql});
                     }});
    if (!python.available()) return;
    sides.push_back(
        {"clickhouse-driver " + python.version() + ", numpy", [&python, db, sql, rows] {
             uint64_t got = 0;
             const Sample sample = python.read(db, sql, &got);
             // got starts at 0, so an error text in place of numbers fails this check as well, as
             // long as rows are expected.
             if (got != rows) {
                 fail(fmt::format("clickhouse-driver read {} rows, expected {}", got, rows));
             }
             return sample;
         }});
}

// The first pass is a warm-up whose samples are thrown away. prepare, if given, gets the index of
// the side about to run and stays outside that side's own measurement.
void runPaired(std::vector<Side>& sides, int rounds, const std::function<void(size_t)>& prepare) {
    for (size_t i = 0; i < sides.size(); ++i) {
        if (prepare) prepare(i);
        sides[i].run();
    }
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < sides.size(); ++k) {
            // Shifts the starting side by one each round, so that no side always runs first or
            // after the same pause: three sides run 0 1 2, then 1 2 0, then 2 0 1.
            const size_t i = (static_cast<size_t>(r) + k) % sides.size();
            if (prepare) prepare(i);
            sides[i].samples.push_back(sides[i].run());
        }
    }
}

// Needs at least one side, and a sample in each, since it takes the front and the minimum
// unchecked. Time per row comes from the minimum: 0.05 s for 1,000,000 rows is 50 ns.
void printSides(const std::string& title, uint64_t rows, const std::vector<Side>& sides) {
    std::printf("%s (%zu paired rounds)\n", title.c_str(), sides.front().samples.size());
    std::printf("  %-40s %9s %9s %9s %10s\n", "", "min s", "median s", "ns/row", "peak MB");
    std::vector<double> mins;
    for (const Side& side : sides) {
        std::vector<double> t;
        long peak = 0;
        for (const Sample& s : side.samples) {
            t.push_back(s.seconds);
            peak = std::max(peak, s.peakKb);
        }
        const double mn = *std::min_element(t.begin(), t.end());
        mins.push_back(mn);
        std::printf("  %-40s %9.3f %9.3f %9.1f %10.1f\n", side.name.c_str(), mn, median(t),
                    mn * 1e9 / double(rows), peak / 1024.0);
    }
    // The first side is the numerator, so a value below 1 means it was faster: 0.05 s against 0.10
    // s prints 0.50 x.
    for (size_t i = 1; i < sides.size(); ++i) {
        std::printf("  ratio of minimums, %s / %s: %.2f x\n", sides[0].name.c_str(),
                    sides[i].name.c_str(), mins[0] / mins[i]);
    }
    std::fflush(stdout);
}

void printMachine() {
    std::ifstream f("/proc/loadavg");
    std::string load;
    std::getline(f, load);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                load.c_str());
}

}  // namespace bench
