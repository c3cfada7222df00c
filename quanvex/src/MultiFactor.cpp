#include "quanvex/multifactor/MultiFactorBase.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qvx {

MultiFactorBase::MultiFactorBase(const StockList& stks, const KQuery& query,
                                 const Stock& ref_stk, int ic_n, bool spearman, int mode,
                                 bool save_all_factors)
    : m_stocks(stks), m_query(query), m_refStock(ref_stk), m_ic_n(ic_n), m_spearman(spearman),
      m_mode(mode), m_saveAllFactors(save_all_factors) {}

void MultiFactorBase::setRefFactorSet(const FactorSet& fs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_factorSet = fs;
    m_dates.clear();
    m_scores.clear();
    m_calculated.store(false, std::memory_order_release);
}

void MultiFactorBase::calculate() {
    if (m_calculated.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_calculated.load(std::memory_order_relaxed)) return;

    const DatetimeList dates = m_refStock.getDatetimeList(m_query);
    const FactorList& factors = m_factorSet.getAllFactors();
    std::vector<Indicator> aligned;
    for (const auto& f : factors) aligned.push_back(ALIGN(dates, true)(f.formula()));

    // values[s][f]: factor f of stock s on every date.
    auto stockValues = [&](size_t s) {
        std::vector<PriceList> out;
        const KData k = m_stocks[s].getKData(m_query);
        for (const auto& a : aligned) {
            Indicator v = a(k);
            const double* x = v.data(0);
            out.emplace_back(x && v.size() == dates.size() ? PriceList(x, x + dates.size())
                                                           : PriceList(dates.size(), NAN));
        }
        return out;
    };
    std::vector<std::vector<PriceList>> values;
    GlobalStealThreadPool* pool = global_steal_thread_pool;
    if (pool && !pool->done()) {
        values = global_parallel_for_index(0, m_stocks.size(), stockValues);
    } else {
        for (size_t s = 0; s < m_stocks.size(); ++s) values.push_back(stockValues(s));
    }

    std::vector<ScoreRecordList> scores(dates.size());
    std::vector<double> one(factors.size());
    for (size_t d = 0; d < dates.size(); ++d) {
        ScoreRecordList& list = scores[d];
        list.reserve(m_stocks.size());
        for (size_t s = 0; s < m_stocks.size(); ++s) {
            for (size_t f = 0; f < factors.size(); ++f) one[f] = values[s][f][d];
            list.emplace_back(m_stocks[s], factors.empty() ? NAN : score(one));
        }
        std::stable_sort(list.begin(), list.end(), [](const ScoreRecord& a, const ScoreRecord& b) {
            return !std::isnan(a.value) && (std::isnan(b.value) || a.value > b.value);
        });
    }
    m_dates = dates;
    m_scores = std::move(scores);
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
