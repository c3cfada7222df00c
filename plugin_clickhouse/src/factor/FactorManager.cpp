// FactorManager: saving factors, price-list values and factor sets, and the
// values of a factor or a factor set (see FactorManager.h).
#include "factor/FactorManager.h"

#include "factor/ClickHouseFactorDriver.h"
#include "factor/FactorNames.h"
#include "factor/FactorStocks.h"

#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/exception.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/indicator/imp/IContext.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace qvx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ClickHouseFactorDriver& driver() { return *g_factorDriver; }

// align_dates, or the "SH" trading calendar of the query when it is empty.
DatetimeList alignmentDates(const KQuery& query, const DatetimeList& align_dates) {
    return align_dates.empty() ? StockManager::instance().getTradingCalendar(query, "SH")
                               : align_dates;
}

// NaN over the dates: what a stock without K data gets when aligned.
Indicator emptyStockIndicator(const DatetimeList& dates) {
    return PRICELIST(PriceList(dates.size(), kNaN), dates, 0);
}

// ind evaluated on k, aligned first when asked, reduced to result 0 when
// asked.
Indicator evaluate(const Indicator& ind, const KData& k, bool align, const DatetimeList& dates,
                   bool fill_null, bool tovalue) {
    const Indicator e = align ? ALIGN(dates, fill_null)(ind)(k) : ind(k);
    return tovalue ? e.getResult(0) : e;
}

// The formula on the stock's K data, as a stock without stored values gets
// it: aligned (none, the empty-stock indicator, when it has no K data) and
// reduced when asked.
Indicator computedEntry(const Indicator& formula, const Stock& stock, const KQuery& query,
                        bool align, const DatetimeList& dates, const Indicator& none,
                        bool fill_null, bool tovalue) {
    const KData k = stock.getKData(query);
    if (align && k.empty()) return none.clone();
    return evaluate(formula, k, align, dates, fill_null, tovalue);
}

// Whether the store keeps the factor's values of the stock: those of its
// block, and a price list's of every stock they were given for.
bool storedFor(const Factor& factor, const Stock& stock) {
    return isPriceList(factor.formula()) || keepsValuesOf(factor, stock);
}

// The value of a task submitted to the host's pool, the calling thread
// running pool tasks while it waits; without a pool the work runs here. The
// task holds a lease of the pool until its value is taken (or it is
// dropped), so the pool is not replaced under it; it is used on the thread
// that made it.
template <typename Result>
class PoolTask {
public:
    template <typename Work>
    explicit PoolTask(Work work) : m_lease(std::make_shared<PoolLease>()) {
        if (GlobalStealThreadPool* pool = m_lease->pool()) {
            m_future = submitTask(pool, std::move(work));
        } else {
            std::promise<Result> done;
            try {
                done.set_value(work());
            } catch (...) {
                done.set_exception(std::current_exception());
            }
            m_future = done.get_future();
        }
    }
    Result get() {
        if (GlobalStealThreadPool* pool = m_lease->pool()) {
            std::vector<std::future<Result>> one;
            one.push_back(std::move(m_future));
            waitForFutures(pool, one);
            m_future = std::move(one.front());
        }
        return m_future.get();
    }

private:
    std::shared_ptr<PoolLease> m_lease;
    std::future<Result> m_future;
};

}  // namespace

std::string translateText(const char* text) { return fmt::format(fmt::runtime(lang_htr(text))); }

void FactorManager::saveFactor(const Factor& factor, bool update) {
    Factor f = factor;
    // A deep copy: binding the wrapped formula below must not reach the
    // caller's factor through a shared implementation.
    Indicator ind = factor.formula().clone();
    if (const auto* context = dynamic_cast<const IContext*>(ind.getImp().get())) {
        Indicator inner = context->getIndicator();
        const Stock s = inner.getContext().getStock();
        const StockList stks = factor.block().getStockList();
        if (s.isNull()) {
            QVX_CHECK(!stks.empty(), "{}",
                      translateText("The factor formula is standalone context, but the block is "
                                    "empty."));
            if (stks.size() >= 2) {
                QVX_WARN("{}", translateText("The factor formula is standalone context, only use "
                                             "the first stock, otherwise, the formula will be "
                                             "ignored."));
            }
            inner.setContext(stks.front().getKData(KQuery(0, 0, KQuery::DAY, 0, 0)));
            f.formula(ind);
        } else {
            if (stks.size() >= 2) {
                QVX_WARN("{}", translateText("The factor formula is standalone context, only use "
                                             "the first stock, otherwise, the formula will be "
                                             "ignored."));
            }
            if (!stks.empty() && s != stks.front()) {
                QVX_WARN("{}", translateText("The factor formula is standalone context, but the "
                                             "stock is not the first stock in block, Will use the "
                                             "stock in formula!"));
            }
            f.block(Block("", "", StockList{s}));
        }
    }

    // A stored factor of another block loses its values, which the save
    // below computes for the new block. The block compared is the one the
    // factor is stored with, found by one look-up: a factor removed meanwhile
    // is simply saved anew, and a look-up that failed (logged) stops the
    // save, which could otherwise keep values of another block.
    ClickHouseFactorDriver& store = driver();
    const ClickHouseFactorDriver::FactorLookup stored = store.findFactor(f.name(), f.ktype());
    if (!stored.found) {
        QVX_ERROR("Factor '{}' ({}) is not saved: its stored definition could not be read.",
                  logText(f.name()), logText(f.ktype()));
        return;
    }
    if (stored.factor && stored.factor->block() != f.block()) {
        store.removeFactor(f.name(), f.ktype());
    }

    store.fillFactorTableIfEmpty(f.ktype());
    if (update && f.needSaveValue() && !isPriceList(f.formula())) {
        store.updateAllFactorsValues(f.ktype());
    }
    store.saveFactor(f);
}

void FactorManager::saveSpecialFactorValues(const Factor& factor, const Stock& stock,
                                            const DatetimeList& dates, const PriceList& values,
                                            bool replace) {
    if (!factor.needSaveValue()) {
        QVX_INFO("The factor needSaveValue is false, ignore to save the factor value.");
        return;
    }
    if (!isValidName(factor.name())) {
        QVX_ERROR("Invalid factor name: {}", logText(factor.name()));
        return;
    }
    if (stock.isNull()) {
        QVX_ERROR("Stock is null.");
        return;
    }
    if (dates.size() != values.size()) {
        QVX_ERROR("Invalid factor value size. dates.size() = {}, values.size() = {}", dates.size(),
                  values.size());
        return;
    }
    if (dates.empty()) return;
    if (!isPriceList(factor.formula())) {
        QVX_ERROR(
            "This factor does not support saving factor values in this way. Please use "
            "saveFactor");
        return;
    }
    driver().savePriceList(factor, stock.market(), stock.code(), dates, values, replace);
}

void FactorManager::saveFactorSet(const FactorSet& set) {
    ClickHouseFactorDriver& store = driver();
    const FactorList& factors = set.getAllFactors();
    if (std::any_of(factors.begin(), factors.end(),
                    [](const Factor& f) { return f.needSaveValue(); })) {
        store.updateAllFactorsValues(set.ktype());
    }
    for (const Factor& f : factors) store.saveFactor(f);
    store.saveFactorSet(set);
}

IndicatorList FactorManager::getValues(const Factor& factor, const StockList& stocks,
                                       const KQuery& query, bool align, bool fill_null,
                                       bool tovalue, const DatetimeList& align_dates) {
    if (stocks.empty()) return {};
    const DatetimeList dates = align ? alignmentDates(query, align_dates) : DatetimeList();

    const Indicator none = align ? emptyStockIndicator(dates) : Indicator();
    if (!factor.needSaveValue()) {
        return global_parallel_for_index(0, stocks.size(), [&](size_t i) {
            return computedEntry(factor.formula(), stocks[i], query, align, dates, none, fill_null,
                                 tovalue);
        });
    }

    if (!is_standalone_context(factor.formula())) {
        // The stocks of the factor's block get their stored values; a stock
        // outside it has none stored (NULL rows at most), and gets the
        // formula computed over its whole series, as a stock without stored
        // rows does, never a series partly NULL and partly computed.
        // A null stock is refused by the load's check, which names its
        // position among all the stocks, before anything is read.
        if (std::any_of(stocks.begin(), stocks.end(), [](const Stock& s) { return s.isNull(); })) {
            driver().loadIndicatorValues({factor.formula()}, stocks, query, align, fill_null,
                                         tovalue, align_dates);
        }
        IndicatorList result(stocks.size());
        std::vector<size_t> inside, outside;
        StockList kept;
        for (size_t i = 0; i < stocks.size(); ++i) {
            if (storedFor(factor, stocks[i])) {
                inside.push_back(i);
                kept.push_back(stocks[i]);
            } else {
                outside.push_back(i);
            }
        }
        if (!kept.empty()) {
            const std::vector<IndicatorList> inds = driver().loadIndicatorValues(
                {factor.formula()}, kept, query, align, fill_null, tovalue, align_dates);
            QVX_ASSERT(inds.size() == kept.size());
            for (size_t k = 0; k < inside.size(); ++k) result[inside[k]] = inds[k].front();
        }
        global_parallel_for_index_void(0, outside.size(), [&](size_t k) {
            result[outside[k]] = computedEntry(factor.formula(), stocks[outside[k]], query, align,
                                               dates, none, fill_null, tovalue);
        });
        return result;
    }

    // A standalone factor is its own stock's series, laid on each stock; the
    // value options act once, there.
    const Stock own = standaloneStock(factor);
    if (own.isNull()) {
        QVX_ERROR("Factor {} block is empty!", logText(factor.name()));
        return {};
    }
    const std::vector<IndicatorList> inds = driver().loadIndicatorValues(
        {factor.formula()}, {own}, query, false, false, false, align_dates);
    QVX_ASSERT(inds.size() == 1 && inds[0].size() == 1);
    const Indicator base = inds[0][0];
    return global_parallel_for_index(0, stocks.size(), [&](size_t i) {
        return evaluate(base, stocks[i].getKData(query), align, dates, fill_null, tovalue);
    });
}

std::vector<IndicatorList> FactorManager::getValues(const FactorSet& set, const StockList& stocks,
                                                    const KQuery& query, bool align, bool fill_null,
                                                    bool tovalue, const DatetimeList& align_dates) {
    // The set's factors in three groups, each knowing the set positions of
    // its members: computed ones, stored ones, and standalone ones by the
    // stock whose stored series they are.
    const FactorList& factors = set.getAllFactors();
    std::vector<size_t> computed, stored;
    IndicatorList storedFormulas;
    std::map<std::string, std::pair<Stock, std::vector<size_t>>> standalone;
    for (size_t f = 0; f < factors.size(); ++f) {
        const Factor& factor = factors[f];
        if (!factor.needSaveValue()) {
            computed.push_back(f);
        } else if (!is_standalone_context(factor.formula())) {
            stored.push_back(f);
            storedFormulas.push_back(factor.formula());
        } else {
            const Stock own = standaloneStock(factor);
            if (own.isNull()) {
                QVX_ERROR("Factor {} block is empty!", logText(factor.name()));
                continue;
            }
            auto& group = standalone[own.market_code()];
            group.first = own;
            group.second.push_back(f);
        }
    }

    std::vector<IndicatorList> result(stocks.size(), IndicatorList(factors.size()));

    // The loads run as pool tasks that own copies of what they read.
    ClickHouseFactorDriver* store = g_factorDriver.get();
    using Rows = std::vector<IndicatorList>;
    std::optional<PoolTask<Rows>> storedLoad;
    if (!stored.empty()) {
        storedLoad.emplace([=] {
            return store->loadIndicatorValues(storedFormulas, stocks, query, align, fill_null,
                                              tovalue, align_dates);
        });
    }
    std::vector<std::pair<const std::vector<size_t>*, PoolTask<Rows>>> standaloneLoads;
    if (!stocks.empty()) {
        for (const auto& [key, group] : standalone) {
            IndicatorList formulas;
            for (size_t f : group.second) formulas.push_back(factors[f].formula());
            const StockList own{group.first};
            // The series as stored: the value options act once, on each stock.
            standaloneLoads.emplace_back(&group.second, PoolTask<Rows>([=] {
                return store->loadIndicatorValues(formulas, own, query, false, false, false,
                                                  align_dates);
            }));
        }
    }

    // The computed factors, each stock's K data read once for all of them.
    const DatetimeList dates = align ? alignmentDates(query, align_dates) : DatetimeList();
    if (!computed.empty()) {
        const Indicator none = align ? emptyStockIndicator(dates) : Indicator();
        global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
            const KData k = stocks[i].getKData(query);
            for (size_t f : computed) {
                result[i][f] = align && k.empty() ? none.clone()
                                                  : evaluate(factors[f].formula(), k, align, dates,
                                                             fill_null, tovalue);
            }
        });
    }

    if (storedLoad) {
        Rows inds = storedLoad->get();
        QVX_ASSERT(inds.size() == stocks.size());
        for (size_t i = 0; i < stocks.size(); ++i) {
            for (size_t p = 0; p < stored.size(); ++p) result[i][stored[p]] = inds[i][p];
        }
        // A stock outside a stored factor's block: that factor computed on
        // its K data, as getValues of the factor gives it.
        const Indicator none = align ? emptyStockIndicator(dates) : Indicator();
        global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
            for (size_t f : stored) {
                if (storedFor(factors[f], stocks[i])) continue;
                result[i][f] = computedEntry(factors[f].formula(), stocks[i], query, align, dates,
                                             none, fill_null, tovalue);
            }
        });
    }
    for (auto& [members, load] : standaloneLoads) {
        const Rows standalone_factor_inds = load.get();
        QVX_ASSERT(standalone_factor_inds.size() == 1);
        for (size_t p = 0; p < members->size(); ++p) {
            const Indicator base = standalone_factor_inds[0].at(p);
            const size_t f = (*members)[p];
            global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
                result[i][f] =
                    evaluate(base, stocks[i].getKData(query), align, dates, fill_null, tovalue);
            });
        }
    }
    return result;
}

}  // namespace qvx
