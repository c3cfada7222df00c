// The multi-factor engine: scores every stock of a list on every date of a
// reference stock from the factors of a factor set, and ranks them per date.
#pragma once

#include "quanvex/indicator/Factor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qvx {

struct QVX_API ScoreRecord {
    Stock stock;
    double value = 0.0;

    ScoreRecord() = default;
    ScoreRecord(const Stock& s, double v) : stock(s), value(v) {}
};
using ScoreRecordList = std::vector<ScoreRecord>;

class QVX_API MultiFactorBase {
public:
    // ic_n, spearman, mode and save_all_factors configure how a fuller engine
    // weighs factors by their information coefficients and which factor
    // values it keeps; the equal-weight engine of this host needs none of them
    // and only keeps them.
    MultiFactorBase(const StockList& stks, const KQuery& query, const Stock& ref_stk, int ic_n,
                    bool spearman, int mode, bool save_all_factors);
    virtual ~MultiFactorBase() = default;
    MultiFactorBase(const MultiFactorBase&) = delete;
    MultiFactorBase& operator=(const MultiFactorBase&) = delete;

    // Sets the factors and drops any earlier result. Not to be called while
    // other threads read the engine.
    void setRefFactorSet(const FactorSet& fs);
    const FactorSet& getRefFactorSet() const { return m_factorSet; }

    // Calculates once; later calls and the getters return at once. Each
    // factor's formula is calculated on every stock's K data for the query
    // (on the global pool when there is one) and laid on the reference dates
    // with ALIGN(dates, true), so a stock without a bar on a date has no
    // value there.
    void calculate();
    // The reference stock's dates for the query. Calculates when needed.
    const DatetimeList& getDatetimeList();
    // One list per date of getDatetimeList(): every stock once, sorted by
    // score from the highest, NaN scores after all others; equal scores keep
    // the order of the stock list. Calculates when needed. Once calculated,
    // the engine may be read from many threads at once.
    const std::vector<ScoreRecordList>& getAllScores();

protected:
    // The score of a stock on a date from its factor values there, in factor
    // order.
    virtual double score(const std::vector<double>& values) const = 0;

private:
    StockList m_stocks;
    KQuery m_query;
    Stock m_refStock;
    int m_ic_n;
    bool m_spearman;
    int m_mode;
    bool m_saveAllFactors;
    FactorSet m_factorSet;

    std::mutex m_mutex;
    std::atomic<bool> m_calculated{false};
    DatetimeList m_dates;
    std::vector<ScoreRecordList> m_scores;
};

using MultiFactorPtr = std::shared_ptr<MultiFactorBase>;

// The equal-weight engine: a stock's score on a date is the plain mean of its
// factor values there (NaN when any is NaN), so the factors should share a
// scale.
QVX_API MultiFactorPtr MF_EqualWeight(const StockList& stks, const KQuery& query,
                                      const Stock& ref_stk, int ic_n = 5, bool spearman = true,
                                      int mode = 0, bool save_all_factors = false);

}  // namespace qvx
