// The market view and the indicators views, computed per stock on the host's
// work-stealing pool.
//
// A task does its expensive work (K data, indicators) without the lock and
// checks that every value it will read exists; under the call's mutex it first
// reserves the room of its row or block in every builder and only then
// appends, so once the first value of a stock is in, the rest cannot fail. A
// stock therefore goes in whole or not at all, and the finished columns are
// checked to have one length before the table is made.
#include "python_extra/arrowViews.h"

#include "python_extra/arrow_common.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <limits>
#include <mutex>
#include <vector>

namespace qvx {

namespace {

constexpr double null_value = std::numeric_limits<double>::quiet_NaN();

// Every builder holds as many values as the first one.
bool sameLength(const std::vector<const arrow::ArrayBuilder*>& builders) {
    for (const arrow::ArrayBuilder* b : builders) {
        if (b->length() != builders.front()->length()) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<arrow::Table> getMarketViewParallel(const StockList& stks, const Datetime& date,
                                                    const std::string& market) {
    std::shared_ptr<arrow::Table> empty = crtEmptyMarketView();

    const Stock market_stk = StockManager::instance().getMarketStock(market);
    if (market_stk.isNull()) {
        QVX_ERROR("Can not find market stock for {}!", market);
        return empty;
    }
    size_t start = 0, end = 0;
    if (!market_stk.getIndexRange(
            KQueryByDate(date.startOfDay(), date.nextDay(), KQuery::DAY, KQuery::NO_RECOVER), start,
            end)) {
        QVX_ERROR("Unknown error!");
        return empty;
    }
    if (start == 0) {
        QVX_ERROR("At least 2 trading days are required!");
        return empty;
    }
    const DatetimeList days = market_stk.getDatetimeList(
        KQueryByIndex(int64_t(start) - 1, int64_t(start) + 1, KQuery::DAY, KQuery::NO_RECOVER));
    if (days.size() < 2) {
        QVX_ERROR("At least 2 trading days are required!");
        return empty;
    }
    const Datetime d0 = days[0];  // the trading day before
    const Datetime d1 = days[1];  // the day of the view
    const Datetime d2 = d1.nextDay();

    Indicator fin0 = FINANCE(0);
    if (fin0.getImp()) fin0.setParam<bool>("dynamic", true);
    const Indicator pe_formula = CLOSE() / fin0;
    const Indicator pb_formula = CLOSE() / FINANCE(3);

    StringBuilder code_builder, name_builder;
    NanoTimestampBuilder date_builder;
    DoubleBuilder open_builder, high_builder, low_builder, close_builder, amount_builder,
        volume_builder, yesterday_close_builder, turnover_builder, amplitude_builder,
        price_change_builder, total_market_cap_builder, circulating_market_cap_builder, pe_builder,
        pb_builder;

    const size_t total = stks.size();
    QVX_ASSERT(code_builder.Reserve(total).ok());
    QVX_ASSERT(name_builder.Reserve(total).ok());
    QVX_ASSERT(date_builder.Reserve(total).ok());
    QVX_ASSERT(open_builder.Reserve(total).ok());
    QVX_ASSERT(high_builder.Reserve(total).ok());
    QVX_ASSERT(low_builder.Reserve(total).ok());
    QVX_ASSERT(close_builder.Reserve(total).ok());
    QVX_ASSERT(amount_builder.Reserve(total).ok());
    QVX_ASSERT(volume_builder.Reserve(total).ok());
    QVX_ASSERT(yesterday_close_builder.Reserve(total).ok());
    QVX_ASSERT(turnover_builder.Reserve(total).ok());
    QVX_ASSERT(amplitude_builder.Reserve(total).ok());
    QVX_ASSERT(price_change_builder.Reserve(total).ok());
    QVX_ASSERT(total_market_cap_builder.Reserve(total).ok());
    QVX_ASSERT(circulating_market_cap_builder.Reserve(total).ok());
    QVX_ASSERT(pe_builder.Reserve(total).ok());
    QVX_ASSERT(pb_builder.Reserve(total).ok());

    std::mutex mutex;
    global_parallel_for_index_void(0, stks.size(), [&](size_t i) {
        const Stock& stk = stks[i];
        if (stk.isNull()) return;
        try {
            const KData kdata =
                stk.getKData(KQueryByDate(d0, d2, KQuery::DAY, KQuery::NO_RECOVER));
            if (kdata.empty()) return;
            const Indicator hsl = HSL(kdata);
            const Indicator zongguben = ZONGGUBEN(kdata);
            const Indicator liutongpan = LIUTONGPAN(kdata);
            const Indicator pe = pe_formula(kdata);
            const Indicator pb = pb_formula(kdata);

            size_t lastix;
            if (kdata.size() == 2) {
                lastix = 1;
            } else if (kdata.size() == 1 && kdata[0].datetime == d1) {
                lastix = 0;
            } else {
                return;  // no bar on the day
            }
            // Every figure is read at lastix under the lock: it must be there.
            QVX_CHECK(hsl.size() > lastix && zongguben.size() > lastix &&
                          liutongpan.size() > lastix && pe.size() > lastix && pb.size() > lastix,
                      "an indicator of {} has fewer values than its {} bars",
                      stk.market_code(), kdata.size());
            const KRecord lastk = kdata[lastix];

            std::lock_guard<std::mutex> lock(mutex);
            // The room of the row; with it the appends cannot fail.
            QVX_ASSERT(code_builder.Reserve(1).ok());
            QVX_ASSERT(code_builder.ReserveData(int64_t(stk.market_code().size())).ok());
            QVX_ASSERT(name_builder.Reserve(1).ok());
            QVX_ASSERT(name_builder.ReserveData(int64_t(stk.name().size())).ok());

            QVX_ASSERT(code_builder.Append(stk.market_code()).ok());
            QVX_ASSERT(name_builder.Append(stk.name()).ok());
            QVX_ASSERT(date_builder.Append(lastk.datetime.timestamp() * 1000LL).ok());
            QVX_ASSERT(open_builder.Append(lastk.openPrice).ok());
            QVX_ASSERT(high_builder.Append(lastk.highPrice).ok());
            QVX_ASSERT(low_builder.Append(lastk.lowPrice).ok());
            QVX_ASSERT(close_builder.Append(lastk.closePrice).ok());
            QVX_ASSERT(amount_builder.Append(lastk.transAmount).ok());
            QVX_ASSERT(volume_builder.Append(lastk.transCount).ok());
            if (kdata.size() == 2) {
                QVX_ASSERT(yesterday_close_builder.Append(kdata[0].closePrice).ok());
                QVX_ASSERT(price_change_builder
                               .Append(kdata[0].closePrice != 0.0
                                           ? roundEx(((kdata[1].closePrice - kdata[0].closePrice) /
                                                      kdata[0].closePrice) *
                                                         100.0,
                                                     2)
                                           : null_value)
                               .ok());
            } else {
                QVX_ASSERT(yesterday_close_builder.Append(null_value).ok());
                QVX_ASSERT(price_change_builder.Append(null_value).ok());
            }
            QVX_ASSERT(turnover_builder.Append(hsl[lastix] * 100.0).ok());
            if (lastk.openPrice != 0.0) {
                QVX_ASSERT(amplitude_builder
                               .Append(((lastk.highPrice - lastk.lowPrice) / lastk.openPrice) *
                                       100.0)
                               .ok());
            } else {
                QVX_ASSERT(amplitude_builder.Append(null_value).ok());
            }
            QVX_ASSERT(total_market_cap_builder.Append(zongguben[lastix] * lastk.closePrice).ok());
            QVX_ASSERT(
                circulating_market_cap_builder.Append(liutongpan[lastix] * lastk.closePrice)
                    .ok());
            QVX_ASSERT(pe_builder.Append(pe[lastix]).ok());
            QVX_ASSERT(pb_builder.Append(pb[lastix]).ok());
        } catch (const std::exception& e) {
            QVX_ERROR("getMarketViewParallel error: {}!", e.what());
        } catch (...) {
            QVX_ERROR("getMarketViewParallel unknown error!");
        }
    });

    QVX_CHECK(sameLength({&code_builder, &name_builder, &date_builder, &open_builder,
                          &high_builder, &low_builder, &close_builder, &amount_builder,
                          &volume_builder, &yesterday_close_builder, &turnover_builder,
                          &amplitude_builder, &price_change_builder, &total_market_cap_builder,
                          &circulating_market_cap_builder, &pe_builder, &pb_builder}),
              "the market view's columns differ in length");

    std::shared_ptr<arrow::Array> code_arr, name_arr, date_arr, open_arr, high_arr, low_arr,
        close_arr, amount_arr, volume_arr, yesterday_close_arr, turnover_arr, amplitude_arr,
        price_change_arr, total_market_cap_arr, circulating_market_cap_arr, pe_arr, pb_arr;
    QVX_ASSERT(code_builder.Finish(&code_arr).ok());
    QVX_ASSERT(name_builder.Finish(&name_arr).ok());
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(open_builder.Finish(&open_arr).ok());
    QVX_ASSERT(high_builder.Finish(&high_arr).ok());
    QVX_ASSERT(low_builder.Finish(&low_arr).ok());
    QVX_ASSERT(close_builder.Finish(&close_arr).ok());
    QVX_ASSERT(amount_builder.Finish(&amount_arr).ok());
    QVX_ASSERT(volume_builder.Finish(&volume_arr).ok());
    QVX_ASSERT(yesterday_close_builder.Finish(&yesterday_close_arr).ok());
    QVX_ASSERT(turnover_builder.Finish(&turnover_arr).ok());
    QVX_ASSERT(amplitude_builder.Finish(&amplitude_arr).ok());
    QVX_ASSERT(price_change_builder.Finish(&price_change_arr).ok());
    QVX_ASSERT(total_market_cap_builder.Finish(&total_market_cap_arr).ok());
    QVX_ASSERT(circulating_market_cap_builder.Finish(&circulating_market_cap_arr).ok());
    QVX_ASSERT(pe_builder.Finish(&pe_arr).ok());
    QVX_ASSERT(pb_builder.Finish(&pb_arr).ok());
    return arrow::Table::Make(
        empty->schema(),
        {code_arr, name_arr, date_arr, open_arr, high_arr, low_arr, close_arr, amount_arr,
         volume_arr, yesterday_close_arr, turnover_arr, amplitude_arr, price_change_arr,
         total_market_cap_arr, circulating_market_cap_arr, pe_arr, pb_arr},
        -1);
}

// The columns of both indicators views: code, name, date, then one float64
// column per indicator. Spelt as macros so that the checks stay in the views'
// own bodies and name them.
#define QVX_INDS_BUILDERS                                                                   \
    StringBuilder code_builder, name_builder;                                               \
    NanoTimestampBuilder date_builder;                                                      \
    std::vector<DoubleBuilder> builders(inds.size());                                       \
    arrow::FieldVector fields = {                                                           \
        viewField(translateColumnName("market_code"), arrow::utf8()),                       \
        viewField(translateColumnName("stock_name"), arrow::utf8()),                        \
        viewField(translateColumnName("datetime"), nanoTimestampType())};                   \
    for (const Indicator& ind : inds) fields.push_back(viewField(ind.name(), arrow::float64()))

#define QVX_INDS_FINISH_TABLE                                                               \
    std::vector<const arrow::ArrayBuilder*> all = {&code_builder, &name_builder,            \
                                                   &date_builder};                          \
    for (const DoubleBuilder& builder : builders) all.push_back(&builder);                  \
    QVX_CHECK(sameLength(all), "the indicators view's columns differ in length");           \
    arrow::ArrayVector arrays;                                                              \
    auto code_arr = code_builder.Finish();                                                  \
    QVX_ASSERT(code_arr.ok());                                                              \
    arrays.push_back(*code_arr);                                                            \
    auto name_arr = name_builder.Finish();                                                  \
    QVX_ASSERT(name_arr.ok());                                                              \
    arrays.push_back(*name_arr);                                                            \
    auto date_arr = date_builder.Finish();                                                  \
    QVX_ASSERT(date_arr.ok());                                                              \
    arrays.push_back(*date_arr);                                                            \
    for (DoubleBuilder & builder : builders) {                                              \
        auto arr = builder.Finish();                                                        \
        QVX_ASSERT(arr.ok());                                                               \
        arrays.push_back(*arr);                                                             \
    }                                                                                       \
    return viewTable(std::move(fields), std::move(arrays))

#define QVX_INDS_CATCH                                                                      \
    catch (const std::exception& e) {                                                       \
        QVX_ERROR("getIndicatorsViewParallel error: {}!", e.what());                        \
    }                                                                                       \
    catch (...) {                                                                           \
        QVX_ERROR("getIndicatorsViewParallel unknown error!");                              \
    }

namespace {

// ALIGN(dates, true) of each indicator: formulas that every stock's task
// calls on its own K data (the call makes a new calculated clone).
IndicatorList alignedFormulas(const IndicatorList& inds, const DatetimeList& dates) {
    IndicatorList out;
    out.reserve(inds.size());
    for (const Indicator& ind : inds) out.push_back(ALIGN(dates, true)(ind));
    return out;
}

}  // namespace

std::shared_ptr<arrow::Table> getIndicatorsViewParallel(const StockList& stks,
                                                        const IndicatorList& inds,
                                                        const KQuery& query,
                                                        const std::string& market) {
    const DatetimeList dates = StockManager::instance().getTradingCalendar(query, market);

    QVX_INDS_BUILDERS;
    const size_t days = dates.size();
    const size_t total = stks.size() * days;
    QVX_ASSERT(code_builder.Reserve(total).ok());
    QVX_ASSERT(name_builder.Reserve(total).ok());
    QVX_ASSERT(date_builder.Reserve(total).ok());
    for (DoubleBuilder& builder : builders) QVX_ASSERT(builder.Reserve(total).ok());

    if (!dates.empty()) {
        const KQuery kquery = KQueryByDate(
            dates.front(), dates.back() + Seconds(KQuery::getKTypeInSeconds(query.kType())),
            query.kType(), query.recoverType());
        std::vector<int64_t> timestamps(days);
        for (size_t i = 0; i < days; ++i) timestamps[i] = int64_t(dates[i].timestamp() * 1000LL);
        const IndicatorList formulas = alignedFormulas(inds, dates);

        std::mutex mutex;
        global_parallel_for_index_void(0, stks.size(), [&](size_t si) {
            try {
                const Stock& stk = stks[si];
                const KData kdata = stk.getKData(kquery);
                if (kdata.empty()) return;
                IndicatorList aligned_inds(formulas.size());
                for (size_t i = 0; i < formulas.size(); ++i) aligned_inds[i] = formulas[i](kdata);
                const std::vector<std::string> codes(days, stk.market_code());
                const std::vector<std::string> names(days, stk.name());

                std::lock_guard<std::mutex> lock(mutex);
                // The block's text (its slots and fixed-width room are reserved).
                QVX_ASSERT(code_builder.ReserveData(int64_t(days * stk.market_code().size())).ok());
                QVX_ASSERT(name_builder.ReserveData(int64_t(days * stk.name().size())).ok());

                QVX_ASSERT(code_builder.AppendValues(codes).ok());
                QVX_ASSERT(name_builder.AppendValues(names).ok());
                QVX_ASSERT(date_builder.AppendValues(timestamps).ok());
                for (size_t i = 0; i < builders.size(); ++i) {
                    if (aligned_inds[i].size() == days) {
                        const double* x_ptr = aligned_inds[i].data(0);
                        QVX_ASSERT(builders[i].AppendValues(x_ptr, aligned_inds[i].size()).ok());
                    } else {
                        QVX_ASSERT(builders[i].AppendNulls(days).ok());
                    }
                }
            }
            QVX_INDS_CATCH
        });
    }

    QVX_INDS_FINISH_TABLE;
}

std::shared_ptr<arrow::Table> getIndicatorsViewParallel(
    const StockList& stks, const IndicatorList& inds, const Datetime& date, size_t cal_len,
    const KQuery::KType& ktype, const std::string& market, KQuery::RecoverType recoverType) {
    const Stock market_stk = StockManager::instance().getMarketStock(market);
    QVX_CHECK(!market_stk.isNull(), "Can not find market stock for {}!", market);

    QVX_INDS_BUILDERS;
    const Datetime end_date = date + Seconds(KQuery::getKTypeInSeconds(ktype));
    size_t start = 0, end = 0;
    DatetimeList dates;
    if (market_stk.getIndexRange(KQueryByDate(date, end_date, ktype, KQuery::NO_RECOVER), start,
                                 end)) {
        // The window reaches cal_len bars back, or to the first bar when fewer
        // precede.
        start = start > cal_len ? start - cal_len : 0;
        dates = market_stk.getDatetimeList(
            KQueryByIndex(int64_t(start), int64_t(end), ktype, KQuery::NO_RECOVER));
    }

    if (!dates.empty() && dates.back() == date) {
        const KQuery kquery = KQueryByDate(dates.front(), end_date, ktype, recoverType);
        const size_t days_total = dates.size();
        const IndicatorList formulas = alignedFormulas(inds, dates);

        std::mutex mutex;
        global_parallel_for_index_void(0, stks.size(), [&](size_t si) {
            try {
                const Stock& stk = stks[si];
                const KData kdata = stk.getKData(kquery);
                if (kdata.empty()) return;
                IndicatorList aligned_inds(formulas.size());
                for (size_t i = 0; i < formulas.size(); ++i) aligned_inds[i] = formulas[i](kdata);

                std::lock_guard<std::mutex> lock(mutex);
                // The room of the row; with it the appends cannot fail.
                QVX_ASSERT(code_builder.Reserve(1).ok());
                QVX_ASSERT(code_builder.ReserveData(int64_t(stk.market_code().size())).ok());
                QVX_ASSERT(name_builder.Reserve(1).ok());
                QVX_ASSERT(name_builder.ReserveData(int64_t(stk.name().size())).ok());
                QVX_ASSERT(date_builder.Reserve(1).ok());
                for (DoubleBuilder& builder : builders) QVX_ASSERT(builder.Reserve(1).ok());

                QVX_ASSERT(code_builder.Append(stk.market_code()).ok());
                QVX_ASSERT(name_builder.Append(stk.name()).ok());
                QVX_ASSERT(date_builder.Append(dates.back().timestamp() * 1000LL).ok());
                for (size_t i = 0; i < builders.size(); ++i) {
                    if (aligned_inds[i].size() == days_total) {
                        QVX_ASSERT(builders[i].Append(aligned_inds[i][days_total - 1]).ok());
                    } else {
                        QVX_ASSERT(builders[i].AppendNull().ok());
                    }
                }
            }
            QVX_INDS_CATCH
        });
    }

    QVX_INDS_FINISH_TABLE;
}

#undef QVX_INDS_BUILDERS
#undef QVX_INDS_FINISH_TABLE
#undef QVX_INDS_CATCH

}  // namespace qvx
