// The multi-factor engine: scores every stock of a list on every date of a
// reference stock from the factors of a factor set, and ranks them per date.
#pragma once

#include "quanvex/indicator/Factor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
    // and laid on the reference dates with ALIGN(dates, true), so a stock
    // without a bar on a date has no value there. The stocks, and then the
    // dates, are worked on the global pool when there is one.
    void calculate();
    // The reference stock's dates for the query. Calculates when needed.
    const DatetimeList& getDatetimeList();
    // One list per date of getDatetimeList(): every stock once, sorted by
    // score from the highest, NaN scores after all others; equal scores keep
    // the order of the stock list. Calculates when needed, and makes the
    // lists on the first call: readers of the places alone never pay for
    // them. Once calculated, the engine may be read from many threads at once.
    const std::vector<ScoreRecordList>& getAllScores();
    // Where a stock stands on every date, index for index with
    // getDatetimeList(): the 0-based position of its record in that date's
    // score list (of its first record when the stock list holds it more than
    // once), so a reader finds it without searching the lists. Empty when
    // the stock is not in the stock list. Calculates when needed.
    const std::vector<uint32_t>& getScorePositions(const Stock& stk);
    // The number of records with a score (not NaN) at the head of each
    // date's list, index for index with getDatetimeList(). Calculates when
    // needed.
    const std::vector<uint32_t>& getValuedCounts();

protected:
    // The score of a stock on a date from its factor values there, in factor
    // order. Called from pool threads at once.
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
    // m_values[d * stocks + s]: the score of stock s on date d.
    std::unique_ptr<double[]> m_values;
    // The score lists, made from m_values on the first getAllScores().
    std::atomic<bool> m_listed{false};
    std::vector<ScoreRecordList> m_scores;
    // By market code, the stock's slot in m_positions; one slot per
    // distinct stock.
    std::unordered_map<std::string, size_t> m_slots;
    std::vector<std::vector<uint32_t>> m_positions;
    std::vector<uint32_t> m_valued;
};

using MultiFactorPtr = std::shared_ptr<MultiFactorBase>;

// The equal-weight engine: a stock's score on a date is the plain mean of its
// factor values there (NaN when any is NaN), so the factors should share a
// scale.
QVX_API MultiFactorPtr MF_EqualWeight(const StockList& stks, const KQuery& query,
                                      const Stock& ref_stk, int ic_n = 5, bool spearman = true,
                                      int mode = 0, bool save_all_factors = false);

}  // namespace qvx
