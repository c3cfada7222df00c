#include "quanvex/multifactor/MultiFactorBase.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/HugePages.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qvx {

MultiFactorBase::MultiFactorBase(const StockList& stks, const KQuery& query, const Stock& ref_stk,
                                 int ic_n, bool spearman, int mode, bool save_all_factors)
    : m_stocks(stks), m_query(query), m_refStock(ref_stk), m_ic_n(ic_n), m_spearman(spearman),
      m_mode(mode), m_saveAllFactors(save_all_factors) {}

void MultiFactorBase::setRefFactorSet(const FactorSet& fs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_factorSet = fs;
    m_dates.clear();
    m_values.reset();
    m_scores.clear();
    m_listed.store(false, std::memory_order_relaxed);
    m_slots.clear();
    m_positions.clear();
    m_valued.clear();
    m_calculated.store(false, std::memory_order_release);
}

namespace {

// f(i) for every i of [0, n): on the global pool when there is one that
// runs, in `chunks` tasks (0: one per worker), else on this thread.
template <typename F>
void forEachIndex(size_t n, const F& f, size_t chunks = 0) {
    const PoolLease lease;  // the pool is not replaced meanwhile
    GlobalStealThreadPool* pool = lease.pool();
    if (pool && !pool->done()) {
        global_parallel_for_index_void(0, n, f, chunks);
    } else {
        for (size_t i = 0; i < n; ++i) f(i);
    }
}

// Tasks for work whose pieces take about as long each: a few per worker, so
// that a worker the machine serves late holds up no one for long.
size_t evenChunks() {
    const PoolLease lease;
    GlobalStealThreadPool* pool = lease.pool();
    return pool ? 4 * pool->worker_num() : 0;
}

// A score as an unsigned key whose ascending order is the ranking order: the
// highest score first, NaN after all others. -0 and +0 are one score.
uint64_t rankKey(double v) {
    if (std::isnan(v)) return UINT64_MAX;
    v += 0.0;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Ascending bits for ascending scores, then reversed.
    bits = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
    return ~bits;
}

struct RankEntry {
    uint64_t key;
    uint32_t stock;
};

// Ranks the stocks of one date after another: the order of the stocks, ties
// in the stock list's order, from a date's scores, one per stock. The scores
// that are not NaN come first, in a stable radix sort of the high halves of
// their keys, 11 bits at a time from the lowest, over entries made in stock
// order. It sorts only the bits in which the high halves differ from the
// least of them (scores of one scale share their sign, exponent and leading
// digits: the closes of a market take two or three passes) and keeps the
// stock order among equal halves. A run of equal halves whose full keys
// differ, which needs scores alike to a millionth, is then sorted stably by
// the full key. The NaN scores follow in stock order.
class DateRanker {
public:
    const std::vector<RankEntry>& rank(const double* scores, size_t ns) {
        m_order.resize(ns);
        m_spare.resize(ns);
        size_t valued = 0;
        uint32_t low = UINT32_MAX, high = 0;
        for (size_t s = 0; s < ns; ++s) {
            if (std::isnan(scores[s])) continue;
            const uint64_t key = rankKey(scores[s]);
            m_order[valued++] = {key, uint32_t(s)};
            low = std::min(low, top(key));
            high = std::max(high, top(key));
        }
        // In both lists, as the passes below swap them.
        for (size_t s = 0, tail = valued; s < ns; ++s) {
            if (!std::isnan(scores[s])) continue;
            m_order[tail] = m_spare[tail] = {UINT64_MAX, uint32_t(s)};
            ++tail;
        }
        if (valued == 0) return m_order;

        int digits = 0;
        while (digits < kDigits && (uint64_t(high - low) >> (kBits * digits)) != 0) ++digits;
        std::memset(m_counts, 0, sizeof m_counts);
        for (size_t i = 0; i < valued; ++i) {
            const uint32_t t = top(m_order[i].key) - low;
            for (int b = 0; b < digits; ++b) ++m_counts[b][(t >> (kBits * b)) & kMask];
        }
        for (int b = 0; b < digits; ++b) {
            uint32_t* count = m_counts[b];
            const int shift = kBits * b;
            if (count[((top(m_order[0].key) - low) >> shift) & kMask] == valued) continue;
            uint32_t at = 0;
            for (uint32_t v = 0; v <= kMask; ++v) {
                const uint32_t c = count[v];
                count[v] = at;
                at += c;
            }
            for (size_t i = 0; i < valued; ++i) {
                const RankEntry& e = m_order[i];
                m_spare[count[((top(e.key) - low) >> shift) & kMask]++] = e;
            }
            m_order.swap(m_spare);
        }

        for (size_t i = 0; i < valued;) {
            size_t j = i + 1;
            bool alike = true;
            while (j < valued && top(m_order[j].key) == top(m_order[i].key)) {
                alike = alike && m_order[j].key == m_order[i].key;
                ++j;
            }
            if (!alike) {
                std::stable_sort(
                    m_order.begin() + i, m_order.begin() + j,
                    [](const RankEntry& x, const RankEntry& y) { return x.key < y.key; });
            }
            i = j;
        }
        return m_order;
    }

private:
    static uint32_t top(uint64_t key) { return uint32_t(key >> 32); }

    static constexpr int kBits = 11, kDigits = (32 + kBits - 1) / kBits;
    static constexpr uint32_t kMask = (uint32_t(1) << kBits) - 1;
    std::vector<RankEntry> m_order, m_spare;
    uint32_t m_counts[kDigits][kMask + 1];
};

// f(first, last) for the bands of [0, n) that evenChunks() cuts.
template <typename F>
void forEachBand(size_t n, const F& f) {
    const size_t bands = std::max<size_t>(1, std::min(n, evenChunks()));
    forEachIndex(bands, [&](size_t b) { f(b * n / bands, (b + 1) * n / bands); });
}

// The scores of every stock on every date, scoreOf(values) from the stock's
// factor values on the date: byDate[d * ns + s] for stock s on date d. Each
// factor's formula is laid on the dates with ALIGN(dates, true). One task per
// group of stocks that fill whole cache lines of the table. The table is
// large and every element is written once, by the task that works it:
// nothing fills it ahead on this thread.
template <typename ScoreOf>
std::unique_ptr<double[]> scoreOnDates(const StockList& stocks, const KQuery& query,
                                       const FactorList& factors, const DatetimeList& dates,
                                       const ScoreOf& scoreOf) {
    const size_t nd = dates.size(), ns = stocks.size();
    std::vector<Indicator> aligned;
    for (const auto& f : factors) aligned.push_back(ALIGN(dates, true)(f.formula()));
    // ALIGN onto the dates of values dated so already gives the values: a
    // formula whose result has those very dates is taken as it is.
    const bool distinct =
        std::adjacent_find(dates.begin(), dates.end(), [](const Datetime& a, const Datetime& b) {
            return !(a < b);
        }) == dates.end();

    std::unique_ptr<double[]> byDate(new double[ns * nd]);
    adviseHugePages(byDate.get(), ns * nd * sizeof(double));
    constexpr size_t kGroup = 8;
    auto scoreGroup = [&](size_t g) {
        const size_t s0 = g * kGroup, s1 = std::min(ns, s0 + kGroup);
        // values[(s - s0) * factors + f]: the formula's result on stock s.
        std::vector<Indicator> values;
        for (size_t s = s0; s < s1; ++s) {
            const KData k = stocks[s].getKData(query);
            for (size_t f = 0; f < factors.size(); ++f) {
                Indicator v = factors[f].formula()(k);
                if (!(distinct && v.size() == nd && v.getDatetimeList() == dates)) {
                    v = aligned[f](k);
                }
                values.push_back(std::move(v));
            }
        }
        std::vector<const double*> columns;
        for (const Indicator& v : values) columns.push_back(v.size() == nd ? v.data(0) : nullptr);
        std::vector<double> one(factors.size());
        for (size_t d = 0; d < nd; ++d) {
            double* out = byDate.get() + d * ns;
            for (size_t s = s0; s < s1; ++s) {
                const double* const* x = columns.data() + (s - s0) * factors.size();
                for (size_t f = 0; f < factors.size(); ++f) one[f] = x[f] ? x[f][d] : NAN;
                out[s] = factors.empty() ? NAN : scoreOf(one);
            }
        }
    };
    forEachIndex((ns + kGroup - 1) / kGroup, scoreGroup, evenChunks());
    return byDate;
}

// Where every distinct stock stands on every date of a score table.
struct Places {
    // By market code, the stock's slot in positions.
    std::unordered_map<std::string, size_t> slots;
    // positions[slot][d]: the first place of the slot's stock on date d.
    std::vector<std::vector<uint32_t>> positions;
    // valued[d]: the number of stocks with a score on date d.
    std::vector<uint32_t> valued;
};

// The places of the stocks in the ranking of each date of byDate (as
// scoreOnDates makes it, nd dates). The score lists themselves are made when
// first asked for (getAllScores): a rank reads only the places.
Places placeOnDates(const StockList& stocks, const double* byDate, size_t nd) {
    const size_t ns = stocks.size();
    Places p;
    std::vector<uint32_t> slotOf(ns);
    for (size_t s = 0; s < ns; ++s) {
        slotOf[s] =
            uint32_t(p.slots.emplace(stocks[s].market_code(), p.slots.size()).first->second);
    }
    const size_t nslots = p.slots.size();
    p.positions.resize(nslots);
    forEachBand(nslots, [&](size_t first, size_t last) {
        for (size_t slot = first; slot < last; ++slot) p.positions[slot].resize(nd);
    });
    // One task per band of dates, which it ranks kTile dates at a time into a
    // tile of places, tile[(d - d0) * nslots + slot], small enough to stay in
    // the cache; the tile's dates of each slot then go to the slot's
    // positions together.
    p.valued.assign(nd, 0);
    constexpr size_t kTile = 16;
    auto rankDates = [&](size_t first, size_t last) {
        auto ranker = std::make_unique<DateRanker>();
        std::vector<uint32_t> tile(kTile * nslots);
        for (size_t d0 = first; d0 < last; d0 += kTile) {
            const size_t d1 = std::min(last, d0 + kTile);
            for (size_t d = d0; d < d1; ++d) {
                const std::vector<RankEntry>& order = ranker->rank(byDate + d * ns, ns);
                uint32_t* place = tile.data() + (d - d0) * nslots;
                std::fill(place, place + nslots, UINT32_MAX);
                uint32_t count = 0;
                for (size_t r = 0; r < ns; ++r) {
                    const RankEntry& e = order[r];
                    if (e.key != UINT64_MAX) ++count;
                    uint32_t& at = place[slotOf[e.stock]];
                    at = std::min(at, uint32_t(r));
                }
                p.valued[d] = count;
            }
            for (size_t slot = 0; slot < nslots; ++slot) {
                uint32_t* out = p.positions[slot].data();
                for (size_t d = d0; d < d1; ++d) out[d] = tile[(d - d0) * nslots + slot];
            }
        }
    };
    forEachBand(nd, rankDates);
    return p;
}

}  // namespace

void MultiFactorBase::calculate() {
    if (m_calculated.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_calculated.load(std::memory_order_relaxed)) return;

    const DatetimeList dates = m_refStock.getDatetimeList(m_query);
    std::unique_ptr<double[]> byDate =
        scoreOnDates(m_stocks, m_query, m_factorSet.getAllFactors(), dates,
                     [this](const std::vector<double>& values) { return score(values); });
    Places places = placeOnDates(m_stocks, byDate.get(), dates.size());

    m_dates = dates;
    m_values = std::move(byDate);
    m_slots = std::move(places.slots);
    m_positions = std::move(places.positions);
    m_valued = std::move(places.valued);
    m_calculated.store(true, std::memory_order_release);
}

const DatetimeList& MultiFactorBase::getDatetimeList() {
    calculate();
    return m_dates;
}

const std::vector<ScoreRecordList>& MultiFactorBase::getAllScores() {
    calculate();
    if (m_listed.load(std::memory_order_acquire)) return m_scores;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listed.load(std::memory_order_relaxed)) return m_scores;
    const size_t nd = m_dates.size(), ns = m_stocks.size();
    std::vector<ScoreRecordList> lists(nd);
    forEachBand(nd, [&](size_t first, size_t last) {
        auto ranker = std::make_unique<DateRanker>();
        for (size_t d = first; d < last; ++d) {
            const double* scores = m_values.get() + d * ns;
            ScoreRecordList& list = lists[d];
            list.reserve(ns);
            for (const RankEntry& e : ranker->rank(scores, ns)) {
                list.emplace_back(m_stocks[e.stock], scores[e.stock]);
            }
        }
    });
    m_scores = std::move(lists);
    m_listed.store(true, std::memory_order_release);
    return m_scores;
}

const std::vector<uint32_t>& MultiFactorBase::getScorePositions(const Stock& stk) {
    calculate();
    static const std::vector<uint32_t> none;
    auto it = m_slots.find(stk.market_code());
    return it == m_slots.end() ? none : m_positions[it->second];
}

const std::vector<uint32_t>& MultiFactorBase::getValuedCounts() {
    calculate();
    return m_valued;
}

namespace {

class EqualWeightMultiFactor : public MultiFactorBase {
public:
    using MultiFactorBase::MultiFactorBase;

protected:
    double score(const std::vector<double>& values) const override {
        double sum = 0.0;
        for (double v : values) sum += v;
        return sum / static_cast<double>(values.size());
    }
};

}  // namespace

MultiFactorPtr MF_EqualWeight(const StockList& stks, const KQuery& query, const Stock& ref_stk,
                              int ic_n, bool spearman, int mode, bool save_all_factors) {
    return std::make_shared<EqualWeightMultiFactor>(stks, query, ref_stk, ic_n, spearman, mode,
                                                    save_all_factors);
}

}  // namespace qvx
