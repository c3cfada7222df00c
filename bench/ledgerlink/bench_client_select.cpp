// Our ClickHouse client against clickhouse-client and python
// clickhouse-driver: one SELECT of one-minute K-line rows (market, code,
// date, prices, amount, volume), read into memory by ours, thrown away by
// clickhouse-client (--format Null, its own --time figure) and read columnar
// into numpy arrays by clickhouse-driver, in paired, alternating rounds.
//
//   scripts/with-clickhouse.sh <build>/bin/bench_client_select [rows...] [rounds]
//   (default: 7 rounds, 1000000 rows)
#include "bench_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A row as a reader keeps it.
struct Row {
    std::string market, code;
    uint32_t date, open, high, low, close;
    uint64_t amount, volume;
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args = bench::parseArgs(argc, argv, {1000000});
    const int rounds = args.rounds;
    const std::vector<uint64_t>& sizes = args.sizes;
    const bench::Server server = bench::serverFromEnv();
    bench::printMachine();
    bench::DriverPeer python(server);
    const std::string sql =
        "select market, code, date, open, high, low, close, amount, volume from min_k "
        "where market='SH' and code='600000' order by date";

    for (const uint64_t rows : sizes) {
        bench::BenchTable table(server, "client", rows);
        clickhouse::Client client(bench::optionsFor(server).SetDefaultDatabase(table.db()));
        std::vector<Row> out;
        auto ours = [&] {
            out.clear();
            out.reserve(rows);
            client.Select(sql, [&out](const clickhouse::Block& b) {
                const size_t n = b.GetRowCount();
                if (n == 0) return;
                auto market = b[0]->AsStrict<clickhouse::ColumnString>();
                auto code = b[1]->AsStrict<clickhouse::ColumnString>();
                auto date = b[2]->AsStrict<clickhouse::ColumnDateTime>();
                auto open = b[3]->AsStrict<clickhouse::ColumnUInt32>();
                auto high = b[4]->AsStrict<clickhouse::ColumnUInt32>();
                auto low = b[5]->AsStrict<clickhouse::ColumnUInt32>();
                auto close = b[6]->AsStrict<clickhouse::ColumnUInt32>();
                auto amount = b[7]->AsStrict<clickhouse::ColumnUInt64>();
                auto volume = b[8]->AsStrict<clickhouse::ColumnUInt64>();
                for (size_t i = 0; i < n; ++i) {
                    out.push_back(Row{std::string((*market)[i]), std::string((*code)[i]),
                                      date->GetData()[i], (*open)[i], (*high)[i], (*low)[i],
                                      (*close)[i], (*amount)[i], (*volume)[i]});
                }
            });
            if (out.size() != rows) {
                std::fprintf(stderr, "read %zu rows, expected %llu\n", out.size(),
                             static_cast<unsigned long long>(rows));
                std::exit(1);
            }
        };
        std::vector<bench::Side> sides;
        sides.push_back({"our client, rows into memory", [&] { return bench::measureOwn(ours); }});
        bench::addReadPeers(sides, server, table.db(), sql, rows, python);
        bench::runPaired(sides, rounds);
        bench::printSides(fmt::format("SELECT of {} one-minute K-line rows", rows), rows, sides);
    }
    bench::printMachine();
    return 0;
}
