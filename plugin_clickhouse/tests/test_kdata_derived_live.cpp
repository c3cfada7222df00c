// Derived K types read while another connection imports, as a strategy
// reads beside a live feed: one thread imports a stock's bars one at a time
// (addKRecordList of one bar, then updateIndex), and a K-data driver on
// another connection reads every derived form in a loop meanwhile: lists by
// index (negative starts too) and by date (open-ended too), counts, index
// ranges, the many-stock read and the whole-table load. Each answer must be
// the host's grouping of the first k bars for a k that the base table held
// during the read: from the bars whose add had returned before the read to
// those whose add had begun when it ended. A period twice, a closed period
// missing or an open period made of part of its bars fails.
#include "kdata_fixture.h"

#include "common_clickhouse/testing/ChTestEnv.h"
#include "common_clickhouse/testing/MarketRoad.h"
#include "quanvex/Log.h"
#include "quanvex/Null.h"
#include "quanvex/testing/MarketFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

using namespace qvx;
using qvx::test::MarketRoad;

namespace {

std::string text(const KRecordList& list) {
    std::ostringstream os;
    os << list.size() << " bars";
    if (!list.empty()) os << ", last " << list.back();
    return os.str();
}

// What a read of the stock gives: a list, or numbers.
struct Answer {
    KRecordList list;
    std::vector<size_t> numbers;
    bool operator==(const Answer& o) const { return list == o.list && numbers == o.numbers; }
};

// A read of one form: through the driver, and from bars held in memory.
struct Form {
    std::string name;
    std::function<Answer(KDataDriver&, const std::string& market, const std::string& code)> driver;
    std::function<Answer(Stock&)> memory;
};

std::vector<Form> formsOf(const KQuery::KType& k, const Datetime& mid, const Datetime& last) {
    std::vector<Form> forms;
    auto list = [&](const std::string& name, const KQuery& q) {
        forms.push_back({name,
                         [q](KDataDriver& d, const std::string& m, const std::string& c) {
                             return Answer{d.getKRecordList(m, c, q), {}};
                         },
                         [q](Stock& s) {
                             return Answer{s.getKRecordList(q), {}};
                         }});
    };
    list("index 0 ..", KQueryByIndex(0, Null<int64_t>(), k));
    list("index -5 ..", KQueryByIndex(-5, Null<int64_t>(), k));
    list("index -3 .. -1", KQueryByIndex(-3, -1, k));
    list("index 1 .. 3", KQueryByIndex(1, 3, k));
    list("date whole", KQueryByDate(Datetime::min(), Null<Datetime>(), k));
    list("date from mid", KQueryByDate(mid, Null<Datetime>(), k));
    list("date mid .. last + 1 day", KQueryByDate(mid, last + Days(1), k));
    forms.push_back({"count",
                     [k](KDataDriver& d, const std::string& m, const std::string& c) {
                         return Answer{{}, {d.getCount(m, c, k)}};
                     },
                     [k](Stock& s) {
                         return Answer{{}, {s.getCount(k)}};
                     }});
    const KQuery range = KQueryByDate(mid, last + Days(1), k);
    forms.push_back({"index range",
                     [range](KDataDriver& d, const std::string& m, const std::string& c) {
                         size_t s = 0, e = 0;
                         if (!d.getIndexRangeByDate(m, c, range, s, e) || s >= e) return Answer{};
                         return Answer{{}, {s, e}};
                     },
                     [range](Stock& st) {
                         size_t s = 0, e = 0;
                         if (!st.getIndexRange(range, s, e) || s >= e) return Answer{};
                         return Answer{{}, {s, e}};
                     }});
    for (const Datetime& from : {Datetime::min(), mid}) {
        const KQuery q = KQueryByDate(from, Null<Datetime>(), k);
        forms.push_back({"many stocks from " + from.str(),
                         [q](KDataDriver& d, const std::string& m, const std::string& c) {
                             std::unordered_map<std::string, KRecordList> out;
                             if (!d.getKRecordListOfStocks({{m, c}}, q, out)) return Answer{};
                             return Answer{out[m + c], {}};
                         },
                         [q](Stock& s) {
                             return Answer{s.getKRecordList(q), {}};
                         }});
    }
    forms.push_back(
        {"load",
         [k, mid](KDataDriver& d, const std::string& m, const std::string& c) {
             std::atomic<bool> stop{false};
             auto all = d.loadAllKRecordList(k, mid, stop);
             return Answer{all[m + c], {}};
         },
         [k, mid](Stock& s) {
             return Answer{s.getKRecordList(KQueryByDate(mid, Null<Datetime>(), k)), {}};
         }});
    return forms;
}

// The bars of one stock of a generated market, of type base.
KRecordList barsOf(const MarketSpec& spec, const KQuery::KType& base) {
    const MarketFixture f = MarketFixture::build(spec);
    return f.stocks().front().getKRecordList(KQueryByIndex(0, Null<int64_t>(), base));
}

struct Case {
    KQuery::KType base, derived;
    MarketSpec spec;
    size_t bars;  // how many of them the feed imports one at a time
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.derived << " from " << c.bars << " " << c.base;
}

class KDataDerivedLive : public ::testing::TestWithParam<Case> {};

TEST_P(KDataDerivedLive, EveryReadIsTheGroupingOfTheBarsStoredAtOneMoment) {
    QVX_REQUIRE_CLICKHOUSE();
    const Case& c = GetParam();
    ImportKDataToClickHousePluginInterface& imp = MarketRoad::bulkferry("default");
    const std::string market = qvx::test::roadMarket();
    const std::string code = "600000";
    const KRecordList all = barsOf(c.spec, c.base);
    ASSERT_GE(all.size(), c.bars);
    const KRecordList bars(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.bars));
    const std::vector<Form> forms =
        formsOf(c.derived, bars[bars.size() / 2].datetime, bars.back().datetime);

    // The answers of every form for the first k bars, made when first asked.
    std::map<size_t, std::vector<Answer>> expected;
    auto expectedFor = [&](size_t k) -> const std::vector<Answer>& {
        auto it = expected.find(k);
        if (it != expected.end()) return it->second;
        Stock s("MEM", code);
        s.setKRecordList(c.derived, MarketFixture::derive(
                                        KRecordList(bars.begin(), bars.begin() + k), c.derived));
        std::vector<Answer> answers;
        for (const Form& f : forms) answers.push_back(f.memory(s));
        return expected.emplace(k, std::move(answers)).first->second;
    };

    std::atomic<size_t> begun{0}, added{0};
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        for (size_t i = 0; i < bars.size() && !stop; ++i) {
            begun = i + 1;
            imp.addKRecordList(market, code, KRecordList{bars[i]}, c.base);
            added = i + 1;
            imp.updateIndex(market, code, c.base);
        }
        added = bars.size();
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& stop;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{feed, stop};

    KDataDriverPtr driver = kdata_test::newDriver("qvx_data");
    ASSERT_TRUE(driver);
    // Every form once at least, then round after round until the feed is
    // done.
    size_t reads = 0;
    do {
        for (size_t f = 0; f < forms.size(); ++f) {
            const size_t lo = added;
            const Answer got = forms[f].driver(*driver, market, code);
            const size_t hi = begun;
            ++reads;
            bool right = false;
            for (size_t k = lo; k <= hi && !right; ++k) right = got == expectedFor(k)[f];
            ASSERT_TRUE(right) << c.derived << " " << forms[f].name << " (read " << reads
                               << ") with " << lo << " .. " << hi << " bars stored: got "
                               << text(got.list) << " "
                               << fmt::format("{}", fmt::join(got.numbers, " ")) << ", with " << lo
                               << " expected " << text(expectedFor(lo)[f].list) << " "
                               << fmt::format("{}", fmt::join(expectedFor(lo)[f].numbers, " "));
        }
    } while (added < bars.size());
}

MarketSpec daySpec() {
    MarketSpec s;
    s.stocks = 1;
    s.firstDay = Datetime(2024, 1, 2);
    s.days = 60;
    return s;
}

MarketSpec minuteSpec() {
    MarketSpec s = daySpec();
    s.days = 3;
    s.withMinutes = true;
    return s;
}

INSTANTIATE_TEST_SUITE_P(Feeds, KDataDerivedLive,
                         ::testing::Values(Case{KQuery::DAY, KQuery::WEEK, daySpec(), 60},
                                           Case{KQuery::MIN5, KQuery::MIN15, minuteSpec(), 144}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.derived; });

}  // namespace
