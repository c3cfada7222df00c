// colwriter_driver: runs the colwriter plug-in from a script on stdin, for the
// Python tests that read the written files back with pyarrow.
//
// The plug-in is loaded by name through the host's plug-in manager. Each input
// line is one command (blank lines and lines starting with '#' are skipped):
//
//   now <YYYY-MM-DD> <hh:mm:ss.ffffff>   set the host's fake clock
//   now real                             use the real clock again
//   writer <id> <dir>                    createParquetWriter(dir)
//   tick <id> <market> <code> <YYYY-MM-DD> <hh:mm:ss.ffffff>
//        <preclose> <open> <high> <low> <close> <amount> <volume>
//        | <bid...> | <bid_amount...> | <ask...> | <ask_amount...>
//                                        add a snapshot to the writer's next batch
//   write <id>                           write the batch gathered so far
//   close <id>                           close()
//   release <id>                         drop the writer (its last reference)
//   repeat <id> <n>                      add n more copies of the batch's last tick
//   limit <bytes>|none                   cap the size of files this process
//                                        writes (RLIMIT_FSIZE), to make writes fail
//   memlimit <bytes>|none                cap the address space (RLIMIT_AS) at
//                                        <bytes> above what the process maps now,
//                                        to make allocations fail
//
// Numbers are read with strtod, so "nan", "inf" and "-1" pass through. Every
// command answers with one line ("ok", "write <id> true|false", or
// "write <id> throw <text>"), preceded by the log records it caused as
// "log <level> <function> | <message>".
//
// Option: --now "<YYYY-MM-DD hh:mm:ss.ffffff>" sets the fake clock at start.
#include "quanvex/Datetime.h"
#include "quanvex/Log.h"
#include "quanvex/QuoteSnapshot.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ColwriterPluginInterface.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Slot {
    std::shared_ptr<qvx::ParquetWriterBase> writer;
    std::vector<qvx::QuoteSnapshot> batch;
};

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Reads "| a b | c | | d" into four vectors.
bool readLadders(std::istringstream& in, qvx::QuoteSnapshot& q) {
    std::vector<double>* target[] = {&q.bid, &q.bid_amount, &q.ask, &q.ask_amount};
    int part = -1;
    std::string token;
    while (in >> token) {
        if (token == "|") {
            if (++part > 3) return false;
        } else if (part < 0) {
            return false;
        } else {
            target[part]->push_back(number(token));
        }
    }
    return part == 3 || part == -1;
}

// The address space the process maps now (VmSize), in bytes.
unsigned long long mappedBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long long kb = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kb;
            return kb * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    throw std::runtime_error("no VmSize in /proc/self/status");
}

void flushLog(qvx::LogCapture& capture, size_t& seen) {
    auto records = capture.records();
    for (; seen < records.size(); ++seen) {
        const auto& r = records[seen];
        auto level = spdlog::level::to_string_view(r.level);
        std::cout << "log " << std::string(level.data(), level.size()) << " " << r.function << " | "
                  << r.message << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--now" && i + 1 < argc) {
            qvx::Datetime::setFakeNow(qvx::Datetime(std::string(argv[++i])));
        } else {
            std::cerr
                << "usage: colwriter_driver [--now \"YYYY-MM-DD hh:mm:ss.ffffff\"] < script\n";
            return 2;
        }
    }

    qvx::LogCapture capture;
    size_t seen = 0;
    qvx::PluginManager manager;
    auto* plugin = manager.getPlugin<qvx::ColwriterPluginInterface>("colwriter");
    flushLog(capture, seen);
    if (!plugin) {
        std::cout << "error plug-in colwriter not loaded\n";
        return 1;
    }
    std::cout << "info " << plugin->info() << "\n";

    std::map<std::string, Slot> slots;
    std::string line;
    int rc = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, id;
        if (!(in >> cmd) || cmd[0] == '#') continue;
        std::string answer = "ok";
        try {
            if (cmd == "now") {
                std::string date, time;
                in >> date;
                if (date == "real") {
                    qvx::Datetime::clearFakeNow();
                } else {
                    in >> time;
                    qvx::Datetime::setFakeNow(qvx::Datetime(date + " " + time));
                }
            } else if (cmd == "writer") {
                std::string dir;
                in >> id >> dir;
                slots[id].writer = plugin->createParquetWriter(dir);
                slots[id].batch.clear();
            } else if (cmd == "tick") {
                qvx::QuoteSnapshot q;
                std::string date, time, v[7];
                in >> id >> q.market >> q.code >> date >> time;
                for (auto& t : v) in >> t;
                q.datetime = qvx::Datetime(date + " " + time);
                q.yesterday_close = number(v[0]);
                q.open = number(v[1]);
                q.high = number(v[2]);
                q.low = number(v[3]);
                q.close = number(v[4]);
                q.amount = number(v[5]);
                q.volume = number(v[6]);
                q.name = "never stored";
                if (!in || !readLadders(in, q)) throw std::runtime_error("bad tick line: " + line);
                slots.at(id).batch.push_back(std::move(q));
            } else if (cmd == "write") {
                in >> id;
                Slot& slot = slots.at(id);
                std::vector<qvx::QuoteSnapshot> batch;
                batch.swap(slot.batch);
                try {
                    answer = "write " + id + (slot.writer->write(batch) ? " true" : " false");
                } catch (const std::exception& e) {
                    answer = "write " + id + " throw " + e.what();
                }
            } else if (cmd == "close") {
                in >> id;
                slots.at(id).writer->close();
            } else if (cmd == "release") {
                in >> id;
                slots.erase(id);
            } else if (cmd == "repeat") {
                size_t n = 0;
                in >> id >> n;
                auto& batch = slots.at(id).batch;
                if (batch.empty()) throw std::runtime_error("repeat needs a tick");
                batch.reserve(batch.size() + n);
                const qvx::QuoteSnapshot last = batch.back();
                batch.insert(batch.end(), n, last);
            } else if (cmd == "memlimit") {
                std::string bytes;
                in >> bytes;
                rlimit lim{};
                getrlimit(RLIMIT_AS, &lim);
                lim.rlim_cur = bytes == "none" ? lim.rlim_max : mappedBytes() + std::stoull(bytes);
                if (setrlimit(RLIMIT_AS, &lim) != 0) throw std::runtime_error("setrlimit failed");
            } else if (cmd == "limit") {
                std::string bytes;
                in >> bytes;
                // Writes past the limit then fail with EFBIG instead of a signal.
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit lim{};
                getrlimit(RLIMIT_FSIZE, &lim);
                lim.rlim_cur = bytes == "none" ? lim.rlim_max : std::stoull(bytes);
                if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                    throw std::runtime_error("setrlimit failed");
            } else {
                throw std::runtime_error("unknown command: " + cmd);
            }
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
            rc = 1;
        }
        flushLog(capture, seen);
        std::cout << answer << std::endl;
    }
    // Writers are released before the plug-in, whose library holds their code.
    slots.clear();
    flushLog(capture, seen);
    return rc;
}
