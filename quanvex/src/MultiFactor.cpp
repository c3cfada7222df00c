#include "quanvex/multifactor/MultiFactorBase.h"

#include "quanvex/indicator/IndicatorFunctions.h"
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
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    if (pool && !pool->done()) {
        global_parallel_for_index_void(0, n, f, chunks);
    } else {
        for (size_t i = 0; i < n; ++i) f(i);
    }
}

// Tasks for work whose pieces take about as long each: a few per worker, so
// that a worker the machine serves late holds up no one for long.
size_t evenChunks() {
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    return pool ? 4 * pool->worker_num() : 0;
}

// column(c)[r] = in[r * cols + c] for a rows x cols table, in tiles that
// stay in the cache, one task per band of columns.
template <typename T, typename Column>
void transpose(const T* in, size_t rows, size_t cols, const Column& column) {
    constexpr size_t kTile = 64;
    auto band = [&](size_t b) {
        const size_t c0 = b * kTile, c1 = std::min(cols, c0 + kTile);
        T* out[kTile];
        for (size_t c = c0; c < c1; ++c) out[c - c0] = column(c);
        for (size_t r = 0; r < rows; ++r) {
            const T* row = in + r * cols;
            for (size_t c = c0; c < c1; ++c) out[c - c0][r] = row[c];
        }
    };
    forEachIndex((cols + kTile - 1) / kTile, band, evenChunks());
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
// in the stock list's order, from a date's scores, one per stock. A stable
// radix sort of the keys, 11 bits at a time from the lowest, over entries
// made in stock order: it keeps that order among equal keys, and skips the
// digits that all keys share (the sign and exponent of scores of one scale).
class DateRanker {
public:
    const std::vector<RankEntry>& rank(const double* scores, size_t ns) {
        m_order.resize(ns);
        m_spare.resize(ns);
        if (ns == 0) return m_order;
        std::memset(m_counts, 0, sizeof m_counts);
        for (size_t s = 0; s < ns; ++s) {
            const uint64_t key = rankKey(scores[s]);
            m_order[s] = {key, uint32_t(s)};
            for (int b = 0; b < kDigits; ++b) ++m_counts[b][(key >> (kBits * b)) & kMask];
        }
        for (int b = 0; b < kDigits; ++b) {
            uint32_t* count = m_counts[b];
            const int shift = kBits * b;
            if (count[(m_order[0].key >> shift) & kMask] == ns) continue;
            uint32_t at = 0;
            for (uint64_t v = 0; v <= kMask; ++v) {
                const uint32_t c = count[v];
                count[v] = at;
                at += c;
            }
            for (const RankEntry& e : m_order) m_spare[count[(e.key >> shift) & kMask]++] = e;
            m_order.swap(m_spare);
        }
        return m_order;
    }

private:
    static constexpr int kBits = 11, kDigits = (64 + kBits - 1) / kBits;
    static constexpr uint64_t kMask = (uint64_t(1) << kBits) - 1;
    std::vector<RankEntry> m_order, m_spare;
    uint32_t m_counts[kDigits][kMask + 1];
};

// f(first, last) for the bands of [0, n) that evenChunks() cuts.
template <typename F>
void forEachBand(size_t n, const F& f) {
    const size_t bands = std::max<size_t>(1, std::min(n, evenChunks()));
    forEachIndex(bands, [&](size_t b) { f(b * n / bands, (b + 1) * n / bands); });
}

}  // namespace

void MultiFactorBase::calculate() {
    if (m_calculated.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_calculated.load(std::memory_order_relaxed)) return;

    const DatetimeList dates = m_refStock.getDatetimeList(m_query);
    const size_t nd = dates.size(), ns = m_stocks.size();
    const FactorList& factors = m_factorSet.getAllFactors();
    std::vector<Indicator> aligned;
    for (const auto& f : factors) aligned.push_back(ALIGN(dates, true)(f.formula()));
    // ALIGN onto the dates of values dated so already gives the values: a
    // formula whose result has those very dates is taken as it is.
    const bool distinct =
        std::adjacent_find(dates.begin(), dates.end(), [](const Datetime& a, const Datetime& b) {
            return !(a < b);
        }) == dates.end();

    // byDate[d * ns + s]: the score of stock s on date d, one task per group
    // of stocks that fill whole cache lines of it. The tables are large and
    // every element is written once, by the task that works it: nothing
    // fills them ahead on this thread.
    std::unique_ptr<double[]> byDate(new double[ns * nd]);
    constexpr size_t kGroup = 8;
    auto scoreGroup = [&](size_t g) {
        const size_t s0 = g * kGroup, s1 = std::min(ns, s0 + kGroup);
        // values[(s - s0) * factors + f]: the formula's result on stock s.
        std::vector<Indicator> values;
        for (size_t s = s0; s < s1; ++s) {
            const KData k = m_stocks[s].getKData(m_query);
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
                out[s] = factors.empty() ? NAN : score(one);
            }
        }
    };
    forEachIndex((ns + kGroup - 1) / kGroup, scoreGroup, evenChunks());

    std::unordered_map<std::string, size_t> slots;
    std::vector<uint32_t> slotOf(ns);
    for (size_t s = 0; s < ns; ++s) {
        slotOf[s] = uint32_t(slots.emplace(m_stocks[s].market_code(), slots.size()).first->second);
    }
    const size_t nslots = slots.size();
    // places[d * nslots + slot]: the first place of the slot's stock on date
    // d, one task per band of dates. The score lists themselves are made when
    // first asked for (getAllScores): a rank reads only the places.
    std::unique_ptr<uint32_t[]> places(new uint32_t[nd * nslots]);
    std::vector<uint32_t> valued(nd, 0);
    auto rankDates = [&](size_t first, size_t last) {
        auto ranker = std::make_unique<DateRanker>();
        for (size_t d = first; d < last; ++d) {
            const std::vector<RankEntry>& order = ranker->rank(byDate.get() + d * ns, ns);
            uint32_t* place = places.get() + d * nslots;
            std::fill(place, place + nslots, UINT32_MAX);
            uint32_t count = 0;
            for (size_t r = 0; r < ns; ++r) {
                const RankEntry& e = order[r];
                if (e.key != UINT64_MAX) ++count;
                uint32_t& p = place[slotOf[e.stock]];
                p = std::min(p, uint32_t(r));
            }
            valued[d] = count;
        }
    };
    forEachBand(nd, rankDates);
    std::vector<std::vector<uint32_t>> positions(nslots);
    transpose(places.get(), nd, nslots, [&](size_t slot) {
        positions[slot].resize(nd);
        return positions[slot].data();
    });

    m_dates = dates;
    m_values = std::move(byDate);
    m_slots = std::move(slots);
    m_positions = std::move(positions);
    m_valued = std::move(valued);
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
