// IRank: the parameter checks, the calculation through the host's
// multi-factor engine and the rank result cache, and the cache key.
#include "IRank.h"

#include "CurvepackCommon.h"
#include "RankFactorCache.h"

#include "quanvex/Log.h"
#include "quanvex/SpotAgent.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/multifactor/MultiFactorBase.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <vector>

namespace qvx {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the rank cache key feeds numbers in the machine's order, taken as little-endian");

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

template <typename T>
const T* valueOf(const boost::any& v) {
    return detail::sameType(v.type(), typeid(T)) ? boost::unsafe_any_cast<T>(&v) : nullptr;
}

// A parameter value as a type byte and its bytes. int and int64_t are one
// type, as the parameter store lets them replace each other; values that
// have a host hash (blocks, queries) are fed as that hash; texts and lists
// carry their length or count (4 bytes) first.
void feedValue(RankKeySink& sink, const boost::any& v) {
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
    auto type = [&sink](uint8_t t) { feedNumber<uint8_t>(sink, t); };
    if (auto x = valueOf<bool>(v)) {
        type(BOOL);
        feedNumber<uint8_t>(sink, *x ? 1 : 0);
    } else if (auto x = valueOf<int>(v)) {
        type(INTEGER);
        feedNumber<int64_t>(sink, *x);
    } else if (auto x = valueOf<int64_t>(v)) {
        type(INTEGER);
        feedNumber<int64_t>(sink, *x);
    } else if (auto x = valueOf<double>(v)) {
        type(DOUBLE);
        feedNumber<double>(sink, *x);
    } else if (auto x = valueOf<std::string>(v)) {
        type(STRING);
        feedText(sink, *x);
    } else if (auto x = valueOf<Datetime>(v)) {
        type(DATETIME);
        feedNumber<int64_t>(sink, x->ticks());
    } else if (auto x = valueOf<Stock>(v)) {
        type(STOCK);
        feedText(sink, x->market_code());
    } else if (auto x = valueOf<Block>(v)) {
        type(BLOCK);
        feedNumber<uint64_t>(sink, x->strongHash());
    } else if (auto x = valueOf<KQuery>(v)) {
        type(QUERY);
        feedNumber<uint64_t>(sink, x->hash());
    } else if (auto x = valueOf<KData>(v)) {
        type(KDATA);
        feedText(sink, x->getStock().market_code());
        feedNumber<uint64_t>(sink, x->getQuery().hash());
    } else if (auto x = valueOf<PriceList>(v)) {
        type(PRICES);
        feedNumber<uint32_t>(sink, static_cast<uint32_t>(x->size()));
        sink.feed(x->data(), x->size() * sizeof(double));
    } else if (auto x = valueOf<DatetimeList>(v)) {
        type(DATES);
        feedNumber<uint32_t>(sink, static_cast<uint32_t>(x->size()));
        std::vector<int64_t> ticks(x->size());
        std::transform(x->begin(), x->end(), ticks.begin(),
                       [](const Datetime& d) { return d.ticks(); });
        sink.feed(ticks.data(), ticks.size() * sizeof(int64_t));
    } else {
        type(OTHER);
        feedText(sink, demangledTypeName(v.type()));
    }
}

// A new engine over the block's stocks for the date query, scoring the one
// formula; not calculated. The reference stock, whose dates the engine
// ranks on, is the market's index stock, or SH000001.
MultiFactorPtr makeEngine(const Block& block, const KQuery& dateQuery, const std::string& market,
                          const Indicator& formula) {
    Stock ref = StockManager::instance().getMarketStock(market);
    if (ref.isNull()) ref = getStock("SH000001");
    const StockList stocks = block.getStockList();
    const FactorSet factors(std::vector<Indicator>{formula}, dateQuery.kType());
    MultiFactorPtr engine = MF_EqualWeight(stocks, dateQuery, ref, 5, true, 0, false);
    engine->setRefFactorSet(factors);
    return engine;
}

// The value of one date for a stock whose record is at 0-based place p of
// that date's score list, of which the first `valued` records have a score.
// The engine puts the records without a score after all others, so the
// stock has one exactly when p < valued, and p is then both its place in
// the whole list (mode 0) and among the scored records (modes 1 to 5). The
// block's stock list holds each stock once, so its first and last record
// are one.
double rankValue(int mode, uint32_t p, uint32_t valued) {
    if (p >= valued) return kNaN;
    const double n = valued, k = p;
    switch (mode) {
        case 0:
            return k + 1;
        case 1:
            return n - k;
        case 2:
            return (k + 1) / n * 100;
        case 3:
            return (n - k) / n * 100;
        case 4:
            return (k + 1) / n;
        case 5:
            return (n - k) / n;
        default:
            return kNaN;
    }
}

}  // namespace

IRank::IRank() : IndicatorImp("RANK", 1) {
    setParam<Block>("block", Block());
    setParam<int>("mode", 0);
    setParam<std::string>("market", "SH");
    setParam<bool>("fill_null", true);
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
    const Block* block = it == map.end() ? nullptr : valueOf<Block>(it->second);
    // Absent or of another type: the accessor throws its own error.
    if (!block) getParam<Block>("block");
    QVX_ASSERT(block);
    return *block;
}

void IRank::allNaN(size_t size) {
    _readyBuffer(size, 1);
    m_discard = size;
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

    const std::string market =
        boost::algorithm::to_upper_copy(getParam<std::string>("market"), std::locale::classic());
    const KQuery& query = k.getQuery();
    const DatetimeList calendar = StockManager::instance().getTradingCalendar(query, market);
    if (calendar.empty()) {
        QVX_WARN("No trading calendar for market {}, can not calculate rank", market);
        allNaN(total);
        return;
    }
    // Every trading date of the calendar, up to the end of its last bar.
    const KQuery dateQuery = KQueryByDate(
        calendar.front(), calendar.back() + Seconds(KQuery::getKTypeInSeconds(query.kType())),
        query.kType(), query.recoverType());
    const Indicator formula = ind.clone()(KData());

    MultiFactorPtr engine;
    if (query.isRightOpening() && getGlobalSpotAgent().isRunning()) {
        // Live quotes move the scores: a fresh engine, calculated when read.
        engine = makeEngine(block, dateQuery, market, formula);
    } else {
        RankFactorCache& cache = rankFactorCache();
        uint64_t key = 0;
        const bool keyed = _rankCacheKey(dateQuery, market, formula, key);
        if (!keyed || !cache.tryGet(key, engine)) {
            engine = makeEngine(block, dateQuery, market, formula);
            engine->calculate();
            if (keyed) {
                // Another rank may have stored its engine meanwhile.
                MultiFactorPtr stored;
                if (cache.tryGet(key, stored)) {
                    engine = stored;
                } else {
                    cache.insert(key, engine);
                }
            }
        }
    }

    const int mode = getParam<int>("mode");
    const DatetimeList dates = engine->getDatetimeList();
    const size_t n = dates.size();
    std::vector<double> values(n, 0.0);
    // Where the stock stands on each date, from the engine's table: searching
    // each date's list for it would cost every rank of a block of n stocks
    // n/2 reads per date.
    const std::vector<uint32_t>& places = engine->getScorePositions(stock);
    const std::vector<uint32_t>& valued = engine->getValuedCounts();
    global_parallel_for_index_void(0, n, [&](size_t i) {
        values[i] = places.empty() ? kNaN : rankValue(mode, places[i], valued[i]);
    });

    _readyBuffer(total, 1);
    m_discard = 0;
    size_t lead = 0;
    while (lead < n && std::isnan(values[lead])) ++lead;
    if (lead == n) {
        m_discard = total;
        return;
    }
    const Indicator prices = PRICELIST(values, dates, lead);
    const bool fill_null = getParam<bool>("fill_null");
    const Indicator aligned = ALIGN(k.getDatetimeList(), fill_null)(prices);
    const double* x = aligned.data(0);
    double* out = m_pBuffer[0]->data();
    std::copy(x, x + std::min(total, aligned.size()), out);
    size_t discard = 0;
    while (discard < total && std::isnan(out[discard])) ++discard;
    m_discard = discard;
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
