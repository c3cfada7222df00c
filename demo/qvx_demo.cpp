// qvx_demo: imports a small generated market into ClickHouse with the
// bulkferry plug-in and reads it back with the ledgerlink K-data driver.
//
//   qvx_demo            server from QVX_CH_HOST / QVX_CH_PORT (default
//                       127.0.0.1:9000), e.g. under scripts/with-clickhouse.sh
//
// The market is "SH" with the index SH000001 and four stocks: three years of
// day bars and five days of one-minute bars (with the 5-minute bars made from
// them), all generated from fixed seeds. The program sets up the market and a
// stock type in "qvx_base", imports the bars, derives the coarser tables,
// reads every imported table back and compares it record by record. It
// prints "round trip OK" and exits 0 only when everything came back equal.
#include "common_clickhouse/sql/BaseSchema.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/KQuery.h"
#include "quanvex/Log.h"
#include "quanvex/Null.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <clickhouse/client.h>
#include <clickhouse/scalar.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace qvx;

struct StockDef {
    std::string code;
    std::string name;
    int64_t startPrice;  // thousandths
};

const std::string kMarket = "SH";
const std::vector<StockDef> kStocks = {
    {"000001", "上证指数", 3500000}, {"600000", "浦发银行", 10500}, {"600036", "招商银行", 42800},
    {"600519", "贵州茅台", 1980000}, {"601318", "中国平安", 61200},
};

// A small deterministic generator, so every run and every platform makes
// the same market.
class SplitMix {
public:
    explicit SplitMix(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [-range, range].
    int64_t around(int64_t range) { return int64_t(next() % uint64_t(2 * range + 1)) - range; }

private:
    uint64_t m_state;
};

// Bars are made in the stored units (prices in thousandths on a 0.01 grid,
// amount in ten-thousandths, volume in thousandths), so the doubles that go
// in are exactly those a reader computes when it divides.
// A step is about 1/stepDivisor of the price.
KRecord makeBar(const Datetime& d, int64_t& price, SplitMix& rnd, int64_t lots,
                int64_t stepDivisor) {
    const int64_t tick = 10;  // 0.01 in thousandths
    const int64_t step = std::max<int64_t>(tick, price / stepDivisor / tick * tick);
    const int64_t open = price;
    const int64_t close = std::max<int64_t>(tick, open + rnd.around(3) * step);
    const int64_t high = std::max(open, close) + int64_t(rnd.next() % 3) * step;
    const int64_t low =
        std::max<int64_t>(tick, std::min(open, close) - int64_t(rnd.next() % 3) * step);
    const int64_t shares = (lots + int64_t(rnd.next() % uint64_t(lots))) * 100;
    // Amount in ten-thousandths: shares times the mid price, rounded to fen.
    const int64_t amount = shares * ((high + low) / 2) / 10 * 100;
    price = close;
    return KRecord(d, open / kStoredPriceScale, high / kStoredPriceScale, low / kStoredPriceScale,
                   close / kStoredPriceScale, amount / kStoredAmountScale, double(shares));
}

bool isTradingMinute(int hhmm) {
    return (hhmm >= 931 && hhmm <= 1130) || (hhmm >= 1301 && hhmm <= 1500);
}

struct StockBars {
    KRecordList day, min, min5;
};

StockBars generate(const StockDef& s, uint64_t seed) {
    StockBars out;
    SplitMix rnd(seed);
    int64_t price = s.startPrice;
    std::vector<Datetime> days;
    for (Datetime d(2021, 1, 4); d <= Datetime(2023, 12, 29); d = d + Days(1)) {
        if (d.dayOfWeek() != 0 && d.dayOfWeek() != 6) days.push_back(d);
    }
    for (const Datetime& d : days) out.day.push_back(makeBar(d, price, rnd, 5000, 400));

    // The last five trading days again, minute by minute, each day starting
    // from the open of its day bar.
    for (size_t i = days.size() - 5; i < days.size(); ++i) {
        int64_t minutePrice = std::llround(out.day[i].openPrice * kStoredPriceScale);
        for (int m = 0; m < 24 * 60; ++m) {
            const int hhmm = (m / 60) * 100 + m % 60;
            if (!isTradingMinute(hhmm)) continue;
            out.min.push_back(makeBar(days[i] + Minutes(m), minutePrice, rnd, 20, 5000));
        }
    }
    // 5-minute bars from each run of five minute bars.
    for (size_t i = 0; i + 5 <= out.min.size(); i += 5) {
        KRecord k = out.min[i + 4];
        k.openPrice = out.min[i].openPrice;
        int64_t amount = 0, volume = 0;
        for (size_t j = i; j < i + 5; ++j) {
            k.highPrice = std::max(k.highPrice, out.min[j].highPrice);
            k.lowPrice = std::min(k.lowPrice, out.min[j].lowPrice);
            amount += std::llround(out.min[j].transAmount * kStoredAmountScale);
            volume += std::llround(out.min[j].transCount);
        }
        k.transAmount = amount / kStoredAmountScale;
        k.transCount = double(volume);
        out.min5.push_back(k);
    }
    return out;
}

// The base-information database of common_clickhouse/sql/base_schema.sql,
// with the built-in stock types (demo/read_kdata.py loads the market through
// it; weights at load, finance reports when an indicator asks for them).
void createBaseTables(clickhouse::Client& ch) {
    for (const std::string& statement : baseSchemaStatements()) ch.Execute(statement);
}

// The demo's stocks in qvx_base.stock, once.
void addStocks(clickhouse::Client& ch, uint64_t rowsThere) {
    if (rowsThere > 0) return;
    auto market = std::make_shared<clickhouse::ColumnString>();
    auto code = std::make_shared<clickhouse::ColumnString>();
    auto name = std::make_shared<clickhouse::ColumnString>();
    auto type = std::make_shared<clickhouse::ColumnInt32>();
    auto valid = std::make_shared<clickhouse::ColumnInt32>();
    auto start = std::make_shared<clickhouse::ColumnInt32>();
    auto end = std::make_shared<clickhouse::ColumnInt32>();
    for (const StockDef& s : kStocks) {
        market->Append(kMarket);
        code->Append(s.code);
        name->Append(s.name);
        type->Append(12);
        valid->Append(1);
        start->Append(19900101);
        end->Append(99999999);
    }
    clickhouse::Block block;
    block.AppendColumn("market", market);
    block.AppendColumn("code", code);
    block.AppendColumn("name", name);
    block.AppendColumn("type", type);
    block.AppendColumn("valid", valid);
    block.AppendColumn("startDate", start);
    block.AppendColumn("endDate", end);
    ch.Insert("qvx_base.stock", block);
}

std::string barText(const KRecord& k) {
    return fmt::format(
        "{}  open {:.2f}  high {:.2f}  low {:.2f}  close {:.2f}  amount {:.2f}  vol {:.0f}",
        k.datetime.str(), k.openPrice, k.highPrice, k.lowPrice, k.closePrice, k.transAmount,
        k.transCount);
}

// The number of distinct periods the day or minute bars fall into.
size_t periods(const KRecordList& bars, Datetime (*periodEnd)(const Datetime&)) {
    std::vector<Datetime> ends;
    for (const KRecord& k : bars) ends.push_back(periodEnd(k.datetime));
    std::sort(ends.begin(), ends.end());
    return size_t(std::unique(ends.begin(), ends.end()) - ends.begin());
}

int run() {
    const std::string host = std::getenv("QVX_CH_HOST") ? std::getenv("QVX_CH_HOST") : "127.0.0.1";
    const int port = std::getenv("QVX_CH_PORT") ? std::atoi(std::getenv("QVX_CH_PORT")) : 9000;
    // The plug-ins report each step at info level; the summary below says enough.
    getQuanvexLogger()->set_level(spdlog::level::warn);

    clickhouse::ClientOptions options;
    options.SetHost(host).SetPort(static_cast<uint16_t>(port));
    clickhouse::Client ch(options);
    createBaseTables(ch);
    addStocks(ch, clickhouse::SelectUInt64(ch, "select count() from qvx_base.stock"));

    PluginManager plugins;
    auto* importer = plugins.getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
    auto* ledgerlink = plugins.getPlugin<DataDriverPluginInterface>("ledgerlink");
    if (!importer || !ledgerlink) {
        fmt::print("cannot load the bulkferry and ledgerlink plug-ins from {}\n", plugins.dir());
        return 1;
    }

    importer->setConfig(host, port, "default", "", "qvx_base");
    bool ok = importer->addMarket(kMarket, "上海证券交易所", "Shanghai Stock Exchange", "000001",
                                  930, 1130, 1300, 1500);
    ok = importer->addStockType(12, "DEMO A-share", 2, 0.01, 0.01, 100, 1000000) && ok;
    if (!ok) {
        fmt::print("adding the market or the stock type failed (see the log above)\n");
        return 1;
    }

    std::map<std::string, StockBars> bars;
    uint64_t seed = 20240101;
    for (const StockDef& s : kStocks) {
        const StockBars& b = bars[s.code] = generate(s, seed++);
        importer->addKRecordList(kMarket, s.code, b.day, KQuery::DAY);
        importer->addKRecordList(kMarket, s.code, b.min, KQuery::MIN);
        importer->addKRecordList(kMarket, s.code, b.min5, KQuery::MIN5);
        importer->updateIndex(kMarket, s.code, KQuery::DAY);
        importer->updateIndex(kMarket, s.code, KQuery::MIN5);
    }

    KDataDriverPtr driver = ledgerlink->getKDataDriver();
    Parameter p;
    p.set<std::string>("host", host);
    p.set<std::string>("port", std::to_string(port));
    p.set<std::string>("db", "qvx_data");
    if (!driver || !driver->init(p)) {
        fmt::print("the ledgerlink K-data driver could not connect\n");
        return 1;
    }
    auto all = [](const KQuery::KType& t) { return KQueryByIndex(0, Null<int64_t>(), t); };

    fmt::print(
        "Market {} in qvx_base.market: {} row(s); stock type 12: {} row(s)\n", kMarket,
        clickhouse::SelectUInt64(ch, "select count() from qvx_base.market where market='SH'"),
        clickhouse::SelectUInt64(ch, "select count() from qvx_base.stocktypeinfo where type=12"));
    fmt::print("\n{:<12}", "rows");
    const std::vector<KQuery::KType> types = {
        KQuery::DAY, KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER, KQuery::HALFYEAR, KQuery::YEAR,
        KQuery::MIN, KQuery::MIN5, KQuery::MIN15, KQuery::MIN30,   KQuery::MIN60,    KQuery::HOUR2};
    for (const auto& t : types) fmt::print("{:>9}", t);
    fmt::print("\n");

    size_t mismatches = 0;
    for (const StockDef& s : kStocks) {
        const StockBars& b = bars[s.code];
        fmt::print("{:<12}", kMarket + s.code);
        std::map<KQuery::KType, size_t> got;
        for (const auto& t : types) {
            got[t] = driver->getKRecordList(kMarket, s.code, all(t)).size();
            fmt::print("{:>9}", got[t]);
        }
        fmt::print("\n");
        for (const auto& [type, imported] :
             {std::pair<KQuery::KType, const KRecordList*>{KQuery::DAY, &b.day},
              {KQuery::MIN, &b.min},
              {KQuery::MIN5, &b.min5}}) {
            const KRecordList back = driver->getKRecordList(kMarket, s.code, all(type));
            if (back != *imported) {
                ++mismatches;
                fmt::print("  {} {}: {} records imported, {} read back, not equal\n", s.code, type,
                           imported->size(), back.size());
            }
        }
        // Every period of the base bars has its derived row.
        const std::pair<KQuery::KType, size_t> derived[] = {
            {KQuery::WEEK, periods(b.day, [](const Datetime& d) { return d.startOfWeek(); })},
            {KQuery::MONTH, periods(b.day, [](const Datetime& d) { return d.endOfMonth(); })},
            {KQuery::YEAR, periods(b.day, [](const Datetime& d) { return d.endOfYear(); })},
            {KQuery::HOUR2, periods(b.min5, [](const Datetime& d) {
                 return d.startOfDay() + Hours(d.hour() * 100 + d.minute() <= 1130 ? 11 : 15);
             })}};
        for (const auto& [type, expected] : derived) {
            if (got[type] != expected) {
                ++mismatches;
                fmt::print("  {} {}: {} rows, {} periods\n", s.code, type, got[type], expected);
            }
        }
    }

    const std::string code = "600519";
    fmt::print("\nLast day bars of {}{} as read back:\n", kMarket, code);
    const KRecordList day =
        driver->getKRecordList(kMarket, code, KQueryByIndex(-3, Null<int64_t>(), KQuery::DAY));
    for (const KRecord& k : day) fmt::print("  {}\n", barText(k));
    fmt::print("Last week and month bars:\n");
    for (const auto& t : {KQuery::WEEK, KQuery::MONTH}) {
        for (const KRecord& k :
             driver->getKRecordList(kMarket, code, KQueryByIndex(-1, Null<int64_t>(), t))) {
            fmt::print("  {:<6} {}\n", t, barText(k));
        }
    }
    fmt::print("Last 2-hour bars:\n");
    for (const KRecord& k :
         driver->getKRecordList(kMarket, code, KQueryByIndex(-2, Null<int64_t>(), KQuery::HOUR2))) {
        fmt::print("  {}\n", barText(k));
    }

    if (mismatches != 0) {
        fmt::print("\nround trip FAILED: {} mismatch(es)\n", mismatches);
        return 1;
    }
    fmt::print("\nround trip OK\n");
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        fmt::print("qvx_demo failed: {}\n", e.what());
        return 1;
    }
}
