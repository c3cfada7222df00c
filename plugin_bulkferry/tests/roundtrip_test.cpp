// Round trip: records written by bulkferry come back identical through the
// ledgerlink K-data driver, both plug-ins loaded by name as the host does.
#include "test_env.h"

#include "quanvex/KQuery.h"
#include "quanvex/Null.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <map>

namespace {

using namespace qvx;
using namespace bftest;

// Values in the stored units, so that what is written is exactly what a
// reader gets back after dividing.
KRecord storedUnitsBar(const Datetime& d, int i) {
    // For non-negative i, high never falls below open or close and low never rises above them, so
    // every bar is well formed. With i = 100, open is 10100, close 10800, high 10800 + 15 = 10815
    // and low 10100 - 9 = 10091, giving prices 10.1, 10.8, 10.815 and 10.091.
    const int64_t open = 10000 + (i * 37) % 900;
    const int64_t close = 10000 + (i * 53) % 900;
    const int64_t high = std::max(open, close) + i % 17;
    const int64_t low = std::min(open, close) - i % 13;
    return KRecord(d, open / 1000.0, high / 1000.0, low / 1000.0, close / 1000.0,
                   (123456789 + i * 7919) / 10000.0, (500000 + i * 131) / 1000.0);
}

// Dereferences testServer(), so call it only once a server is known to exist. A missing plug-in, a
// null driver and a failed init all come back as nullptr.
KDataDriverPtr ledgerlinkDriver() {
    auto* ll = plugins().getPlugin<DataDriverPluginInterface>("ledgerlink");
    if (!ll) return nullptr;
    KDataDriverPtr driver = ll->getKDataDriver();
    Parameter p;
    p.set<std::string>("host", testServer()->host);
    p.set<std::string>("port", std::to_string(testServer()->port));
    p.set<std::string>("db", "qvx_data");
    return driver && driver->init(p) ? driver : nullptr;
}

// The null end leaves the range open, so a read from index 0 returns the whole series.
KQuery all(const KQuery::KType& ktype) { return KQueryByIndex(0, Null<int64_t>(), ktype); }

TEST(RoundTrip, LedgerlinkReadsBackWhatBulkferryWrote) {
    QVX_REQUIRE_CLICKHOUSE();
    auto* imp = importer();
    ASSERT_NE(imp, nullptr);
    ASSERT_TRUE(configure());
    KDataDriverPtr driver = ledgerlinkDriver();
    ASSERT_NE(driver, nullptr) << "the ledgerlink plug-in could not be loaded or initialised";

    // The count and whole-list comparisons hold only if no other rows are stored under this code.
    const std::string code = uniqueName("RT");
    KRecordList days;
    int i = 0;
    // 78 full weeks from Monday to Friday make 390 day bars; i advances only for days kept, and
    // the minute bars continue from it.
    for (Datetime d(2022, 1, 3); d <= Datetime(2023, 6, 30); d = d + Days(1)) {
        if (d.dayOfWeek() != 0 && d.dayOfWeek() != 6) days.push_back(storedUnitsBar(d, i++));
    }
    KRecordList minutes;
    for (Datetime t(2023, 6, 29, 9, 35); t <= Datetime(2023, 6, 29, 15, 0); t = t + Minutes(5)) {
        const int hhmm = int(t.hour() * 100 + t.minute());
        // Drops 11:35 to 13:00, leaving 24 bars on each side of the break.
        if (hhmm <= 1130 || hhmm >= 1305) {
            minutes.push_back(storedUnitsBar(t, i++));
        }
    }
    std::vector<TimeLineRecord> line;
    std::vector<TransRecord> trades;
    for (int k = 0; k < 240; ++k) {
        const Datetime t = Datetime(2023, 6, 29, 9, 31) + Minutes(k);
        line.emplace_back(t, (10000 + k) / 1000.0, double(1000 + k));
        // The added seconds keep trade times distinct and ascending: k = 59 gives 10:30:59 and k =
        // 60 gives 10:31:00.
        trades.emplace_back(t + Seconds(k % 60), (10000 + 2 * k) / 1000.0, double(100 * k), k % 3);
    }

    // Written as "sh" but read as "SH", so the reads also depend on both spellings reaching the
    // same stock.
    imp->addKRecordList("sh", code, days, KQuery::DAY);
    imp->addKRecordList("sh", code, minutes, KQuery::MIN5);
    imp->addTimeLineList("sh", code, line);
    imp->addTransList("sh", code, trades);
    imp->updateIndex("SH", code, KQuery::DAY);
    imp->updateIndex("SH", code, KQuery::MIN5);

    EXPECT_EQ(driver->getCount("SH", code, KQuery::DAY), days.size());
    EXPECT_EQ(driver->getKRecordList("SH", code, all(KQuery::DAY)), days);
    EXPECT_EQ(driver->getKRecordList("SH", code, all(KQuery::MIN5)), minutes);
    EXPECT_EQ(driver->getTimeLineList("SH", code, all(KQuery::TIMELINE)), line);
    EXPECT_EQ(driver->getTransList("SH", code, all(KQuery::TRANS)), trades);

    // Week bars, built here from the day bars in stored units.
    struct Acc {
        int64_t open, high, low, close, amount, volume;
    };
    std::map<Datetime, Acc> weeks;
    for (const KRecord& k : days) {
        const Datetime end = k.datetime.startOfWeek() + Days(4);
        // Rounds instead of truncating, because a price divided and multiplied again may land just
        // below its whole number.
        const Acc v{std::llround(k.openPrice * 1000),    std::llround(k.highPrice * 1000),
                    std::llround(k.lowPrice * 1000),     std::llround(k.closePrice * 1000),
                    std::llround(k.transAmount * 10000), std::llround(k.transCount * 1000)};
        // The first day of a week supplies its open, and each later day overwrites the close,
        // which is right only because days is in ascending order.
        auto [it, fresh] = weeks.emplace(end, v);
        if (!fresh) {
            it->second.high = std::max(it->second.high, v.high);
            it->second.low = std::min(it->second.low, v.low);
            it->second.close = v.close;
            it->second.amount += v.amount;
            it->second.volume += v.volume;
        }
    }
    KRecordList expectedWeeks;
    for (const auto& [end, a] : weeks) {
        expectedWeeks.emplace_back(end, a.open / 1000.0, a.high / 1000.0, a.low / 1000.0,
                                   a.close / 1000.0, a.amount / 10000.0, a.volume / 1000.0);
    }
    EXPECT_EQ(driver->getKRecordList("SH", code, all(KQuery::WEEK)), expectedWeeks);
    // January 2022 to June 2023 is 18 months; the five-minute bars cover a morning and an
    // afternoon of two hours each.
    EXPECT_EQ(driver->getKRecordList("SH", code, all(KQuery::MONTH)).size(), 18u);
    EXPECT_EQ(driver->getKRecordList("SH", code, all(KQuery::HOUR2)).size(), 2u);
}

}  // namespace
