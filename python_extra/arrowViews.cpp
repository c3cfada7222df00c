// The market view and the indicators views, computed per stock on the host's
// work-stealing pool.
//
// A task does its expensive work (K data, indicators) without the lock. A
// stock goes in whole or not at all, so the columns always keep one length:
// - the market view and the date mode append one row per stock to builders
//   under the call's mutex; the task first checks that every value it will
//   read exists and reserves the row's room in every builder, so once the
//   first value is in, the rest cannot fail; the finished columns are checked
//   to have one length before the table is made;
// - the query mode, whose blocks are large, only claims a block of rows under
//   the mutex and writes it after it let the lock go (see there).
#include "python_extra/arrowViews.h"

#include "python_extra/arrow_common.h"
#include "python_extra/arrow_stream.h"

#include "quanvex/Log.h"
#include "quanvex/StockManager.h"
#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <arrow/array/array_binary.h>
#include <arrow/array/array_primitive.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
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

namespace {

// The figures of one stock's row of the market view, read from its K data of
// the trading day before and the day of the view; NaN where a figure has no
// value (no day before, a zero price).
struct MarketRow {
    int64_t date;  // nanoseconds
    double open, high, low, close, amount, volume, yesterday_close, turnover, amplitude,
        price_change, total_market_cap, circulating_market_cap, pe, pb;
};

// The stock's row, or nothing when it has no bar on the day d1 (kdata holds
// its bars of the day before d0 and of d1).
std::optional<MarketRow> marketRow(const Stock& stk, const KData& kdata, const Datetime& d1,
                                   const Indicator& pe_formula, const Indicator& pb_formula) {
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
        return std::nullopt;  // no bar on the day
    }
    // Every figure is read at lastix: it must be there.
    QVX_CHECK(hsl.size() > lastix && zongguben.size() > lastix && liutongpan.size() > lastix &&
                  pe.size() > lastix && pb.size() > lastix,
              "an indicator of {} has fewer values than its {} bars", stk.market_code(),
              kdata.size());
    const KRecord lastk = kdata[lastix];

    MarketRow row;
    row.date = lastk.datetime.timestamp() * 1000LL;
    row.open = lastk.openPrice;
    row.high = lastk.highPrice;
    row.low = lastk.lowPrice;
    row.close = lastk.closePrice;
    row.amount = lastk.transAmount;
    row.volume = lastk.transCount;
    if (kdata.size() == 2) {
        row.yesterday_close = kdata[0].closePrice;
        row.price_change =
            kdata[0].closePrice != 0.0
                ? roundEx(
                      ((kdata[1].closePrice - kdata[0].closePrice) / kdata[0].closePrice) * 100.0,
                      2)
                : null_value;
    } else {
        row.yesterday_close = null_value;
        row.price_change = null_value;
    }
    row.turnover = hsl[lastix] * 100.0;
    row.amplitude = lastk.openPrice != 0.0
                        ? ((lastk.highPrice - lastk.lowPrice) / lastk.openPrice) * 100.0
                        : null_value;
    row.total_market_cap = zongguben[lastix] * lastk.closePrice;
    row.circulating_market_cap = liutongpan[lastix] * lastk.closePrice;
    row.pe = pe[lastix];
    row.pb = pb[lastix];
    return row;
}

// The builders of the market view's columns, in the view's column order.
struct MarketColumns {
    StringBuilder code, name;
    NanoTimestampBuilder date;
    DoubleBuilder open, high, low, close, amount, volume, yesterday_close, turnover, amplitude,
        price_change, total_market_cap, circulating_market_cap, pe, pb;

    std::vector<arrow::ArrayBuilder*> all() {
        return {&code,
                &name,
                &date,
                &open,
                &high,
                &low,
                &close,
                &amount,
                &volume,
                &yesterday_close,
                &turnover,
                &amplitude,
                &price_change,
                &total_market_cap,
                &circulating_market_cap,
                &pe,
                &pb};
    }
    void reserve(size_t rows) {
        for (arrow::ArrayBuilder* b : all()) QVX_ASSERT(b->Reserve(int64_t(rows)).ok());
    }
    // One row; with every column's room reserved (reserve(), and the row's
    // text bytes here first) no append can fail once the first is in.
    void append(const Stock& stk, const MarketRow& row) {
        QVX_ASSERT(code.Reserve(1).ok());
        QVX_ASSERT(code.ReserveData(int64_t(stk.market_code().size())).ok());
        QVX_ASSERT(name.Reserve(1).ok());
        QVX_ASSERT(name.ReserveData(int64_t(stk.name().size())).ok());

        QVX_ASSERT(code.Append(stk.market_code()).ok());
        QVX_ASSERT(name.Append(stk.name()).ok());
        QVX_ASSERT(date.Append(row.date).ok());
        const std::pair<DoubleBuilder*, double> figures[] = {
            {&open, row.open},
            {&high, row.high},
            {&low, row.low},
            {&close, row.close},
            {&amount, row.amount},
            {&volume, row.volume},
            {&yesterday_close, row.yesterday_close},
            {&turnover, row.turnover},
            {&amplitude, row.amplitude},
            {&price_change, row.price_change},
            {&total_market_cap, row.total_market_cap},
            {&circulating_market_cap, row.circulating_market_cap},
            {&pe, row.pe},
            {&pb, row.pb},
        };
        for (const auto& [builder, value] : figures) QVX_ASSERT(builder->Append(value).ok());
    }
    // Every column holds as many rows as the first.
    bool sameLength() {
        const std::vector<arrow::ArrayBuilder*> builders = all();
        return qvx::sameLength({builders.begin(), builders.end()});
    }
    // The finished columns, in the view's order.
    arrow::ArrayVector finish() {
        arrow::ArrayVector arrays;
        for (arrow::ArrayBuilder* b : all()) {
            std::shared_ptr<arrow::Array> array;
            QVX_ASSERT(b->Finish(&array).ok());
            arrays.push_back(std::move(array));
        }
        return arrays;
    }
};

}  // namespace

std::shared_ptr<arrow::Table> getMarketViewParallel(const StockList& stks, const Datetime& date,
                                                    const std::string& market) {
    std::shared_ptr<arrow::Table> empty = crtEmptyMarketView();

    const Stock market_stk = StockManager::instance().getMarketStock(market);
    if (market_stk.isNull()) {
        QVX_ERROR("Can not find market stock for {}!", market);
        return empty;
    }
    // The bars of a window that reaches 31 days back from the day, of the
    // stocks and the index at once: the index's give the day and the trading
    // day before it, the stocks' their bars of both days. When the index's
    // do not (no bar of its own on the day, or none in the window before
    // it), the index stock is asked as below.
    const Datetime day = date.startOfDay();
    StockList all(stks);
    all.push_back(market_stk);
    const StockListKData bars(
        all, KQueryByDate(day - Days(31), date.nextDay(), KQuery::DAY, KQuery::NO_RECOVER));
    Datetime d0, d1;
    const KData index_bars = bars.get(stks.size());
    const KRecord* first_of_day =
        std::lower_bound(index_bars.begin(), index_bars.end(), day,
                         [](const KRecord& r, const Datetime& d) { return r.datetime < d; });
    if (first_of_day != index_bars.begin() && first_of_day != index_bars.end() &&
        first_of_day->datetime < date.nextDay()) {
        d0 = (first_of_day - 1)->datetime;
        d1 = first_of_day->datetime;
    } else {
        size_t start = 0, end = 0;
        if (!market_stk.getIndexRange(
                KQueryByDate(day, date.nextDay(), KQuery::DAY, KQuery::NO_RECOVER), start, end)) {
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
        d0 = days[0];  // the trading day before
        d1 = days[1];  // the day of the view
    }
    const Datetime d2 = d1.nextDay();
    const KQuery two_days = KQueryByDate(d0, d2, KQuery::DAY, KQuery::NO_RECOVER);
    // A trading day before the window (a long break) is read for all stocks
    // at once too, over the two days.
    std::optional<StockListKData> past_window;
    if (d0 < day - Days(31)) past_window.emplace(stks, two_days);
    const StockListKData& day_bars = past_window ? *past_window : bars;

    Indicator fin0 = FINANCE(0);
    if (fin0.getImp()) fin0.setParam<bool>("dynamic", true);
    const Indicator pe_formula = CLOSE() / fin0;
    const Indicator pb_formula = CLOSE() / FINANCE(3);

    // The finance reports that pe and pb read, of all stocks in one read.
    Stock::loadHistoryFinance(stks);

    MarketColumns columns;
    columns.reserve(stks.size());
    std::mutex mutex;
    const FailureLog failure = FailureLog::exclaimed("getMarketViewParallel");
    global_parallel_for_index_void(0, stks.size(), [&](size_t i) {
        const Stock& stk = stks[i];
        if (stk.isNull()) return;
        guardedRun(QVX_HERE, failure, [&] {
            const KData kdata = day_bars.get(i, two_days);
            if (kdata.empty()) return;
            const std::optional<MarketRow> row = marketRow(stk, kdata, d1, pe_formula, pb_formula);
            if (!row) return;
            std::lock_guard<std::mutex> lock(mutex);
            columns.append(stk, *row);
        });
    });
    QVX_CHECK(columns.sameLength(), "the market view's columns differ in length");
    return arrow::Table::Make(empty->schema(), columns.finish(), -1);
}

namespace {

// The fields of both indicators views: code, name and date under translated
// titles, then one float64 column per indicator, named after it.
arrow::FieldVector indicatorsViewFields(const IndicatorList& inds) {
    arrow::FieldVector fields = {viewField(translateColumnName("market_code"), arrow::utf8()),
                                 viewField(translateColumnName("stock_name"), arrow::utf8()),
                                 viewField(translateColumnName("datetime"), nanoTimestampType())};
    for (const Indicator& ind : inds) fields.push_back(viewField(ind.name(), arrow::float64()));
    return fields;
}

// ALIGN(dates, true) of each indicator: formulas that every stock's task
// calls on its own K data (the call makes a new calculated clone). They are
// made once per call; when one cannot be made, every stock with K data fails
// with that exception in its task (fail()), as it would if each task made its
// own.
struct AlignedFormulas {
    IndicatorList formulas;
    std::exception_ptr error;

    AlignedFormulas(const IndicatorList& inds, const DatetimeList& dates) {
        try {
            formulas.reserve(inds.size());
            for (const Indicator& ind : inds) formulas.push_back(ALIGN(dates, true)(ind));
        } catch (...) {
            error = std::current_exception();
        }
    }
    // The formulas on the stock's K data; false (and no indicators) when
    // the stock has none.
    bool forStock(const KData& kdata, IndicatorList& out) const {
        if (kdata.empty()) return false;
        if (error) std::rethrow_exception(error);
        out.resize(formulas.size());
        for (size_t i = 0; i < formulas.size(); ++i) out[i] = formulas[i](kdata);
        return true;
    }
};

// A text column whose blocks each repeat one value: its int32 offsets and its
// bytes, written block by block at the rows and bytes a task claimed.
void writeTexts(int32_t* offsets, uint8_t* data, int64_t row, int64_t byte, const std::string& text,
                size_t n) {
    int32_t* o = offsets + row;
    uint8_t* d = data + byte;
    for (size_t j = 0; j < n; ++j) {
        o[j] = static_cast<int32_t>(byte + int64_t(j * text.size()));
        if (!text.empty()) std::memcpy(d + j * text.size(), text.data(), text.size());
    }
}

// A date query, without recovery, that holds every bar the query mode
// reads for any calendar of `query`, known before the calendar is: the
// whole series for the index query of all bars, and for a date query its
// range reaching one bar further (the view reads up to the last date plus
// one bar). None for any other query: its bars follow from the calendar.
std::optional<KQuery> barsBeforeCalendar(const KQuery& query) {
    if (query.recoverType() != KQuery::NO_RECOVER || !KQuery::isValidKType(query.kType())) {
        return std::nullopt;
    }
    if (query.queryType() == KQuery::INDEX) {
        if (query.start() != 0 || !query.isRightOpening()) return std::nullopt;
        return KQueryByDate(Datetime::min(), Null<Datetime>(), query.kType(), KQuery::NO_RECOVER);
    }
    if (query.queryType() != KQuery::DATE || query.startDatetime().isNull()) return std::nullopt;
    const Datetime end = query.endDatetime();
    return KQueryByDate(query.startDatetime(),
                        end.isNull() || end >= Datetime::max()
                            ? Null<Datetime>()
                            : end + Seconds(KQuery::getKTypeInSeconds(query.kType())),
                        query.kType(), KQuery::NO_RECOVER);
}

// first() and second() at once on the host's pool when it runs, else one
// after the other; an exception of either reaches the caller.
template <typename First, typename Second>
void bothAtOnce(const First& first, const Second& second) {
    const PoolLease lease;  // the pool is not replaced meanwhile
    GlobalStealThreadPool* pool = lease.pool();
    if (!pool || pool->done()) {
        first();
        second();
        return;
    }
    global_parallel_for_index_void(
        0, 2,
        [&](size_t i) {
            if (i == 0) {
                first();
            } else {
                second();
            }
        },
        2);
}

}  // namespace

// Rows of all stocks are stocks x calendar dates at most, so every column is
// allocated once for that many before the loop, inside the image of the
// table's IPC stream (arrow_stream.h), which the module then hands to pyarrow
// as it is. Under the call's mutex a task
// only claims the next block of rows (and the bytes of its two texts); it
// copies its values there after it let the lock go, so the copying and the
// first touch of the column memory run on all workers at once instead of one
// stock after the other. Nothing can fail once a block is claimed: a stock's
// block is written whole, or the stock has none.
std::shared_ptr<arrow::Table> getIndicatorsViewParallel(const StockList& stks,
                                                        const IndicatorList& inds,
                                                        const KQuery& query,
                                                        const std::string& market) {
    // When the calendar does not decide which bars are read, the stocks'
    // bars are read while the calendar is, instead of after it.
    DatetimeList dates;
    const std::optional<KQuery> ahead = barsBeforeCalendar(query);
    std::optional<StockListKData> bars_ahead;
    if (ahead && !stks.empty()) {
        bothAtOnce([&] { dates = StockManager::instance().getTradingCalendar(query, market); },
                   [&] { bars_ahead.emplace(stks, *ahead); });
    } else {
        dates = StockManager::instance().getTradingCalendar(query, market);
    }
    arrow::FieldVector fields = indicatorsViewFields(inds);

    const size_t days = dates.size();
    const int64_t total = int64_t(stks.size() * days);
    int64_t code_bytes = 0, name_bytes = 0;
    for (const Stock& stk : stks) {
        code_bytes += int64_t(stk.market_code().size() * days);
        name_bytes += int64_t(stk.name().size() * days);
    }
    QVX_CHECK(code_bytes <= std::numeric_limits<int32_t>::max() &&
                  name_bytes <= std::numeric_limits<int32_t>::max(),
              "{} stocks over {} dates take more text than a utf8 column holds", stks.size(), days);

    // Room for every row, inside the image of the table's IPC stream.
    StreamImage image(fields, total, {code_bytes, name_bytes});
    int32_t* const code_off = image.offsets(0);
    uint8_t* const code_data = image.text(0);
    int32_t* const name_off = image.offsets(1);
    uint8_t* const name_data = image.text(1);
    int64_t* const date_values = image.values<int64_t>(2);
    std::vector<double*> values;
    for (size_t i = 0; i < inds.size(); ++i) values.push_back(image.values<double>(3 + int(i)));

    // The first row of each stock's block (-1: none), and which of its
    // indicators gave no value per date (their block is null).
    std::vector<int64_t> block_row(stks.size(), -1);
    std::vector<uint8_t> null_block(stks.size() * inds.size(), 0);
    int64_t rows = 0, code_used = 0, name_used = 0;

    if (!dates.empty()) {
        const KQuery kquery = KQueryByDate(
            dates.front(), dates.back() + Seconds(KQuery::getKTypeInSeconds(query.kType())),
            query.kType(), query.recoverType());
        std::vector<int64_t> timestamps(days);
        for (size_t i = 0; i < days; ++i) timestamps[i] = int64_t(dates[i].timestamp() * 1000LL);
        const AlignedFormulas aligned(inds, dates);
        // The bars of all stocks in one read instead of one read per stock
        // (read already when they were read with the calendar).
        std::optional<StockListKData> bars_now;
        if (!bars_ahead) bars_now.emplace(stks, kquery);
        const StockListKData& bars = bars_ahead ? *bars_ahead : *bars_now;

        std::mutex mutex;
        const FailureLog failure = FailureLog::exclaimed("getIndicatorsViewParallel");
        global_parallel_for_index_void(0, stks.size(), [&](size_t si) {
            guardedRun(QVX_HERE, failure, [&] {
                const Stock& stk = stks[si];
                IndicatorList aligned_inds;
                if (!aligned.forStock(bars_ahead ? bars.get(si, kquery) : bars.get(si),
                                      aligned_inds)) {
                    return;
                }

                int64_t row, code_byte, name_byte;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    row = rows;
                    code_byte = code_used;
                    name_byte = name_used;
                    rows += int64_t(days);
                    code_used += int64_t(days * stk.market_code().size());
                    name_used += int64_t(days * stk.name().size());
                }
                block_row[si] = row;
                writeTexts(code_off, code_data, row, code_byte, stk.market_code(), days);
                writeTexts(name_off, name_data, row, name_byte, stk.name(), days);
                std::memcpy(date_values + row, timestamps.data(), days * sizeof(int64_t));
                for (size_t i = 0; i < aligned_inds.size(); ++i) {
                    double* out = values[i] + row;
                    if (aligned_inds[i].size() == days) {
                        // All valid: a NaN stays a NaN value.
                        std::memcpy(out, aligned_inds[i].data(0), days * sizeof(double));
                    } else {
                        null_block[si * inds.size() + i] = 1;
                        std::fill(out, out + days, 0.0);
                    }
                }
            });
        });
    }

    code_off[rows] = int32_t(code_used);
    name_off[rows] = int32_t(name_used);
    // A validity bitmap only for a column with a null block.
    std::vector<StreamImage::Nulls> nulls(fields.size());
    for (size_t i = 0; i < inds.size(); ++i) {
        StreamImage::Nulls& column = nulls[3 + i];
        for (size_t si = 0; si < stks.size(); ++si) {
            if (!null_block[si * inds.size() + i]) continue;
            if (!column.bitmap) {
                auto bitmap = arrow::AllocateBitmap(rows);
                QVX_ASSERT(bitmap.ok());
                column.bitmap = std::move(*bitmap);
                arrow::bit_util::SetBitsTo(column.bitmap->mutable_data(), 0, rows, true);
            }
            arrow::bit_util::SetBitsTo(column.bitmap->mutable_data(), block_row[si], int64_t(days),
                                       false);
            column.count += int64_t(days);
        }
    }
    return image.finish(rows, {code_used, name_used}, nulls);
}

std::shared_ptr<arrow::Table> getIndicatorsViewParallel(
    const StockList& stks, const IndicatorList& inds, const Datetime& date, size_t cal_len,
    const KQuery::KType& ktype, const std::string& market, KQuery::RecoverType recoverType) {
    const Stock market_stk = StockManager::instance().getMarketStock(market);
    QVX_CHECK(!market_stk.isNull(), "Can not find market stock for {}!", market);

    StringBuilder code_builder, name_builder;
    NanoTimestampBuilder date_builder;
    std::vector<DoubleBuilder> builders(inds.size());
    arrow::FieldVector fields = indicatorsViewFields(inds);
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
        const AlignedFormulas aligned(inds, dates);
        const StockListKData bars(stks, kquery);

        std::mutex mutex;
        const FailureLog failure = FailureLog::exclaimed("getIndicatorsViewParallel");
        global_parallel_for_index_void(0, stks.size(), [&](size_t si) {
            guardedRun(QVX_HERE, failure, [&] {
                const Stock& stk = stks[si];
                IndicatorList aligned_inds;
                if (!aligned.forStock(bars.get(si), aligned_inds)) return;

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
            });
        });
    }

    std::vector<const arrow::ArrayBuilder*> all = {&code_builder, &name_builder, &date_builder};
    for (const DoubleBuilder& builder : builders) all.push_back(&builder);
    QVX_CHECK(sameLength(all), "the indicators view's columns differ in length");
    arrow::ArrayVector arrays;
    auto code_arr = code_builder.Finish();
    QVX_ASSERT(code_arr.ok());
    arrays.push_back(*code_arr);
    auto name_arr = name_builder.Finish();
    QVX_ASSERT(name_arr.ok());
    arrays.push_back(*name_arr);
    auto date_arr = date_builder.Finish();
    QVX_ASSERT(date_arr.ok());
    arrays.push_back(*date_arr);
    for (DoubleBuilder& builder : builders) {
        auto arr = builder.Finish();
        QVX_ASSERT(arr.ok());
        arrays.push_back(*arr);
    }
    return viewTable(std::move(fields), std::move(arrays));
}

}  // namespace qvx
