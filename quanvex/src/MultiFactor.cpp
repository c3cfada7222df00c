#include "quanvex/multifactor/MultiFactorBase.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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
    m_scores.clear();
    m_slots.clear();
    m_positions.clear();
    m_valued.clear();
    m_calculated.store(false, std::memory_order_release);
}

namespace {

// f(i) for every i of [0, n): on the global pool when there is one that
// runs, else on this thread.
template <typename F>
void forEachIndex(size_t n, const F& f) {
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    if (pool && !pool->done()) {
        global_parallel_for_index_void(0, n, f);
    } else {
        for (size_t i = 0; i < n; ++i) f(i);
    }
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

    // scores[s * nd + d]: the score of stock s on date d, one task per stock.
    std::vector<double> scores(ns * nd);
    forEachIndex(ns, [&](size_t s) {
        std::vector<PriceList> values;
        const KData k = m_stocks[s].getKData(m_query);
        for (const auto& a : aligned) {
            Indicator v = a(k);
            const double* x = v.data(0);
            values.emplace_back(x && v.size() == nd ? PriceList(x, x + nd) : PriceList(nd, NAN));
        }
        std::vector<double> one(factors.size());
        double* row = scores.data() + s * nd;
        for (size_t d = 0; d < nd; ++d) {
            for (size_t f = 0; f < factors.size(); ++f) one[f] = values[f][d];
            row[d] = factors.empty() ? NAN : score(one);
        }
    });

    std::unordered_map<std::string, size_t> slots;
    std::vector<size_t> slotOf(ns);
    for (size_t s = 0; s < ns; ++s) {
        slotOf[s] = slots.emplace(m_stocks[s].market_code(), slots.size()).first->second;
    }
    std::vector<std::vector<uint32_t>> positions(slots.size(),
                                                 std::vector<uint32_t>(nd, UINT32_MAX));
    std::vector<uint32_t> valued(nd, 0);
    std::vector<ScoreRecordList> lists(nd);
    // One task per date. The stocks are sorted by their place in the stock
    // list among equal scores, which keeps the list's order for ties.
    forEachIndex(nd, [&](size_t d) {
        struct Entry {
            double value;
            uint32_t stock;
        };
        std::vector<Entry> order(ns);
        for (size_t s = 0; s < ns; ++s) order[s] = {scores[s * nd + d], uint32_t(s)};
        std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
            const bool an = std::isnan(a.value), bn = std::isnan(b.value);
            if (an != bn) return bn;
            if (!an && a.value != b.value) return a.value > b.value;
            return a.stock < b.stock;
        });
        ScoreRecordList& list = lists[d];
        list.reserve(ns);
        uint32_t count = 0;
        for (size_t r = 0; r < ns; ++r) {
            const Entry& e = order[r];
            list.emplace_back(m_stocks[e.stock], e.value);
            if (!std::isnan(e.value)) ++count;
            uint32_t& p = positions[slotOf[e.stock]][d];
            p = std::min(p, uint32_t(r));
        }
        valued[d] = count;
    });
    m_dates = dates;
    m_scores = std::move(lists);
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
