// The derived K types on the road a live user takes: day bars imported one
// day at a time (addKRecordList of the day's bar, then updateIndex(DAY)) and
// 5-minute bars one bar at a time (then updateIndex(MIN5)), for three stocks.
// After every step, every derived type read through ledgerlink K-data
// drivers equals the host's own grouping (quanvex/KLinePeriods.h,
// MarketFixture::derive) of the base bars stored so far, the newest, still
// open, period included: the bulk read of the three stocks at every step,
// and the reads of one stock (record lists by index, negative starts too,
// and by date, counts, index ranges) a group at a time in turn, so that
// each stock has had every read every 18 steps. At checkpoints (mid-week, a
// month's end, the end) every read of every stock, and the whole-table
// load, equal the host's grouping and those of the same base bars imported
// in one call under a market key of their own. The same after a remove from
// a Wednesday and corrected bars for the rest of the week. A derived table
// read with plain SQL holds no doubled and no wrong row, and the road logs
// no warning. The types are read side by side, a driver each.
//
// The first difference ends the test (ASSERT), so a fault shows in seconds
// and names the step, the read and the bar.
#include "kdata_fixture.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/Log.h"
#include "quanvex/testing/MarketFixture.h"

#include <clickhouse/columns/numeric.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvx;
using qvx::test::MarketRoad;

namespace {

const std::vector<KQuery::KType> kDayTargets = {KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER,
                                                KQuery::HALFYEAR, KQuery::YEAR};
const std::vector<KQuery::KType> kMin5Targets = {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60,
                                                 KQuery::HOUR2};

KQuery whole(const KQuery::KType& k) { return KQueryByIndex(0, Null<int64_t>(), k); }

std::string text(const KRecord& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

// What one source answers to the reads of one stock and type: each list
// read under its name, and the counts and index ranges as numbers ({0} for
// no range, {1, start, end} for one).
struct Reads {
    std::map<std::string, KRecordList> lists;
    std::map<std::string, std::vector<size_t>> numbers;
};

// The first difference between two sets of reads, or success.
::testing::AssertionResult sameReads(const Reads& got, const Reads& want) {
    for (const auto& [key, w] : want.lists) {
        auto it = got.lists.find(key);
        if (it == got.lists.end()) return ::testing::AssertionFailure() << key << ": not read";
        const KRecordList& g = it->second;
        for (size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
            if (i >= g.size() || i >= w.size() || g[i] != w[i]) {
                return ::testing::AssertionFailure()
                       << key << ": " << g.size() << " bars, expected " << w.size()
                       << "; first difference at " << i << ": got "
                       << (i < g.size() ? text(g[i]) : "nothing") << ", expected "
                       << (i < w.size() ? text(w[i]) : "nothing");
            }
        }
    }
    for (const auto& [key, w] : want.numbers) {
        auto it = got.numbers.find(key);
        if (it == got.numbers.end()) return ::testing::AssertionFailure() << key << ": not read";
        if (it->second != w) {
            return ::testing::AssertionFailure()
                   << key << ": got " << fmt::format("{}", fmt::join(it->second, " "))
                   << ", expected " << fmt::format("{}", fmt::join(w, " "));
        }
    }
    if (got.lists.size() != want.lists.size() || got.numbers.size() != want.numbers.size()) {
        return ::testing::AssertionFailure() << "another set of reads";
    }
    return ::testing::AssertionSuccess();
}

// The reads of a stock, either through a K-data driver or from bars held in
// memory (a Stock given its lists, which answers as the host does).
class Source {
public:
    virtual ~Source() = default;
    virtual KRecordList list(const std::string& code, const KQuery& q) = 0;
    virtual size_t count(const std::string& code, const KQuery::KType& k) = 0;
    virtual std::vector<size_t> range(const std::string& code, const KQuery& q) = 0;
};

class DriverSource : public Source {
public:
    DriverSource(KDataDriverPtr d, std::string market) : m_d(std::move(d)), m_market(market) {}
    KRecordList list(const std::string& code, const KQuery& q) override {
        return m_d->getKRecordList(m_market, code, q);
    }
    size_t count(const std::string& code, const KQuery::KType& k) override {
        return m_d->getCount(m_market, code, k);
    }
    std::vector<size_t> range(const std::string& code, const KQuery& q) override {
        size_t s = 0, e = 0;
        // An empty range answered as a position is no range, as in memory.
        if (!m_d->getIndexRangeByDate(m_market, code, q, s, e) || s >= e) return {0};
        return {1, s, e};
    }

private:
    KDataDriverPtr m_d;
    std::string m_market;
};

class MemorySource : public Source {
public:
    // The stocks' derived bars of the given types.
    void set(const std::string& code, const KQuery::KType& k, KRecordList bars) {
        auto it = m_stocks.find(code);
        if (it == m_stocks.end()) it = m_stocks.emplace(code, Stock("MEM", code)).first;
        it->second.setKRecordList(k, std::move(bars));
    }
    KRecordList list(const std::string& code, const KQuery& q) override {
        return m_stocks.at(code).getKRecordList(q);
    }
    size_t count(const std::string& code, const KQuery::KType& k) override {
        return m_stocks.at(code).getCount(k);
    }
    std::vector<size_t> range(const std::string& code, const KQuery& q) override {
        size_t s = 0, e = 0;
        if (!m_stocks.at(code).getIndexRange(q, s, e) || s >= e) return {0};
        return {1, s, e};
    }

private:
    std::map<std::string, Stock> m_stocks;
};

// The reads of one stock and type, in groups of one or two; `first` and
// `newest` are the dates of the first and the newest base bar stored.
constexpr int kGroups = 6;
Reads stockReads(Source& src, const std::string& code, const KQuery::KType& k, int group,
                 const Datetime& first, const Datetime& newest) {
    Reads r;
    const std::string p = code + " " + k + " ";
    auto byIndex = [&](int64_t s, int64_t e) {
        const std::string to = e == Null<int64_t>() ? "end" : fmt::format("{}", e);
        r.lists[p + fmt::format("index {} {}", s, to)] = src.list(code, KQueryByIndex(s, e, k));
    };
    auto byDate = [&](const std::string& name, const KQuery& q) {
        r.lists[p + "date " + name] = src.list(code, q);
        r.numbers[p + "range " + name] = src.range(code, q);
    };
    switch (group) {
        case 0:
            r.lists[p + "whole"] = src.list(code, whole(k));
            r.numbers[p + "count"] = {src.count(code, k)};
            break;
        case 1:
            byIndex(-1, Null<int64_t>());
            byIndex(-3, -1);
            break;
        case 2:
            byIndex(1, 3);
            break;
        case 3:
            // From the newest base bar on: the open period, whose stamp lies
            // at or after it.
            byDate("from newest", KQueryByDate(newest, Null<Datetime>(), k));
            break;
        case 4:
            byDate("first .. newest + 1 day", KQueryByDate(first, newest + Days(1), k));
            break;
        default:
            // Up to the newest base bar: the open period left out for most
            // types.
            byDate("newest - 40 days .. newest", KQueryByDate(newest - Days(40), newest, k));
    }
    return r;
}

// Reads of several stocks and types into one set.
void merge(Reads& into, Reads more) {
    into.lists.merge(more.lists);
    into.numbers.merge(more.numbers);
}

// Base bars in the stored units, for the plain-SQL check.
ChKLineRow storedRow(const KRecord& k) {
    ChKLineRow r;
    r.date = static_cast<uint32_t>(chSeconds(k.datetime));
    r.open = static_cast<uint32_t>(std::llround(k.openPrice * kStoredPriceScale));
    r.high = static_cast<uint32_t>(std::llround(k.highPrice * kStoredPriceScale));
    r.low = static_cast<uint32_t>(std::llround(k.lowPrice * kStoredPriceScale));
    r.close = static_cast<uint32_t>(std::llround(k.closePrice * kStoredPriceScale));
    r.amount = static_cast<uint64_t>(std::llround(k.transAmount * kStoredAmountScale));
    r.volume = static_cast<uint64_t>(std::llround(k.transCount * kStoredVolumeScale));
    return r;
}

std::string rowText(const ChKLineRow& r) {
    return fmt::format("{} {} {} {} {} {} {}", fromChSeconds(r.date).str(), r.open, r.high, r.low,
                       r.close, r.amount, r.volume);
}

// One base type's road: three stocks, their base bars, what is stored so far.
class DailyRoad : public ::testing::Test {
protected:
    void SetUp() override {
        QVX_REQUIRE_CLICKHOUSE();
        m_imp = &MarketRoad::bulkferry("default");
        m_market = qvx::test::roadMarket();
        // A driver of its own for each derived type, so that the reads of
        // the types run side by side.
        for (const auto* targets : {&kDayTargets, &kMin5Targets}) {
            for (const KQuery::KType& k : *targets) {
                m_drivers[k] = kdata_test::newDriver("qvx_data");
                ASSERT_TRUE(m_drivers[k]);
            }
        }
        m_conn = std::make_unique<ClickHouseConnect>(qvx::test::serverParam());
        m_log = std::make_unique<LogCapture>();
    }

    void TearDown() override {
        // The road logs nothing at warning level or above: nothing is
        // stale, so nothing is to be told. A wait for the deletes of an
        // import that lasts over a second says so, as on any busy server.
        if (m_log) {
            size_t warned = 0;
            std::string firstText;
            for (const LogRecord& r : m_log->records()) {
                if (r.level < spdlog::level::warn) continue;
                if (r.level == spdlog::level::warn && qvx::test::isWaitNote(r.message)) continue;
                if (warned++ == 0) firstText = r.message;
            }
            EXPECT_EQ(warned, 0u) << "the first: " << firstText;
        }
    }

    // The bars of the stocks of a generated market of spec (type k).
    void takeBars(const MarketSpec& spec, const KQuery::KType& k) {
        const MarketFixture f = MarketFixture::build(spec);
        m_bars.clear();
        m_codes.clear();
        for (const Stock& s : f.stocks()) {
            m_codes.push_back(s.code());
            m_bars.push_back(s.getKRecordList(whole(k)));
        }
        m_stored.assign(m_codes.size(), KRecordList());
    }

    // Which reads of which stocks: every group of every stock, or one group
    // of one.
    struct Pick {
        std::vector<size_t> stocks;
        std::vector<int> groups;
    };
    Pick all() const {
        Pick p;
        for (size_t i = 0; i < m_codes.size(); ++i) p.stocks.push_back(i);
        for (int g = 0; g < kGroups; ++g) p.groups.push_back(g);
        return p;
    }

    // f(t, the driver of targets[t]) for every t, on a thread each; what
    // one throws is turned into a failure.
    template <typename F>
    ::testing::AssertionResult eachTypeAside(const std::vector<KQuery::KType>& targets, F f) {
        std::vector<std::string> failed(targets.size());
        std::vector<std::thread> each;
        for (size_t t = 0; t < targets.size(); ++t) {
            each.emplace_back([&, t] {
                try {
                    f(t, m_drivers.at(targets[t]));
                } catch (const std::exception& e) {
                    failed[t] = targets[t] + ": " + e.what();
                }
            });
        }
        for (std::thread& t : each) t.join();
        for (const std::string& f : failed) {
            if (!f.empty()) return ::testing::AssertionFailure() << f;
        }
        return ::testing::AssertionSuccess();
    }

    // The reads through the driver of market, of the derived types of the
    // stored bars, the types side by side.
    Reads driverReads(const std::string& market, const std::vector<KQuery::KType>& targets,
                      const Pick& pick) {
        std::vector<Reads> of(targets.size());
        auto done = eachTypeAside(targets, [&](size_t t, const KDataDriverPtr& d) {
            DriverSource src(d, market);
            of[t] = readsOf(src, {targets[t]}, pick);
        });
        EXPECT_TRUE(done);
        Reads r;
        for (Reads& x : of) merge(r, std::move(x));
        return r;
    }

    // The same reads of the host's grouping of the stored bars.
    Reads expectedReads(const std::vector<KQuery::KType>& targets, const Pick& pick) {
        MemorySource src;
        for (size_t i = 0; i < m_codes.size(); ++i) {
            for (const KQuery::KType& k : targets) {
                src.set(m_codes[i], k, MarketFixture::derive(m_stored[i], k));
            }
        }
        return readsOf(src, targets, pick);
    }

    Reads readsOf(Source& src, const std::vector<KQuery::KType>& targets, const Pick& pick) {
        Reads r;
        for (size_t i : pick.stocks) {
            for (const KQuery::KType& k : targets) {
                for (int g : pick.groups) {
                    merge(r, stockReads(src, m_codes[i], k, g, m_stored[i].front().datetime,
                                        m_stored[i].back().datetime));
                }
            }
        }
        return r;
    }

    // The bulk read of the three stocks, whole and, when fromNewest holds,
    // from the newest base bar of stock 0 on (the open period), against the
    // host's grouping.
    ::testing::AssertionResult bulkReadRight(KDataDriver& driver, const KQuery::KType& k,
                                             bool fromNewest) {
        std::vector<std::pair<std::string, std::string>> keys;
        for (const std::string& c : m_codes) keys.emplace_back(m_market, c);
        std::vector<KQuery> queries = {KQueryByDate(Datetime::min(), Null<Datetime>(), k)};
        if (fromNewest) {
            queries.push_back(KQueryByDate(m_stored[0].back().datetime, Null<Datetime>(), k));
        }
        for (const KQuery& q : queries) {
            std::unordered_map<std::string, KRecordList> out;
            if (!driver.getKRecordListOfStocks(keys, q, out)) {
                return ::testing::AssertionFailure() << k << ": no bulk read";
            }
            for (size_t i = 0; i < m_codes.size(); ++i) {
                Stock want("MEM", m_codes[i]);
                want.setKRecordList(k, MarketFixture::derive(m_stored[i], k));
                Reads got, expected;
                const std::string key =
                    m_codes[i] + " " + k + " bulk from " + q.startDatetime().str();
                got.lists[key] = out[m_market + m_codes[i]];
                expected.lists[key] = want.getKRecordList(q);
                auto same = sameReads(got, expected);
                if (!same) return same;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The whole-table load of each type, the rows of market alone.
    Reads loadedReads(const std::string& market, const std::vector<KQuery::KType>& targets) {
        std::vector<Reads> of(targets.size());
        auto done = eachTypeAside(targets, [&](size_t t, const KDataDriverPtr& d) {
            std::atomic<bool> stop{false};
            auto all = d->loadAllKRecordList(targets[t], Datetime(2023, 12, 1), stop);
            for (const std::string& c : m_codes) {
                of[t].lists[c + " " + targets[t] + " load"] = all[market + c];
            }
        });
        EXPECT_TRUE(done);
        Reads r;
        for (Reads& x : of) merge(r, std::move(x));
        return r;
    }

    Reads expectedLoads(const std::vector<KQuery::KType>& targets) {
        Reads r;
        for (size_t i = 0; i < m_codes.size(); ++i) {
            for (const KQuery::KType& k : targets) {
                r.lists[m_codes[i] + " " + k + " load"] = MarketFixture::derive(m_stored[i], k);
            }
        }
        return r;
    }

    // The reads of step n besides the bulk read: one group of one stock, in
    // turn, so that every 18 steps each stock has had every read (each read
    // costs the server a few milliseconds, and a step's reads are kept to a
    // few of them).
    Pick stepPick(size_t n) const { return Pick{{n % 3}, {int(n / 3 % kGroups)}}; }

    // The stored bars imported in one call per stock under a new market
    // key, with one updateIndex: the reads there equal the road's.
    ::testing::AssertionResult sameAsOneShot(const KQuery::KType& base,
                                             const std::vector<KQuery::KType>& targets) {
        const std::string once = qvx::test::roadMarket();
        for (size_t i = 0; i < m_codes.size(); ++i) {
            m_imp->addKRecordList(once, m_codes[i], m_stored[i], base);
            m_imp->updateIndex(once, m_codes[i], base);
        }
        auto same =
            sameReads(driverReads(m_market, targets, all()), driverReads(once, targets, all()));
        if (!same) return same << " (the daily road against the one-shot import)";
        same = sameReads(loadedReads(m_market, targets), loadedReads(once, targets));
        if (!same) return same << " (the daily road's load against the one-shot import's)";
        return sameReads(loadedReads(m_market, targets), expectedLoads(targets));
    }

    // The bulk read of all stocks and the picked reads equal the host's
    // grouping of the stored bars; the types side by side.
    ::testing::AssertionResult readsRight(const std::vector<KQuery::KType>& targets,
                                          const Pick& pick) {
        std::vector<::testing::AssertionResult> bulk(targets.size(), ::testing::AssertionSuccess());
        std::vector<Reads> of(targets.size());
        auto done = eachTypeAside(targets, [&](size_t t, const KDataDriverPtr& d) {
            bulk[t] = bulkReadRight(*d, targets[t], pick.groups.size() == size_t(kGroups));
            DriverSource src(d, m_market);
            of[t] = readsOf(src, {targets[t]}, pick);
        });
        if (!done) return done;
        for (const auto& r : bulk) {
            if (!r) return r;
        }
        Reads got;
        for (Reads& x : of) merge(got, std::move(x));
        return sameReads(got, expectedReads(targets, pick));
    }

    // Each stock's next bar, added and indexed as the host does after a
    // close, the stocks side by side (the importer serves several threads).
    void addNext(size_t n, const KQuery::KType& base) {
        std::vector<std::thread> each;
        for (size_t i = 0; i < m_codes.size(); ++i) {
            each.emplace_back([this, i, n, &base] {
                m_imp->addKRecordList(m_market, m_codes[i], {m_bars[i].at(n)}, base);
                m_imp->updateIndex(m_market, m_codes[i], base);
            });
        }
        for (std::thread& t : each) t.join();
        for (size_t i = 0; i < m_codes.size(); ++i) m_stored[i].push_back(m_bars[i].at(n));
    }

    // Stock 0's bars from `from` on removed, and corrected bars (prices a
    // cent or two higher, volumes a lot larger) for the rest of its base
    // bars added in one call, then updateIndex.
    void removeAndCorrect(const KQuery::KType& base, const Datetime& from) {
        m_imp->remove(m_market, m_codes[0], base, from);
        KRecordList& stored = m_stored[0];
        KRecordList corrected;
        while (!stored.empty() && stored.back().datetime >= from) {
            KRecord r = stored.back();
            r.openPrice += 0.01;
            r.highPrice += 0.02;
            r.lowPrice += 0.01;
            r.closePrice += 0.01;
            r.transCount += 100;
            r.transAmount += 100 * r.closePrice;
            r.transAmount = std::round(r.transAmount * 100) / 100;
            corrected.insert(corrected.begin(), r);
            stored.pop_back();
        }
        ASSERT_FALSE(corrected.empty());
        m_imp->addKRecordList(m_market, m_codes[0], corrected, base);
        m_imp->updateIndex(m_market, m_codes[0], base);
        stored.insert(stored.end(), corrected.begin(), corrected.end());
    }

    // The derived tables read with plain SQL: per stock, no two rows of one
    // date, every row the host's grouping of its period, and at most the
    // newest (open) period missing.
    void expectPlainRowsRight(const std::vector<KQuery::KType>& targets) {
        for (const KQuery::KType& k : targets) {
            for (size_t i = 0; i < m_codes.size(); ++i) {
                SCOPED_TRACE(m_codes[i] + " " + k);
                std::vector<ChKLineRow> stored;
                m_conn->select(
                    fmt::format("SELECT toUInt32(date), open, high, low, close, amount, volume "
                                "FROM qvx_data.{} WHERE market='{}' AND code='{}' ORDER BY date",
                                kdataTableName(k), m_market, m_codes[i]),
                    [&](const clickhouse::Block& b) {
                        for (size_t r = 0; r < b.GetRowCount(); ++r) {
                            ChKLineRow row;
                            row.date = b[0]->As<clickhouse::ColumnUInt32>()->At(r);
                            row.open = b[1]->As<clickhouse::ColumnUInt32>()->At(r);
                            row.high = b[2]->As<clickhouse::ColumnUInt32>()->At(r);
                            row.low = b[3]->As<clickhouse::ColumnUInt32>()->At(r);
                            row.close = b[4]->As<clickhouse::ColumnUInt32>()->At(r);
                            row.amount = b[5]->As<clickhouse::ColumnUInt64>()->At(r);
                            row.volume = b[6]->As<clickhouse::ColumnUInt64>()->At(r);
                            stored.push_back(row);
                        }
                    },
                    [&] { stored.clear(); });
                std::vector<ChKLineRow> base;
                for (const KRecord& r : m_stored[i]) base.push_back(storedRow(r));
                const std::vector<ChKLineRow> want =
                    groupIntoPeriods(k, base, false, Datetime()).rows;
                ASSERT_FALSE(want.empty());
                std::map<uint32_t, const ChKLineRow*> byDate;
                for (const ChKLineRow& w : want) byDate[w.date] = &w;
                size_t wrong = 0, doubled = 0;
                std::string firstWrong;
                for (size_t r = 0; r < stored.size(); ++r) {
                    if (r > 0 && stored[r].date == stored[r - 1].date) ++doubled;
                    auto it = byDate.find(stored[r].date);
                    const bool right =
                        it != byDate.end() && rowText(*it->second) == rowText(stored[r]);
                    if (!right && wrong++ == 0) {
                        firstWrong = rowText(stored[r]) + ", expected " +
                                     (it == byDate.end() ? "no row" : rowText(*it->second));
                    }
                }
                EXPECT_EQ(doubled, 0u);
                EXPECT_EQ(wrong, 0u)
                    << "of " << stored.size() << " rows; the first: " << firstWrong;
                // Every closed period is stored; the open one may be missing.
                std::map<uint32_t, bool> have;
                for (const ChKLineRow& s : stored) have[s.date] = true;
                for (size_t w = 0; w + 1 < want.size(); ++w) {
                    EXPECT_TRUE(have.count(want[w].date)) << rowText(want[w]) << " is missing";
                }
            }
        }
    }

    ImportKDataToClickHousePluginInterface* m_imp = nullptr;
    std::string m_market;
    std::map<std::string, KDataDriverPtr> m_drivers;  // by derived type
    std::unique_ptr<ClickHouseConnect> m_conn;
    std::unique_ptr<LogCapture> m_log;
    std::vector<std::string> m_codes;
    std::vector<KRecordList> m_bars;    // every bar of each stock
    std::vector<KRecordList> m_stored;  // what is imported so far
};

// Half a year of day bars, 2024-01-02 .. 2024-06-28, a day at a time.
TEST_F(DailyRoad, DayBarsADayAtATime) {
    takeBars(MarketSpec{3, Datetime(2024, 1, 2), 129, false}, KQuery::DAY);
    ASSERT_EQ(m_bars[0].back().datetime, Datetime(2024, 6, 28));
    // A month's end on a Wednesday, mid-week in March, and the end (a
    // quarter's and a half-year's end).
    const DatetimeList checkpoints = {Datetime(2024, 1, 31), Datetime(2024, 3, 13),
                                      Datetime(2024, 6, 28)};
    for (size_t n = 0; n < m_bars[0].size(); ++n) {
        addNext(n, KQuery::DAY);
        const Datetime day = m_stored[0].back().datetime;
        ASSERT_TRUE(readsRight(kDayTargets, stepPick(n))) << "after the day bar of " << day.str();
        if (std::find(checkpoints.begin(), checkpoints.end(), day) != checkpoints.end()) {
            ASSERT_TRUE(readsRight(kDayTargets, all())) << "after " << day.str();
            ASSERT_TRUE(sameAsOneShot(KQuery::DAY, kDayTargets)) << "after " << day.str();
        }
    }
    {
        SCOPED_TRACE("week_k and the other tables read with plain SQL");
        expectPlainRowsRight(kDayTargets);
    }
    // A correction of the last three days: removed from Wednesday
    // 2024-06-26 on, the corrected bars added, updateIndex.
    removeAndCorrect(KQuery::DAY, Datetime(2024, 6, 26));
    ASSERT_TRUE(readsRight(kDayTargets, all())) << "after the correction";
    ASSERT_TRUE(sameAsOneShot(KQuery::DAY, kDayTargets)) << "after the correction";
    expectPlainRowsRight(kDayTargets);
}

// A week of 5-minute bars, 2024-06-24 .. 2024-06-28, one bar at a time.
TEST_F(DailyRoad, FiveMinuteBarsOneBarAtATime) {
    takeBars(MarketSpec{3, Datetime(2024, 6, 24), 5, true}, KQuery::MIN5);
    ASSERT_EQ(m_bars[0].size(), 5u * 48u);
    // Mid-morning of the Wednesday, the end of the Wednesday, the end.
    const DatetimeList checkpoints = {Datetime(2024, 6, 26, 10, 40), Datetime(2024, 6, 26, 15, 0),
                                      Datetime(2024, 6, 28, 15, 0)};
    for (size_t n = 0; n < m_bars[0].size(); ++n) {
        addNext(n, KQuery::MIN5);
        const Datetime at = m_stored[0].back().datetime;
        ASSERT_TRUE(readsRight(kMin5Targets, stepPick(n)))
            << "after the 5-minute bar of " << at.str();
        if (std::find(checkpoints.begin(), checkpoints.end(), at) != checkpoints.end()) {
            ASSERT_TRUE(readsRight(kMin5Targets, all())) << "after " << at.str();
            ASSERT_TRUE(sameAsOneShot(KQuery::MIN5, kMin5Targets)) << "after " << at.str();
        }
    }
    {
        SCOPED_TRACE("min15_k and the other tables read with plain SQL");
        expectPlainRowsRight(kMin5Targets);
    }
    // A correction from the Wednesday's 13:05 bar on.
    removeAndCorrect(KQuery::MIN5, Datetime(2024, 6, 26, 13, 5));
    ASSERT_TRUE(readsRight(kMin5Targets, all())) << "after the correction";
    ASSERT_TRUE(sameAsOneShot(KQuery::MIN5, kMin5Targets)) << "after the correction";
    expectPlainRowsRight(kMin5Targets);
}

}  // namespace
