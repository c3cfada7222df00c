// IRank: the parameter checks, the calculation through the host's
// multi-factor engine and the rank result cache, and the cache key.
#include "IRank.h"

#include "CurvepackCommon.h"
#include "RankFactorCache.h"

#include "quanvex/KData.h"
#include "quanvex/KLinePeriods.h"
#include "quanvex/Log.h"
#include "quanvex/SpotAgent.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/multifactor/MultiFactorBase.h"
#include "quanvex/utilities/ParamValue.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvx {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the rank cache key feeds numbers in the machine's order, taken as little-endian");

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kDefaultMarket = "SH";

class XXH64Sink final : public RankKeySink {
public:
    explicit XXH64Sink(XXH64_state_t* state) : m_state(state) {}
    void feed(const void* bytes, size_t n) override {
        if (n) XXH64_update(m_state, bytes, n);
    }

private:
    XXH64_state_t* m_state;
};

template <typename T>
void feedNumber(RankKeySink& sink, T value) {
    sink.feed(&value, sizeof value);
}

void feedText(RankKeySink& sink, const std::string& text) {
    feedNumber<uint32_t>(sink, static_cast<uint32_t>(text.size()));
    sink.feed(text.data(), text.size());
}

// A parameter value as a type byte and its bytes. int and int64_t are one
// type, as the parameter store lets them replace each other; values that
// have a host hash (blocks, queries) are fed as that hash; texts and lists
// carry their length or count (4 bytes) first.
class ValueFeed {
public:
    enum : uint8_t {
        OTHER,
        BOOL,
        INTEGER,
        DOUBLE,
        STRING,
        DATETIME,
        STOCK,
        BLOCK,
        QUERY,
        KDATA,
        PRICES,
        DATES
    };

    explicit ValueFeed(RankKeySink& sink) : m_sink(sink) {}

    void operator()(bool x) const {
        type(BOOL);
        feedNumber<uint8_t>(m_sink, x ? 1 : 0);
    }
    void operator()(int x) const { (*this)(static_cast<int64_t>(x)); }
    void operator()(int64_t x) const {
        type(INTEGER);
        feedNumber<int64_t>(m_sink, x);
    }
    void operator()(double x) const {
        type(DOUBLE);
        feedNumber<double>(m_sink, x);
    }
    void operator()(const std::string& x) const {
        type(STRING);
        feedText(m_sink, x);
    }
    void operator()(const Datetime& x) const {
        type(DATETIME);
        feedNumber<int64_t>(m_sink, x.ticks());
    }
    void operator()(const Stock& x) const {
        type(STOCK);
        feedText(m_sink, x.market_code());
    }
    void operator()(const Block& x) const {
        type(BLOCK);
        feedNumber<uint64_t>(m_sink, x.strongHash());
    }
    void operator()(const KQuery& x) const {
        type(QUERY);
        feedNumber<uint64_t>(m_sink, x.hash());
    }
    void operator()(const KData& x) const {
        type(KDATA);
        feedText(m_sink, x.getStock().market_code());
        feedNumber<uint64_t>(m_sink, x.getQuery().hash());
    }
    void operator()(const PriceList& x) const {
        type(PRICES);
        feedNumber<uint32_t>(m_sink, static_cast<uint32_t>(x.size()));
        m_sink.feed(x.data(), x.size() * sizeof(double));
    }
    void operator()(const DatetimeList& x) const {
        type(DATES);
        feedNumber<uint32_t>(m_sink, static_cast<uint32_t>(x.size()));
        std::vector<int64_t> ticks(x.size());
        std::transform(x.begin(), x.end(), ticks.begin(),
                       [](const Datetime& d) { return d.ticks(); });
        m_sink.feed(ticks.data(), ticks.size() * sizeof(int64_t));
    }
    // A listed type without its own bytes fails to compile instead of
    // converting to another's.
    template <typename T>
    void operator()(const T&) const = delete;

    // A value of a type the parameters do not hold: its type name.
    void other(const boost::any& v) const {
        type(OTHER);
        feedText(m_sink, demangledTypeName(v.type()));
    }

private:
    void type(uint8_t t) const { feedNumber<uint8_t>(m_sink, t); }

    RankKeySink& m_sink;
};

void feedValue(RankKeySink& sink, const boost::any& v) {
    const ValueFeed feed(sink);
    visitParamValue(v, feed, [&] { feed.other(v); });
}

// The stock whose dates the engine ranks on: the market's index stock, or
// SH000001.
Stock referenceStock(const std::string& market) {
    Stock ref = StockManager::instance().getMarketStock(market);
    return ref.isNull() ? getStock("SH000001") : ref;
}

// A new engine over the block's stocks for the date query, scoring the one
// formula; not calculated.
MultiFactorPtr makeEngine(const Block& block, const KQuery& dateQuery, const std::string& market,
                          const Indicator& formula) {
    const StockList stocks = block.getStockList();
    const FactorSet factors(std::vector<Indicator>{formula}, dateQuery.kType());
    MultiFactorPtr engine =
        MF_EqualWeight(stocks, dateQuery, referenceStock(market), 5, true, 0, false);
    engine->setRefFactorSet(factors);
    return engine;
}

// What a formula reads besides its context's bars: the K types its nodes
// name in "ktype" (an aggregation's finer bars, a group's periods, a K-type
// conversion's bars), those of the references they hold, and the stocks of
// nodes bound to a context of their own.
struct FormulaReads {
    std::vector<KQuery::KType> types;
    StockList stocks;
};

void collectReads(const IndicatorImpPtr& root, FormulaReads& reads,
                  std::vector<const IndicatorImp*>& seen) {
    std::vector<IndicatorImpPtr> nodes;
    if (root) root->getAllSubNodes(nodes);
    for (const IndicatorImpPtr& node : nodes) {
        if (std::find(seen.begin(), seen.end(), node.get()) != seen.end()) continue;
        seen.push_back(node.get());
        const auto& map = node->getParameter().map();
        auto it = map.find("ktype");
        if (it != map.end()) {
            if (const auto* text = paramValueAs<std::string>(it->second)) {
                const std::string ktype =
                    boost::algorithm::to_upper_copy(*text, std::locale::classic());
                if (KQuery::isValidKType(ktype) &&
                    std::find(reads.types.begin(), reads.types.end(), ktype) == reads.types.end()) {
                    reads.types.push_back(ktype);
                }
            }
        }
        std::vector<IndicatorImpPtr> inner;
        node->getSelfInnerNodesWithInputConext(inner);
        for (const IndicatorImpPtr& n : inner) {
            if (n && !n->getContext().getStock().isNull()) {
                reads.stocks.push_back(n->getContext().getStock());
                const KQuery::KType& t = n->getContext().getQuery().kType();
                if (std::find(reads.types.begin(), reads.types.end(), t) == reads.types.end()) {
                    reads.types.push_back(t);
                }
            }
        }
        std::vector<IndicatorImpPtr> held = inner;
        node->getSeparateKTypeLeafSubNodes(held);
        for (const IndicatorImpPtr& n : held) collectReads(n, reads, seen);
    }
}

// XXH64 (seed 0) of one stock's bars: their count, then each bar's date and
// values.
uint64_t barsHash(const KData& k) {
    std::vector<uint64_t> words;
    words.reserve(1 + 7 * k.size());
    words.push_back(k.size());
    for (const KRecord& r : k) {
        words.push_back(static_cast<uint64_t>(r.datetime.ticks()));
        for (double v :
             {r.openPrice, r.highPrice, r.lowPrice, r.closePrice, r.transAmount, r.transCount}) {
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            words.push_back(bits);
        }
    }
    return XXH64(words.data(), words.size() * sizeof(uint64_t), 0);
}

// XXH64 (seed 0) of the dates an engine ranks on.
uint64_t datesHash(const DatetimeList& dates) {
    std::vector<int64_t> ticks(dates.size());
    std::transform(dates.begin(), dates.end(), ticks.begin(),
                   [](const Datetime& d) { return d.ticks(); });
    return XXH64(ticks.data(), ticks.size() * sizeof(int64_t), 0);
}

// The bars a driver reads that an engine of the block over the date query
// reads, into the stamp: of the query's own type, the block's stocks and
// those of nodes bound to a context of their own (ownStocks), over the date
// query; of every other type the formula reads, the same stocks over the
// widest span of whole periods of all those types and the query's own
// around it (a week context's minutes from its first week's Monday on). The
// reference stock gives the engine its dates alone (dateStock).
// Stocks whose bars of a type are in memory are left out: the version of
// the bars in memory stands for them.
void driverReadsOf(RankBarsStamp& stamp, const Block& block, const KQuery& dateQuery,
                   const std::string& market, const Indicator& formula) {
    FormulaReads reads;
    std::vector<const IndicatorImp*> seen;
    collectReads(formula.getImp(), reads, seen);
    StockList stocks = block.getStockList();
    stocks.insert(stocks.end(), reads.stocks.begin(), reads.stocks.end());
    std::sort(stocks.begin(), stocks.end());
    stocks.erase(std::unique(stocks.begin(), stocks.end()), stocks.end());
    stamp.dateQuery = dateQuery;
    stamp.dateStock = referenceStock(market);

    const KQuery::KType& own = dateQuery.kType();
    Datetime first = dateQuery.startDatetime(), last = dateQuery.endDatetime();
    std::vector<KQuery::KType> all = reads.types;
    all.push_back(own);
    for (const KQuery::KType& t : all) {
        if (!first.isNull()) first = std::min(first, getBarSpan(t, first).first);
        if (!last.isNull()) last = std::max(last, getBarSpan(t, last).second);
    }
    auto throughDriver = [&](const KQuery::KType& t) {
        StockList out;
        for (const Stock& s : stocks) {
            if (s.readsBarsThroughDriver(t)) out.push_back(s);
        }
        return out;
    };
    stamp.readTypes = all;
    stamp.ownStocks = throughDriver(own);
    for (const KQuery::KType& t : reads.types) {
        if (t == own) continue;
        RankBarsStamp::DriverRead read{
            KQueryByDate(first, last.isNull() ? last : last + Microseconds(1), t,
                         dateQuery.recoverType()),
            throughDriver(t),
            {}};
        for (const Stock& s : read.stocks) read.inBlock.push_back(block.have(s));
        if (!read.stocks.empty()) stamp.otherReads.push_back(std::move(read));
    }
}

// The bars of another type that the formula reads on a stock of the block
// whose bars of the ranked type are k: those of the read's type over the
// widest span of whole periods of every type the formula reads around k's
// first and last bar, as the read's query is around the date query's. It
// is what an aggregation of that type reads on k when the formula reads no
// third type (KData::getKData). All of the read's query when k is empty.
KQuery spanOf(const KData& k, const RankBarsStamp& stamp, const RankBarsStamp::DriverRead& read) {
    if (k.empty()) return read.query;
    const Datetime front = k.front().datetime, back = k.back().datetime;
    Datetime first = front, last = back;
    for (const KQuery::KType& t : stamp.readTypes) {
        first = std::min(first, getBarSpan(t, front).first);
        last = std::max(last, getBarSpan(t, back).second);
    }
    return KQueryByDate(first, last + Microseconds(1), read.query.kType(),
                        read.query.recoverType());
}

// The hashes of the bars of every other type the stamp names, per read and
// stock, each read in one pass per driver, onto hashes: of a stock of the
// block those within its span (spanOf its bars of the ranked type, ownBars),
// of another all of the read's.
void hashOtherReads(const RankBarsStamp& stamp, const std::function<KData(const Stock&)>& ownBars,
                    std::vector<uint64_t>& hashes) {
    for (const RankBarsStamp::DriverRead& read : stamp.otherReads) {
        const StockListKData bars(read.stocks, read.query);
        for (size_t i = 0; i < read.stocks.size(); ++i) {
            const KData k = read.inBlock[i]
                                ? bars.get(i, spanOf(ownBars(read.stocks[i]), stamp, read))
                                : bars.get(i);
            hashes.push_back(barsHash(k));
        }
    }
}

// What the stamp's hashes come to: XXH64 of the hashes of the own type's
// stocks, then of the other types' reads, then of the dates.
uint64_t combined(const std::vector<uint64_t>& hashes) {
    return XXH64(hashes.data(), hashes.size() * sizeof(uint64_t), 0);
}

// The engine's own reads of the ranked type, hashed as it makes them: the
// formula it scores with is wrapped in a RankReadsNode, which records XXH64
// of the bars of every stock it is calculated on (one slot per stock of the
// stamp's ownStocks) and passes the formula's values on unchanged. So a
// cold rank reads its bars once, and its stamp says what the engine read.
struct EngineReads {
    // Hashes of one list of stocks, one slot per stock, each set by the task
    // that calculates the stock (one per stock).
    struct Slots {
        std::unordered_map<std::string, size_t> of;  // by market code
        std::vector<uint64_t> hashes;
        std::unique_ptr<std::atomic<bool>[]> seen;

        explicit Slots(const StockList& stocks)
            : hashes(stocks.size()), seen(new std::atomic<bool>[stocks.size()]) {
            for (size_t i = 0; i < stocks.size(); ++i) {
                of.emplace(stocks[i].market_code(), i);
                seen[i].store(false, std::memory_order_relaxed);
            }
        }
        void set(size_t slot, uint64_t hash) {
            hashes[slot] = hash;
            seen[slot].store(true, std::memory_order_release);
        }
    };

    const RankBarsStamp& stamp;  // the stamp being made, which outlives this
    Slots own;
    // Per other read: the slots of its stocks of the block.
    std::vector<std::unique_ptr<Slots>> other;

    explicit EngineReads(const RankBarsStamp& s) : stamp(s), own(s.ownStocks) {
        for (const RankBarsStamp::DriverRead& read : s.otherReads) {
            StockList inBlock;
            for (size_t i = 0; i < read.stocks.size(); ++i) {
                if (read.inBlock[i]) inBlock.push_back(read.stocks[i]);
            }
            other.push_back(std::make_unique<Slots>(inBlock));
        }
    }
};

// A K data the formula's nodes hold (their contexts, and those of the
// references and inner nodes they hold) of that stock and query, or none.
bool heldBars(const IndicatorImpPtr& root, const Stock& stock, const KQuery& query, KData& out,
              std::vector<const IndicatorImp*>& seen) {
    std::vector<IndicatorImpPtr> nodes;
    if (root) root->getAllSubNodes(nodes);
    for (const IndicatorImpPtr& node : nodes) {
        if (std::find(seen.begin(), seen.end(), node.get()) != seen.end()) continue;
        seen.push_back(node.get());
        const KData& k = node->getContext();
        if (k.getStock() == stock && k.getQuery() == query) {
            out = k;
            return true;
        }
        std::vector<IndicatorImpPtr> held;
        node->getSelfInnerNodesWithInputConext(held);
        node->getSeparateKTypeLeafSubNodes(held);
        for (const IndicatorImpPtr& n : held) {
            if (heldBars(n, stock, query, out, seen)) return true;
        }
    }
    return false;
}

class RankReadsNode final : public IndicatorImp {
public:
    explicit RankReadsNode(std::shared_ptr<EngineReads> reads)
        : IndicatorImp("RANK_READS", 1), m_reads(std::move(reads)) {}

protected:
    void _calculate(const Indicator& in) override {
        const KData& k = m_context;
        if (m_reads && !k.getStock().isNull() && k.getQuery() == m_reads->stamp.dateQuery) {
            record(k, in);
        }
        const size_t results = std::max<size_t>(1, in.getResultNumber());
        _readyBuffer(in.size(), results);
        for (size_t r = 0; r < results; ++r) {
            if (const double* x = in.data(r)) std::copy(x, x + in.size(), m_pBuffer[r]->data());
        }
        m_discard = std::min(in.discard(), in.size());
    }
    IndicatorImpPtr _clone() override { return std::make_shared<RankReadsNode>(m_reads); }

private:
    // The hashes of the stock's bars the formula read: of the ranked type,
    // k; of another type, the bars within the stock's span, as a node of the
    // formula holds them when one read just those, else read here.
    void record(const KData& k, const Indicator& in) {
        const Stock& stock = k.getStock();
        const std::string code = stock.market_code();
        auto it = m_reads->own.of.find(code);
        if (it != m_reads->own.of.end()) m_reads->own.set(it->second, barsHash(k));
        for (size_t r = 0; r < m_reads->other.size(); ++r) {
            EngineReads::Slots& slots = *m_reads->other[r];
            auto at = slots.of.find(code);
            if (at == slots.of.end()) continue;
            const KQuery span = spanOf(k, m_reads->stamp, m_reads->stamp.otherReads[r]);
            KData bars;
            std::vector<const IndicatorImp*> seen;
            if (!heldBars(in.getImp(), stock, span, bars, seen)) bars = stock.getKData(span);
            slots.set(at->second, barsHash(bars));
        }
    }

    std::shared_ptr<EngineReads> m_reads;
};

// The stamp of the engine about to be calculated, and the formula to give
// it: the version of the bars in memory taken before the engine reads them
// (memoryVersion), and the bars a driver reads. The bars of stocks outside
// the block are read and hashed here, before the engine reads them, so that
// a change while it calculates shows next time; the block's bars are hashed
// as the engine reads them (finishStamp).
struct PendingStamp {
    std::shared_ptr<RankBarsStamp> stamp;
    std::shared_ptr<EngineReads> reads;
    // The hashes of the stocks the engine does not score: of the ranked
    // type by slot, of the other reads by read and place in the read.
    std::vector<std::pair<size_t, uint64_t>> outside;
    std::vector<std::vector<std::pair<size_t, uint64_t>>> otherOutside;
};

PendingStamp beginStamp(uint64_t memoryVersion, const Block& block, const KQuery& dateQuery,
                        const std::string& market, const Indicator& formula) {
    PendingStamp p;
    p.stamp = std::make_shared<RankBarsStamp>();
    p.stamp->memoryVersion = memoryVersion;
    driverReadsOf(*p.stamp, block, dateQuery, market, formula);
    p.reads = std::make_shared<EngineReads>(*p.stamp);
    StockList outside;
    std::vector<size_t> slots;
    for (size_t i = 0; i < p.stamp->ownStocks.size(); ++i) {
        if (!block.have(p.stamp->ownStocks[i])) {
            outside.push_back(p.stamp->ownStocks[i]);
            slots.push_back(i);
        }
    }
    if (!outside.empty()) {
        const StockListKData bars(outside, dateQuery);
        for (size_t i = 0; i < outside.size(); ++i) {
            p.outside.emplace_back(slots[i], barsHash(bars.get(i)));
        }
    }
    for (const RankBarsStamp::DriverRead& read : p.stamp->otherReads) {
        StockList others;
        std::vector<size_t> places;
        for (size_t i = 0; i < read.stocks.size(); ++i) {
            if (!read.inBlock[i]) {
                others.push_back(read.stocks[i]);
                places.push_back(i);
            }
        }
        p.otherOutside.emplace_back();
        if (others.empty()) continue;
        const StockListKData bars(others, read.query);
        for (size_t i = 0; i < others.size(); ++i) {
            p.otherOutside.back().emplace_back(places[i], barsHash(bars.get(i)));
        }
    }
    return p;
}

// The formula the engine scores with: the rank's, wrapped to record what
// the engine reads.
Indicator recording(const Indicator& formula, const std::shared_ptr<EngineReads>& reads) {
    return Indicator(std::make_shared<RankReadsNode>(reads))(formula);
}

// The stamp once the engine is calculated; null when the engine did not
// read a stock the stamp names (the engine is then not kept).
RankBarsStampPtr finishStamp(PendingStamp& p, MultiFactorBase& engine) {
    EngineReads& reads = *p.reads;
    for (const auto& [slot, hash] : p.outside) reads.own.set(slot, hash);
    std::vector<uint64_t> hashes;
    auto take = [&](const EngineReads::Slots& slots, size_t slot) {
        if (!slots.seen[slot].load(std::memory_order_acquire)) return false;
        hashes.push_back(slots.hashes[slot]);
        return true;
    };
    for (size_t i = 0; i < reads.own.hashes.size(); ++i) {
        if (!take(reads.own, i)) return nullptr;
    }
    const RankBarsStamp& stamp = *p.stamp;
    for (size_t r = 0; r < stamp.otherReads.size(); ++r) {
        const RankBarsStamp::DriverRead& read = stamp.otherReads[r];
        const EngineReads::Slots& slots = *reads.other[r];
        size_t outside = 0, inside = 0;
        for (size_t i = 0; i < read.stocks.size(); ++i) {
            if (read.inBlock[i]) {
                if (!take(slots, inside++)) return nullptr;
            } else {
                hashes.push_back(p.otherOutside[r][outside++].second);
            }
        }
    }
    hashes.push_back(datesHash(engine.getDatetimeList()));
    p.stamp->driverBars = combined(hashes);
    return p.stamp;
}

// Whether the K data the engine read holds what the stamp says: no bars in
// memory changed since (which also keeps the stocks a driver reads the
// same), and the bars a driver reads, of every date and every K type the
// formula reads, and the reference stock's dates, are those it read. The
// own type's bars come in one read with the reference stock's.
bool stillHolds(const RankBarsStampPtr& stamp, uint64_t memoryVersion) {
    if (!stamp || stamp->memoryVersion != memoryVersion) return false;
    const RankBarsStamp& st = *stamp;
    StockList own = st.ownStocks;
    const Stock& ref = st.dateStock;
    const size_t refPos = std::find(own.begin(), own.end(), ref) - own.begin();
    const bool refByDriver = !ref.isNull() && ref.readsBarsThroughDriver(st.dateQuery.kType());
    if (refByDriver && refPos == own.size()) own.push_back(ref);
    std::vector<uint64_t> hashes;
    hashes.reserve(own.size() + 1);
    DatetimeList dates;
    std::unordered_map<std::string, KData> ownBars;  // by market code
    if (!own.empty()) {
        const StockListKData bars(own, st.dateQuery);
        for (size_t i = 0; i < st.ownStocks.size(); ++i) {
            const KData k = bars.get(i);
            hashes.push_back(barsHash(k));
            if (!st.otherReads.empty()) ownBars.emplace(own[i].market_code(), k);
        }
        if (refByDriver) dates = bars.get(refPos).getDatetimeList();
    }
    if (!refByDriver && !ref.isNull()) dates = ref.getDatetimeList(st.dateQuery);
    hashOtherReads(
        st,
        [&](const Stock& s) {
            auto it = ownBars.find(s.market_code());
            return it != ownBars.end() ? it->second : s.getKData(st.dateQuery);
        },
        hashes);
    hashes.push_back(datesHash(dates));
    return combined(hashes) == st.driverBars;
}

// Whether two stamps say their engines read the same bars.
bool sameBars(const RankBarsStampPtr& a, const RankBarsStampPtr& b) {
    return a && b && a->memoryVersion == b->memoryVersion && a->driverBars == b->driverBars;
}

// The value of one date for a stock whose record is at 0-based place p of
// that date's score list, of which the first `valued` records have a score.
// The engine puts the records without a score after all others, so the
// stock has one exactly when p < valued, and p is then both its place in
// the whole list (mode 0) and among the scored records (modes 1 to 5). The
// block's stock list holds each stock once, so its first and last record
// are one.
template <int Mode>
double rankValue(uint32_t p, uint32_t valued) {
    if (p >= valued) return kNaN;
    const double n = valued, k = p;
    if constexpr (Mode == 0) return k + 1;
    if constexpr (Mode == 1) return n - k;
    if constexpr (Mode == 2) return (k + 1) / n * 100;
    if constexpr (Mode == 3) return (n - k) / n * 100;
    if constexpr (Mode == 4) return (k + 1) / n;
    if constexpr (Mode == 5) return (n - k) / n;
    return kNaN;
}

// f(std::integral_constant<int, mode>{}), so that the loops over the dates
// are made once for each mode; another mode than 0..5 gives NaN.
template <typename F>
void withMode(int mode, F&& f) {
    switch (mode) {
        case 0:
            return f(std::integral_constant<int, 0>{});
        case 1:
            return f(std::integral_constant<int, 1>{});
        case 2:
            return f(std::integral_constant<int, 2>{});
        case 3:
            return f(std::integral_constant<int, 3>{});
        case 4:
            return f(std::integral_constant<int, 4>{});
        case 5:
            return f(std::integral_constant<int, 5>{});
        default:
            return f(std::integral_constant<int, -1>{});
    }
}

}  // namespace

IRank::IRank() : IndicatorImp("RANK", 1) {
    setParam<Block>("block", Block());
    setParam<int>("mode", 0);
    // The default market is checked where a calculation uses it (makePlan),
    // not here: a rank is made, cloned and loaded on a host whose markets
    // lack "SH", and a market the user gives is checked as it is set.
    m_params.set<std::string>("market", kDefaultMarket);
    paramChanged();
    setParam<bool>("fill_null", true);
    // _calculate readies its result itself, or writes all of it.
    m_writes_every_position = true;
    // Its values follow every stock of the block.
    m_reads_other_bars = true;
}

IRank::~IRank() = default;

IndicatorImpPtr IRank::_clone() { return std::make_shared<IRank>(); }

void IRank::_checkParam(const std::string& name) const {
    if (name == "mode") {
        const int mode = getParam<int>("mode");
        QVX_ASSERT(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 5);
    } else if (name == "market") {
        const std::string market = getParam<std::string>("market");
        const MarketInfo market_info = StockManager::instance().getMarketInfo(market);
        QVX_CHECK(market_info != Null<MarketInfo>(), "Invalid market: {}", market);
    }
}

const Block& IRank::blockParam() const {
    const auto& map = getParameter().map();
    auto it = map.find("block");
    const Block* block = it == map.end() ? nullptr : paramValueAs<Block>(it->second);
    // Absent or of another type: the accessor throws its own error.
    if (!block) getParam<Block>("block");
    QVX_ASSERT(block);
    return *block;
}

void IRank::allNaN(size_t size) {
    _readyBuffer(size, 1);
    m_discard = size;
}

struct IRank::Plan {
    KQuery query;        // the contexts' query
    std::string market;  // "market" upper-cased
    bool noCalendar = false;
    MultiFactorPtr engine;
    DatetimeList dates;  // the engine's, ascending
    // Whether no date repeats: ALIGN of values dated so onto the same dates
    // gives the values unchanged.
    bool distinctDates = false;
};

namespace {

// Whether the bars are dated exactly `dates`, one bar per date.
bool datedAs(const KData& k, const DatetimeList& dates) {
    if (k.size() != dates.size()) return false;
    for (size_t i = 0; i < dates.size(); ++i) {
        if (k[i].datetime != dates[i]) return false;
    }
    return true;
}

// How many of x[0, n) are NaN before the first number.
size_t leadingNaN(const double* x, size_t n) {
    size_t lead = 0;
    while (lead < n && std::isnan(x[lead])) ++lead;
    return lead;
}

// The stock's value on each of n dates into x[0, n), by mode, from its
// places in the dates' score lists (none when the engine scored it on no
// date) and the counts of scored records. One context of a calculateEach
// call works its dates here (serial), as the contexts are spread over the
// pool already; a single calculation spreads them.
void writeRanks(int mode, const std::vector<uint32_t>& places, const std::vector<uint32_t>& valued,
                size_t n, bool serial, double* x) {
    if (places.empty()) {
        std::fill(x, x + n, kNaN);
        return;
    }
    withMode(mode, [&](auto m) {
        auto value = [&](size_t i) { x[i] = rankValue<decltype(m)::value>(places[i], valued[i]); };
        if (serial) {
            for (size_t i = 0; i < n; ++i) value(i);
        } else {
            global_parallel_for_index_void(0, n, value);
        }
    });
}

// Values of the dates (NaN before lead) laid onto the bars of k by ALIGN,
// into out[0, k.size()).
void alignOntoBars(const KData& k, const std::vector<double>& values, const DatetimeList& dates,
                   size_t lead, bool fillNull, double* out) {
    const Indicator prices = PRICELIST(values, dates, lead);
    const Indicator aligned = ALIGN(k.getDatetimeList(), fillNull)(prices);
    const double* y = aligned.data(0);
    std::copy(y, y + std::min(k.size(), aligned.size()), out);
}

}  // namespace

IRank::Plan IRank::makePlan(const KQuery& query, const Indicator& input) const {
    // Taken before any bar is read (the calendar's included): the engine's
    // stamp says what its K data held no later than it reads it.
    const uint64_t version = Stock::barsVersion();
    // The default market was stored unchecked: it is checked here, where
    // it is used. Any other was checked when it was set.
    if (getParam<std::string>("market") == kDefaultMarket) _checkParam("market");
    Plan plan;
    plan.query = query;
    plan.market =
        boost::algorithm::to_upper_copy(getParam<std::string>("market"), std::locale::classic());
    const DatetimeList calendar = StockManager::instance().getTradingCalendar(query, plan.market);
    if (calendar.empty()) {
        plan.noCalendar = true;
        return plan;
    }
    // Every trading date of the calendar, up to the end of its last bar.
    const KQuery dateQuery = KQueryByDate(
        calendar.front(), calendar.back() + Seconds(KQuery::getKTypeInSeconds(query.kType())),
        query.kType(), query.recoverType());
    const Indicator formula = input.clone()(KData());
    const Block& block = blockParam();

    MultiFactorPtr engine;
    if (query.isRightOpening() && getGlobalSpotAgent().isRunning()) {
        // Live quotes move the scores: a fresh engine, calculated when read.
        engine = makeEngine(block, dateQuery, plan.market, formula);
    } else {
        RankFactorCache& cache = rankFactorCache();
        uint64_t key = 0;
        const bool keyed = _rankCacheKey(dateQuery, plan.market, formula, key);
        // The key covers the calendar's span and the formula, not the bars:
        // a new bar inside an open period, a corrected bar of any date of
        // any stock of the block, a finer bar an aggregation in the formula
        // reads leave it as it was. So an engine is used only while the K
        // data it read holds what it was calculated on (RankBarsStamp).
        RankBarsStampPtr held;
        if (!keyed || !cache.tryGet(key, engine, held) || !stillHolds(held, version)) {
            if (keyed) {
                PendingStamp pending = beginStamp(version, block, dateQuery, plan.market, formula);
                engine =
                    makeEngine(block, dateQuery, plan.market, recording(formula, pending.reads));
                engine->calculate();
                const RankBarsStampPtr stamp = finishStamp(pending, *engine);
                // Another rank may have stored its engine meanwhile: it is
                // used when it read the same bars.
                MultiFactorPtr stored;
                RankBarsStampPtr storedStamp;
                if (stamp && cache.tryGet(key, stored, storedStamp) &&
                    sameBars(storedStamp, stamp)) {
                    engine = stored;
                } else if (stamp) {
                    cache.insert(key, engine, stamp);
                }
            } else {
                engine = makeEngine(block, dateQuery, plan.market, formula);
                engine->calculate();
            }
        }
    }
    plan.dates = engine->getDatetimeList();
    plan.distinctDates = std::adjacent_find(plan.dates.begin(), plan.dates.end(),
                                            [](const Datetime& a, const Datetime& b) {
                                                return !(a < b);
                                            }) == plan.dates.end();
    plan.engine = std::move(engine);
    return plan;
}

void IRank::_calculate(const Indicator& ind) {
    const KData k = getContext();
    if (k.empty()) {
        _readyBuffer(0, 1);
        m_discard = 0;
        return;
    }
    const size_t total = k.size();
    const Stock stock = k.getStock();
    const Block& block = blockParam();
    if (!block.have(stock)) {
        QVX_WARN("block not have stock: {}, can not calculate rank for it", stock);
        allNaN(total);
        return;
    }

    // One context of a calculateEach call: its plan, made once for all of
    // them, and the dates worked here, as the contexts are spread over the
    // pool already.
    const Plan* shared = m_sharedPlan;
    if (shared && !(shared->query == k.getQuery())) shared = nullptr;
    Plan own;
    if (!shared) own = makePlan(k.getQuery(), ind);
    const Plan& plan = shared ? *shared : own;
    if (plan.noCalendar) {
        QVX_WARN("No trading calendar for market {}, can not calculate rank", plan.market);
        allNaN(total);
        return;
    }

    const int mode = getParam<int>("mode");
    const DatetimeList& dates = plan.dates;
    const size_t n = dates.size();
    // Where the stock stands on each date, from the engine's table: searching
    // each date's list for it would cost every rank of a block of n stocks
    // n/2 reads per date.
    const std::vector<uint32_t>& places = plan.engine->getScorePositions(stock);
    const std::vector<uint32_t>& valued = plan.engine->getValuedCounts();
    QVX_CHECK(places.empty() || (places.size() >= n && valued.size() >= n),
              "the ranking has {} places and {} counts for {} dates!", places.size(), valued.size(),
              n);
    // Values dated as the bars go straight into the result, which is what
    // ALIGN of them onto the bars would give, and fill all of it: the host
    // readied it unfilled for the input's length (m_writes_every_position).
    // Other values start from NaN and are laid on by ALIGN.
    const bool direct = plan.distinctDates && datedAs(k, dates);
    if (!(direct && m_result_num == 1 && m_pBuffer[0] && m_pBuffer[0]->size() == total)) {
        _readyBuffer(total, 1);
    }
    m_discard = 0;
    double* out = m_pBuffer[0]->data();
    std::vector<double> values;
    if (!direct) values.assign(n, 0.0);
    double* x = direct ? out : values.data();
    writeRanks(mode, places, valued, n, shared != nullptr, x);

    const size_t lead = leadingNaN(x, n);
    if (lead == n) {
        m_discard = total;
        return;
    }
    if (!direct) alignOntoBars(k, values, dates, lead, getParam<bool>("fill_null"), out);
    m_discard = leadingNaN(out, total);
}

std::vector<IndicatorImpPtr> IRank::calculateEach(const std::vector<KData>& contexts,
                                                  bool parallel) {
    // The contexts go to the pool whatever `parallel` says, as the dates of
    // a single calculation do.
    if (m_optype != OP || !m_right || !m_ind_params.empty() || contexts.size() < 2) {
        return IndicatorImp::calculateEach(contexts, parallel);
    }
    // The plan of the first context that gets as far as the calendar.
    const Block& block = blockParam();
    auto first = std::find_if(contexts.begin(), contexts.end(), [&](const KData& k) {
        return !k.empty() && block.have(k.getStock());
    });
    Plan plan;
    if (first != contexts.end()) plan = makePlan(first->getQuery(), Indicator(m_right));
    auto one = [&](size_t i) {
        IndicatorImpPtr p = clone();
        auto* rank = dynamic_cast<IRank*>(p.get());
        if (rank) rank->m_sharedPlan = &plan;
        p->setContext(contexts[i]);
        if (rank) rank->m_sharedPlan = nullptr;
        return p;
    };
    // A few tasks per worker: a worker the machine serves late holds up no
    // one for long. Without a pool the plan needs none: one after another.
    const PoolLease lease;  // the pool is not replaced meanwhile
    GlobalStealThreadPool* pool = lease.pool();
    if (pool && !pool->done()) {
        return global_parallel_for_index(0, contexts.size(), one, 4 * pool->worker_num());
    }
    std::vector<IndicatorImpPtr> nodes;
    nodes.reserve(contexts.size());
    for (size_t i = 0; i < contexts.size(); ++i) nodes.push_back(one(i));
    return nodes;
}

bool IRank::_rankCacheKey(const KQuery& query, const std::string& market, const Indicator& formula,
                          uint64_t& key) const {
    std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(),
                                                                     &XXH64_freeState);
    if (!state || XXH64_reset(state.get(), 0) == XXH_ERROR) return false;
    XXH64Sink sink(state.get());
    _feedRankCacheKey(sink, query, market, formula);
    key = XXH64_digest(state.get());
    return true;
}

void IRank::_feedRankCacheKey(RankKeySink& sink, const KQuery& query, const std::string& market,
                              const Indicator& formula) const {
    feedNumber<uint64_t>(sink, query.hash());
    feedNumber<uint64_t>(sink, blockParam().strongHash());
    feedNumber<int32_t>(sink, getParam<int>("mode"));
    sink.feed(market.data(), market.size());
    feedNumber<uint8_t>(sink, getParam<bool>("fill_null") ? 1 : 0);
    _hashIndicatorTree(sink, formula.getImp().get(), 0);
}

void IRank::_hashIndicatorTree(RankKeySink& state, const IndicatorImp* node, uint8_t tag) {
    if (!node) return;
    feedNumber<uint8_t>(state, tag);
    feedNumber<uint64_t>(state, node->originId());
    feedText(state, node->name());
    const Parameter& params = node->getParameter();
    feedNumber<uint32_t>(state, static_cast<uint32_t>(params.size()));
    for (const auto& kv : params) {
        feedText(state, kv.first);
        feedValue(state, kv.second);
    }
    for (const auto& kv : node->getIndParams()) _hashIndicatorTree(state, kv.second.get(), 0);
    _hashIndicatorTree(state, node->getLeftNode().get(), 1);
    _hashIndicatorTree(state, node->getRightNode().get(), 2);
    _hashIndicatorTree(state, node->getThreeNode().get(), 3);
}

}  // namespace qvx
