// FactorManager: the factor operations of the plug-in object that go beyond
// one driver call: saving a factor (with the rules for a changed block and
// for formulas bound to a stock of their own), price-list values from
// outside, factor sets, and the values of a factor or a factor set, computed
// on the host's pool or loaded from the store.
//
// Static operations only, on the process's one driver (g_factorDriver, which
// the plug-in object makes sure exists). Nothing here catches: the checks
// here and the host's exceptions reach the caller; the driver catches and
// logs its own failures.
#pragma once

#include "quanvex/KQuery.h"
#include "quanvex/Stock.h"
#include "quanvex/indicator/Factor.h"

#include <string>
#include <vector>

namespace qvx {

class FactorManager {
public:
    FactorManager() = delete;

    // Saves the factor. A stored factor whose block differs is removed first
    // (its values column with it), so that its values are computed anew; the
    // driver's save computes them anew too when the formula, the start date
    // or the recover type differs, so the stored values are always those of
    // the definition saved last (update plays no part in that). A
    // formula bound to a stock of its own (CONTEXT) is bound to the first
    // stock of the block when it names none (an empty block then throws
    // qvx::exception), and the factor's block becomes that one stock when it
    // names one; a warning says when the block held other stocks. The K
    // type's value table is seeded when empty and, with update (the plug-in's
    // force), brought current before a factor that keeps values is added to
    // it: updateAllFactorsValues of the K type runs first, which appends the
    // values of the other stored factors for the bars stored since their last
    // update.
    static void saveFactor(const Factor& factor, bool update);

    // Stores given values of a price-list factor for one stock (see
    // ClickHouseFactorDriver::savePriceList). A factor that keeps no values,
    // an invalid name, a null stock, lists of different lengths or a factor
    // that is no price list are refused with a log record; both lists empty
    // do nothing.
    static void saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                        const DatetimeList& dates, const PriceList& values,
                                        bool replace);

    // Saves every factor of the set as the driver does (after one update of
    // the set's K type when any of them keeps values), then the set.
    static void saveFactorSet(const FactorSet& set);

    // The factor's values for the stocks, one per stock in stock order:
    // computed on each stock's K data on the host's pool when the factor
    // keeps none; otherwise loaded from the store for all stocks of its block
    // at once, and computed, whole, for a stock outside the block (which has
    // none stored);
    // for a standalone factor its own stock's stored series, read as stored
    // and laid on each stock's K data, where the value options act. align: aligned to align_dates,
    // or to the "SH" trading calendar of the query when that is empty (a stock without K data then
    // gets NaN over those dates on the computed road); fill_null is handed to
    // ALIGN; tovalue: each reduced to its result 0.
    static IndicatorList getValues(const Factor& factor, const StockList& stocks,
                                   const KQuery& query, bool align, bool fill_null, bool tovalue,
                                   const DatetimeList& align_dates);

    // The values of every factor of the set for the stocks: one row per
    // stock, one entry per factor in set order, each as getValues of that
    // factor gives it. The stored factors are loaded with one load for all
    // stocks, the standalone ones with one load per stock of their own,
    // both on the host's pool while the computed ones are computed.
    static std::vector<IndicatorList> getValues(const FactorSet& set, const StockList& stocks,
                                                const KQuery& query, bool align, bool fill_null,
                                                bool tovalue, const DatetimeList& align_dates);
};

// The message in the user's language (the host's lang_htr), used as a
// format string with no arguments.
std::string translateText(const char* text);

}  // namespace qvx
