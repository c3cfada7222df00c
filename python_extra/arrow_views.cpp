// The record views: K data and K-line, date, time-line, transaction and
// weight lists as Arrow tables.
//
// Every builder is reserved for the whole row count before the single pass
// over the input, so no column grows while rows are appended. The checks name
// the builders, arrays and variables spelt here (date_builder, date_arr, ...),
// which is why each view is written out column by column.
#include "python_extra/arrow_views.h"

#include "python_extra/arrowViews.h"
#include "python_extra/arrow_common.h"
#include "python_extra/arrow_stream.h"

#include "quanvex/StockManager.h"

#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <limits>

namespace qvx {

// The K-line table is the same for K data and record lists; the two views
// differ only in how they reach a record. These macros spell its columns once,
// in column order.
//
// Rows are appended in runs: the values of up to kKLineRun records are
// gathered column by column into small buffers and each column's run goes in
// with one AppendValues, which sets the run's validity bits at once instead of
// one by one (about 2.5 times faster than one Append per value). Rows keep the
// input's order.
constexpr size_t kKLineRun = 512;

namespace {

// The K-line table's columns, in order, for every K-line view.
arrow::FieldVector klineFields() {
    // The order here is the contract for the K-line views: the finishing macro lists its arrays in
    // this order, and klineInImage addresses the image by these positions, 0 for "datetime" to 6
    // for "volume". A column added or moved here has to be changed in both places too. Six of the
    // seven are float64, so swapping two of those would pass any type check and only mislabel the
    // data.
    return {viewField("datetime", nanoTimestampType()), viewField("open", arrow::float64()),
            viewField("high", arrow::float64()),        viewField("low", arrow::float64()),
            viewField("close", arrow::float64()),       viewField("amount", arrow::float64()),
            viewField("volume", arrow::float64())};
}

}  // namespace

// These macros work on the locals of the function that expands them, so their order is fixed:
// builders, then a local named total, then reserve, append and finish. They are undefined again
// after the stream views.
#define QVX_KLINE_BUILDERS                                                                \
    NanoTimestampBuilder date_builder;                                                    \
    DoubleBuilder open_builder, high_builder, low_builder, close_builder, amount_builder, \
        volume_builder

// Reads a local named total, which must be declared before this point and hold the number of
// records that will be appended.
#define QVX_KLINE_RESERVE                           \
    QVX_ASSERT(date_builder.Reserve(total).ok());   \
    QVX_ASSERT(open_builder.Reserve(total).ok());   \
    QVX_ASSERT(high_builder.Reserve(total).ok());   \
    QVX_ASSERT(low_builder.Reserve(total).ok());    \
    QVX_ASSERT(close_builder.Reserve(total).ok());  \
    QVX_ASSERT(amount_builder.Reserve(total).ok()); \
    QVX_ASSERT(volume_builder.Reserve(total).ok())

// record: the expression of record i + j.
#define QVX_KLINE_APPEND(record)                                                               \
    int64_t date_run[kKLineRun];                                                               \
    double open_run[kKLineRun], high_run[kKLineRun], low_run[kKLineRun], close_run[kKLineRun], \
        amount_run[kKLineRun], volume_run[kKLineRun];                                          \
    for (size_t i = 0; i < total; i += kKLineRun) {                                            \
        const size_t n = std::min(kKLineRun, total - i);                                       \
        for (size_t j = 0; j < n; ++j) {                                                       \
            const KRecord& k = record;                                                         \
            date_run[j] = static_cast<int64_t>(k.datetime.timestamp() * 1000LL);               \
            open_run[j] = k.openPrice;                                                         \
            high_run[j] = k.highPrice;                                                         \
            low_run[j] = k.lowPrice;                                                           \
            close_run[j] = k.closePrice;                                                       \
            amount_run[j] = k.transAmount;                                                     \
            volume_run[j] = k.transCount;                                                      \
        }                                                                                      \
        QVX_ASSERT(date_builder.AppendValues(date_run, n).ok());                               \
        QVX_ASSERT(open_builder.AppendValues(open_run, n).ok());                               \
        QVX_ASSERT(high_builder.AppendValues(high_run, n).ok());                               \
        QVX_ASSERT(low_builder.AppendValues(low_run, n).ok());                                 \
        QVX_ASSERT(close_builder.AppendValues(close_run, n).ok());                             \
        QVX_ASSERT(amount_builder.AppendValues(amount_run, n).ok());                           \
        QVX_ASSERT(volume_builder.AppendValues(volume_run, n).ok());                           \
    }

// Ends in a return statement whose semicolon the caller supplies, so it has to be the last thing
// in the function. The array list is matched to klineFields() by position alone.
#define QVX_KLINE_FINISH_TABLE                                                                  \
    std::shared_ptr<arrow::Array> date_arr, open_arr, high_arr, low_arr, close_arr, amount_arr, \
        volume_arr;                                                                             \
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());                                            \
    QVX_ASSERT(open_builder.Finish(&open_arr).ok());                                            \
    QVX_ASSERT(high_builder.Finish(&high_arr).ok());                                            \
    QVX_ASSERT(low_builder.Finish(&low_arr).ok());                                              \
    QVX_ASSERT(close_builder.Finish(&close_arr).ok());                                          \
    QVX_ASSERT(amount_builder.Finish(&amount_arr).ok());                                        \
    QVX_ASSERT(volume_builder.Finish(&volume_arr).ok());                                        \
    return viewTable(klineFields(),                                                             \
                     {date_arr, open_arr, high_arr, low_arr, close_arr, amount_arr, volume_arr})

// Builds the K-line table through Arrow's builders. It is also the way out for getKDataStreamView
// when no single block of memory can be had for the image, so both must give the same columns and
// values.
std::shared_ptr<arrow::Table> getKDataView(const KData& kdata) {
    // Comes before the size and the record pointer are taken, so a K data that fails the check
    // raises before any builder memory is reserved.
    kdata.checkPrices();
    QVX_KLINE_BUILDERS;
    // The name total is needed by the reserve and append macros.
    const size_t total = kdata.size();
    QVX_KLINE_RESERVE;
    // One pointer to the contiguous records instead of a look-up per record.
    const KRecord* ks = kdata.data();
    // The argument is pasted as text into the macro's inner loop, where i is the start of the run
    // and j the place in it. With 1000 records the first run takes ks[0] to ks[511] and the
    // second, with n = 488, ks[512] to ks[999]. With no records the loop does not start and the
    // columns stay empty.
    QVX_KLINE_APPEND(ks[i + j]);
    QVX_KLINE_FINISH_TABLE;
}

// The same table from a plain list of records. There is no K data behind it, hence no
// checkPrices() call as in getKDataView.
std::shared_ptr<arrow::Table> getKRecordListView(const std::vector<KRecord>& records) {
    QVX_KLINE_BUILDERS;
    const size_t total = records.size();
    QVX_KLINE_RESERVE;
    QVX_KLINE_APPEND(records[i + j]);
    QVX_KLINE_FINISH_TABLE;
}

namespace {

// Rows of this many records and more are written in bands on the host's pool.
constexpr size_t kKlineBandRows = size_t{1} << 16;

// The columns of the K-line table written straight into its stream image, one
// record at a time: seven runs of values of one width each, no validity. A
// large K data is written in bands on the host's pool when it runs, so that
// the copy out of the records goes at the speed of the memory, not of one
// core.
std::shared_ptr<arrow::Table> klineInImage(StreamImage& image, const KRecord* ks, size_t total) {
    // Each pointer is the start of one column inside the image, and the type asked for must have
    // the width of the field at that position: int64_t for the 8-byte timestamp, double for the
    // float64 columns. The pointers are good for filling only until finish is called, which may
    // move columns.
    int64_t* date = image.values<int64_t>(0);
    double* open = image.values<double>(1);
    double* high = image.values<double>(2);
    double* low = image.values<double>(3);
    double* close = image.values<double>(4);
    double* amount = image.values<double>(5);
    double* volume = image.values<double>(6);
    // Fills the half-open range [first, last). Row i touches only slot i of each column, so ranges
    // that do not overlap can be written by different threads without a lock. The image memory is
    // not cleared beforehand, so the ranges together must cover 0 to total without a gap.
    auto rows = [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const KRecord& k = ks[i];
            date[i] = static_cast<int64_t>(k.datetime.timestamp() * 1000LL);
            open[i] = k.openPrice;
            high[i] = k.highPrice;
            low[i] = k.lowPrice;
            close[i] = k.closePrice;
            amount[i] = k.transAmount;
            volume[i] = k.transCount;
        }
    };
    // Whole division, so a band never has fewer than 65536 rows. 200000 rows give 3 bands, while
    // 131071 rows give 1 and stay on the calling thread; the pool is used from 131072 rows on.
    const size_t bands = total / kKlineBandRows;
    // Has to be declared before the pool pointer is used and to stay in scope until the bands are
    // done, since the pointer is only borrowed from it.
    const PoolLease lease;  // the pool is not replaced meanwhile
    GlobalStealThreadPool* pool = lease.pool();
    // With no pool, or one that is already done, the rows are written here instead, so the result
    // does not depend on the pool being there.
    if (bands > 1 && pool && !pool->done()) {
        // Multiplying before dividing spreads the remainder and makes the end of one band the
        // start of the next. For 200000 rows in 3 bands the limits are 0, 66666, 133333 and
        // 200000. All bands must be complete when this call returns, because finish takes the
        // columns as they lie.
        global_parallel_for_index_void(
            0, bands, [&](size_t b) { rows(b * total / bands, (b + 1) * total / bands); });
    } else {
        // Also the path for no rows at all: bands is then 0, the range is empty and ks is never
        // read.
        rows(0, total);
    }
    // The image was made for exactly total rows, so no column has to move and finish only writes
    // the stream's metadata around them. With total 0 it gives a table without a stream, which
    // ipcStream writes like any other.
    return image.finish(int64_t(total));
}

}  // namespace

// Without one block of memory for the whole stream, the table is built
// column by column as the views above build it; if that fails too, its
// failure names the column it failed at.
std::shared_ptr<arrow::Table> getKDataStreamView(const KData& kdata) {
    // Checked before the image is allocated. On the fallback path getKDataView makes the same
    // check again.
    kdata.checkPrices();
    // A null image means only that the allocation failed. Other failures in setting up the image,
    // such as a field type it has no room for, are still thrown.
    auto image = StreamImage::tryAllocate(klineFields(), int64_t(kdata.size()));
    // The image object goes away when this function returns, but the table stays valid: its arrays
    // are slices that hold the shared buffer of the image.
    return image ? klineInImage(*image, kdata.data(), kdata.size()) : getKDataView(kdata);
}

// The list counterpart of getKDataStreamView, with the same fallback but no price check. For an
// empty list records.data() may be null, which does no harm because klineInImage then reads no
// record.
std::shared_ptr<arrow::Table> getKRecordListStreamView(const std::vector<KRecord>& records) {
    auto image = StreamImage::tryAllocate(klineFields(), int64_t(records.size()));
    return image ? klineInImage(*image, records.data(), records.size())
                 : getKRecordListView(records);
}

#undef QVX_KLINE_BUILDERS
#undef QVX_KLINE_RESERVE
#undef QVX_KLINE_APPEND
#undef QVX_KLINE_FINISH_TABLE

// One column under the plain title "datetime". The title is not translated, just as in the K-line,
// time-line, transaction and weight views, so callers can rely on it whatever the host's language.
std::shared_ptr<arrow::Table> getDatetimeListView(const std::vector<Datetime>& dates) {
    NanoTimestampBuilder date_builder;
    QVX_ASSERT(date_builder.Reserve(dates.size()).ok());
    for (const Datetime& date : dates) {
        QVX_ASSERT(date_builder.Append(date.timestamp() * 1000LL).ok());
    }
    std::shared_ptr<arrow::Array> date_arr;
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    return viewTable({viewField("datetime", nanoTimestampType())}, {date_arr});
}

// Each record adds one value to each builder, which is what keeps the three columns equally long;
// a value skipped in the loop would shift the later rows of that column against the others.
std::shared_ptr<arrow::Table> getTimeLineListView(const std::vector<TimeLineRecord>& records) {
    NanoTimestampBuilder date_builder;
    DoubleBuilder price_builder, vol_builder;

    const size_t total = records.size();
    QVX_ASSERT(date_builder.Reserve(total).ok());
    QVX_ASSERT(price_builder.Reserve(total).ok());
    QVX_ASSERT(vol_builder.Reserve(total).ok());

    for (const TimeLineRecord& t : records) {
        QVX_ASSERT(date_builder.Append(t.datetime.timestamp() * 1000LL).ok());
        QVX_ASSERT(price_builder.Append(t.price).ok());
        QVX_ASSERT(vol_builder.Append(t.vol).ok());
    }

    // Finish hands the builder's buffers over to the array and resets the builder, so nothing may
    // be appended for this table from here on.
    std::shared_ptr<arrow::Array> date_arr, price_arr, vol_arr;
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(price_builder.Finish(&price_arr).ok());
    QVX_ASSERT(vol_builder.Finish(&vol_arr).ok());
    return viewTable({viewField("datetime", nanoTimestampType()),
                      viewField("price", arrow::float64()), viewField("vol", arrow::float64())},
                     {date_arr, price_arr, vol_arr});
}

// Works as the time-line view does, with one more column of 32-bit integers.
std::shared_ptr<arrow::Table> getTransRecordListView(const std::vector<TransRecord>& records) {
    NanoTimestampBuilder date_builder;
    DoubleBuilder price_builder, vol_builder;
    Int32Builder direct_builder;

    const size_t total = records.size();
    QVX_ASSERT(date_builder.Reserve(total).ok());
    QVX_ASSERT(price_builder.Reserve(total).ok());
    QVX_ASSERT(vol_builder.Reserve(total).ok());
    QVX_ASSERT(direct_builder.Reserve(total).ok());

    for (const TransRecord& t : records) {
        QVX_ASSERT(date_builder.Append(t.datetime.timestamp() * 1000LL).ok());
        QVX_ASSERT(price_builder.Append(t.price).ok());
        QVX_ASSERT(vol_builder.Append(t.vol).ok());
        // The direction goes out as its number, not as a name, unlike the business and part
        // columns of the trade view, which hold text.
        QVX_ASSERT(direct_builder.Append(t.direct).ok());
    }

    std::shared_ptr<arrow::Array> date_arr, price_arr, vol_arr, direct_arr;
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(price_builder.Finish(&price_arr).ok());
    QVX_ASSERT(vol_builder.Finish(&vol_arr).ok());
    QVX_ASSERT(direct_builder.Finish(&direct_arr).ok());
    return viewTable(
        {viewField("datetime", nanoTimestampType()), viewField("price", arrow::float64()),
         viewField("vol", arrow::float64()), viewField("direct", arrow::int32())},
        {date_arr, price_arr, vol_arr, direct_arr});
}

// The values are read through the accessors of the weight, one float64 column each after the date.
// Titles are the accessor names as spelt, "increasement" and "suogu" included; code that looks the
// columns up by name depends on that spelling.
std::shared_ptr<arrow::Table> getStockWeightListView(const std::vector<StockWeight>& weights) {
    NanoTimestampBuilder date_builder;
    DoubleBuilder countAsGift_builder, countForSell_builder, priceForSell_builder, bonus_builder,
        increasement_builder, totalCount_builder, freeCount_builder, suogu_builder;

    const size_t total = weights.size();
    QVX_ASSERT(date_builder.Reserve(total).ok());
    QVX_ASSERT(countAsGift_builder.Reserve(total).ok());
    QVX_ASSERT(countForSell_builder.Reserve(total).ok());
    QVX_ASSERT(priceForSell_builder.Reserve(total).ok());
    QVX_ASSERT(bonus_builder.Reserve(total).ok());
    QVX_ASSERT(increasement_builder.Reserve(total).ok());
    QVX_ASSERT(totalCount_builder.Reserve(total).ok());
    QVX_ASSERT(freeCount_builder.Reserve(total).ok());
    QVX_ASSERT(suogu_builder.Reserve(total).ok());

    for (const StockWeight& w : weights) {
        QVX_ASSERT(date_builder.Append(w.datetime().timestamp() * 1000LL).ok());
        QVX_ASSERT(countAsGift_builder.Append(w.countAsGift()).ok());
        QVX_ASSERT(countForSell_builder.Append(w.countForSell()).ok());
        QVX_ASSERT(priceForSell_builder.Append(w.priceForSell()).ok());
        QVX_ASSERT(bonus_builder.Append(w.bonus()).ok());
        QVX_ASSERT(increasement_builder.Append(w.increasement()).ok());
        QVX_ASSERT(totalCount_builder.Append(w.totalCount()).ok());
        QVX_ASSERT(freeCount_builder.Append(w.freeCount()).ok());
        QVX_ASSERT(suogu_builder.Append(w.suogu()).ok());
    }

    std::shared_ptr<arrow::Array> date_arr, countAsGift_arr, countForSell_arr, priceForSell_arr,
        bonus_arr, increasement_arr, totalCount_arr, freeCount_arr, suogu_arr;
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(countAsGift_builder.Finish(&countAsGift_arr).ok());
    QVX_ASSERT(countForSell_builder.Finish(&countForSell_arr).ok());
    QVX_ASSERT(priceForSell_builder.Finish(&priceForSell_arr).ok());
    QVX_ASSERT(bonus_builder.Finish(&bonus_arr).ok());
    QVX_ASSERT(increasement_builder.Finish(&increasement_arr).ok());
    QVX_ASSERT(totalCount_builder.Finish(&totalCount_arr).ok());
    QVX_ASSERT(freeCount_builder.Finish(&freeCount_arr).ok());
    QVX_ASSERT(suogu_builder.Finish(&suogu_arr).ok());
    // Fields and arrays are two separate lists paired by position. All but the first column are
    // float64, so an array in the wrong place would raise no type mismatch and simply appear under
    // another title.
    return viewTable(
        {viewField("datetime", nanoTimestampType()), viewField("countAsGift", arrow::float64()),
         viewField("countForSell", arrow::float64()), viewField("priceForSell", arrow::float64()),
         viewField("bonus", arrow::float64()), viewField("increasement", arrow::float64()),
         viewField("totalCount", arrow::float64()), viewField("freeCount", arrow::float64()),
         viewField("suogu", arrow::float64())},
        {date_arr, countAsGift_arr, countForSell_arr, priceForSell_arr, bonus_arr, increasement_arr,
         totalCount_arr, freeCount_arr, suogu_arr});
}

// One row per trade, in the order of the input. The stock is written as two text columns, its code
// and its name, and the cost of the trade is spread over five float64 columns.
std::shared_ptr<arrow::Table> getTradeRecordListView(const std::vector<TradeRecord>& records) {
    StringBuilder code_builder, name_builder;
    NanoTimestampBuilder date_builder;
    StringBuilder business_builder;
    DoubleBuilder plan_builder, real_builder, goal_builder, number_builder, stoploss_builder,
        cash_builder, cost_total_builder, cost_commission_builder, cost_stamptax_builder,
        cost_transferfee_builder, cost_other_builder;
    StringBuilder sig_builder, remark_builder;

    const size_t total = records.size();
    // For a text builder this makes room for the offsets and the validity bits, one per row, but
    // not for the characters. The character buffer may therefore still grow during the loop, and
    // the status of each Append has to be tested even though the rows are reserved.
    QVX_ASSERT(code_builder.Reserve(total).ok());
    QVX_ASSERT(name_builder.Reserve(total).ok());
    QVX_ASSERT(date_builder.Reserve(total).ok());
    QVX_ASSERT(business_builder.Reserve(total).ok());
    QVX_ASSERT(plan_builder.Reserve(total).ok());
    QVX_ASSERT(real_builder.Reserve(total).ok());
    QVX_ASSERT(goal_builder.Reserve(total).ok());
    QVX_ASSERT(number_builder.Reserve(total).ok());
    QVX_ASSERT(stoploss_builder.Reserve(total).ok());
    QVX_ASSERT(cash_builder.Reserve(total).ok());
    QVX_ASSERT(cost_total_builder.Reserve(total).ok());
    QVX_ASSERT(cost_commission_builder.Reserve(total).ok());
    QVX_ASSERT(cost_stamptax_builder.Reserve(total).ok());
    QVX_ASSERT(cost_transferfee_builder.Reserve(total).ok());
    QVX_ASSERT(cost_other_builder.Reserve(total).ok());
    QVX_ASSERT(sig_builder.Reserve(total).ok());
    QVX_ASSERT(remark_builder.Reserve(total).ok());

    for (const TradeRecord& tr : records) {
        QVX_ASSERT(code_builder.Append(tr.stock.market_code()).ok());
        QVX_ASSERT(name_builder.Append(tr.stock.name()).ok());
        QVX_ASSERT(date_builder.Append(tr.datetime.timestamp() * 1000LL).ok());
        // Stored as the name the host gives the business, so the column can be read without the
        // enumeration at hand. The part that gave the signal is turned into text the same way
        // further down.
        QVX_ASSERT(business_builder.Append(getBusinessName(tr.business)).ok());
        QVX_ASSERT(plan_builder.Append(tr.planPrice).ok());
        QVX_ASSERT(real_builder.Append(tr.realPrice).ok());
        QVX_ASSERT(goal_builder.Append(tr.goalPrice).ok());
        QVX_ASSERT(number_builder.Append(tr.number).ok());
        QVX_ASSERT(stoploss_builder.Append(tr.stoploss).ok());
        QVX_ASSERT(cash_builder.Append(tr.cash).ok());
        // The total is copied from the record like the four single costs; it is not added up from
        // them here.
        QVX_ASSERT(cost_total_builder.Append(tr.cost.total).ok());
        QVX_ASSERT(cost_commission_builder.Append(tr.cost.commission).ok());
        QVX_ASSERT(cost_stamptax_builder.Append(tr.cost.stamptax).ok());
        QVX_ASSERT(cost_transferfee_builder.Append(tr.cost.transferfee).ok());
        QVX_ASSERT(cost_other_builder.Append(tr.cost.others).ok());
        QVX_ASSERT(sig_builder.Append(getSystemPartName(tr.from)).ok());
        QVX_ASSERT(remark_builder.Append(tr.remark).ok());
    }

    std::shared_ptr<arrow::Array> code_arr, name_arr, date_arr, business_arr, plan_arr, real_arr,
        goal_arr, number_arr, stoploss_arr, cash_arr, cost_total_arr, cost_commission_arr,
        cost_stamptax_arr, cost_transferfee_arr, cost_other_arr, sig_arr, remark_arr;
    QVX_ASSERT(code_builder.Finish(&code_arr).ok());
    QVX_ASSERT(name_builder.Finish(&name_arr).ok());
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(business_builder.Finish(&business_arr).ok());
    QVX_ASSERT(plan_builder.Finish(&plan_arr).ok());
    QVX_ASSERT(real_builder.Finish(&real_arr).ok());
    QVX_ASSERT(goal_builder.Finish(&goal_arr).ok());
    QVX_ASSERT(number_builder.Finish(&number_arr).ok());
    QVX_ASSERT(stoploss_builder.Finish(&stoploss_arr).ok());
    QVX_ASSERT(cash_builder.Finish(&cash_arr).ok());
    QVX_ASSERT(cost_total_builder.Finish(&cost_total_arr).ok());
    QVX_ASSERT(cost_commission_builder.Finish(&cost_commission_arr).ok());
    QVX_ASSERT(cost_stamptax_builder.Finish(&cost_stamptax_arr).ok());
    QVX_ASSERT(cost_transferfee_builder.Finish(&cost_transferfee_arr).ok());
    QVX_ASSERT(cost_other_builder.Finish(&cost_other_arr).ok());
    QVX_ASSERT(sig_builder.Finish(&sig_arr).ok());
    QVX_ASSERT(remark_builder.Finish(&remark_arr).ok());

    // The titles are translated only now, in column order.
    const auto f64 = arrow::float64();
    // Pairing is by position, and the local names do not always match the titles: cost_other_arr
    // goes under "cost_others" and sig_arr under "part_from". A translation that throws does so
    // after the arrays are finished; they are shared locals, so they are released and no partial
    // table gets out.
    return viewTable(
        {viewField(translateColumnName("market_code"), arrow::utf8()),
         viewField(translateColumnName("stock_name"), arrow::utf8()),
         viewField(translateColumnName("datetime"), nanoTimestampType()),
         viewField(translateColumnName("business"), arrow::utf8()),
         viewField(translateColumnName("planPrice"), f64),
         viewField(translateColumnName("realPrice"), f64),
         viewField(translateColumnName("goalPrice"), f64),
         viewField(translateColumnName("number"), f64),
         viewField(translateColumnName("stoploss"), f64),
         viewField(translateColumnName("cash"), f64),
         viewField(translateColumnName("cost_total"), f64),
         viewField(translateColumnName("cost_commission"), f64),
         viewField(translateColumnName("cost_stamptax"), f64),
         viewField(translateColumnName("cost_transferfee"), f64),
         viewField(translateColumnName("cost_others"), f64),
         viewField(translateColumnName("part_from"), arrow::utf8()),
         viewField(translateColumnName("remark"), arrow::utf8())},
        {code_arr, name_arr, date_arr, business_arr, plan_arr, real_arr, goal_arr, number_arr,
         stoploss_arr, cash_arr, cost_total_arr, cost_commission_arr, cost_stamptax_arr,
         cost_transferfee_arr, cost_other_arr, sig_arr, remark_arr});
}

// Reservations and finishes go in column order with "clean_time" moved up to
// fourth place; within a row the values go in the order they are worked out.
std::shared_ptr<arrow::Table> getPositionRecordListView(
    const std::vector<PositionRecord>& records) {
    // One row per position, open or closed. The two kinds share the columns but work out the
    // market value, the days held, the profit and its percentage differently, and the clean time
    // tells them apart: it is null for an open position.
    StringBuilder code_builder, name_builder;
    NanoTimestampBuilder taketime_builder, cleantime_builder;
    Int64Builder hold_days_builder;
    DoubleBuilder hold_number_builder, invest_builder, market_value_builder, profit_builder,
        profit_percent_builder, stoploss_builder, goal_price_builder, total_number_builder,
        total_cost_builder, total_risk_builder, buy_money_builder, sell_money_builder;

    const size_t total = records.size();
    QVX_ASSERT(code_builder.Reserve(total).ok());
    QVX_ASSERT(name_builder.Reserve(total).ok());
    QVX_ASSERT(taketime_builder.Reserve(total).ok());
    QVX_ASSERT(cleantime_builder.Reserve(total).ok());
    QVX_ASSERT(hold_days_builder.Reserve(total).ok());
    QVX_ASSERT(hold_number_builder.Reserve(total).ok());
    QVX_ASSERT(invest_builder.Reserve(total).ok());
    QVX_ASSERT(market_value_builder.Reserve(total).ok());
    QVX_ASSERT(profit_builder.Reserve(total).ok());
    QVX_ASSERT(profit_percent_builder.Reserve(total).ok());
    QVX_ASSERT(stoploss_builder.Reserve(total).ok());
    QVX_ASSERT(goal_price_builder.Reserve(total).ok());
    QVX_ASSERT(total_number_builder.Reserve(total).ok());
    QVX_ASSERT(total_cost_builder.Reserve(total).ok());
    QVX_ASSERT(total_risk_builder.Reserve(total).ok());
    QVX_ASSERT(buy_money_builder.Reserve(total).ok());
    QVX_ASSERT(sell_money_builder.Reserve(total).ok());

    for (const PositionRecord& p : records) {
        QVX_ASSERT(code_builder.Append(p.stock.market_code()).ok());
        QVX_ASSERT(name_builder.Append(p.stock.name()).ok());
        QVX_ASSERT(taketime_builder.Append(p.takeDatetime.timestamp() * 1000LL).ok());

        // The money still tied up: purchases less sales, plus costs. Bought for 10000, sold for
        // 4000 and with costs of 20, it is 6020. For a position closed at a gain it is negative,
        // as the sales then exceed purchases and costs together.
        const double invest = (p.buyMoney - p.sellMoney) + p.totalCost;
        // Both branches below must set profit and cost_base, as neither has a starting value.
        double profit;
        // The base of the percentage: what is still invested in an open
        // position; for a closed one, whose invest has had every sale taken
        // off, what the position cost.
        double cost_base;
        // A Null clean time is what marks a position as open.
        if (p.cleanDatetime.isNull()) {
            // A real Arrow null. Appending timestamp() * 1000 of a Null Datetime, as the other
            // branch would do, stores the wrapped value -1000 instead, a moment in 1969.
            QVX_ASSERT(cleantime_builder.AppendNull().ok());
            // The price is asked for as of the present moment and multiplied by the number still
            // held, so the row depends on when the view is made: the same record can give another
            // market value and profit later.
            const double market_value =
                p.stock.getMarketValue(Datetime::now(), KQuery::DAY) * p.number;
            // Counted up to the present for an open position and up to the clean time for a closed
            // one.
            QVX_ASSERT(hold_days_builder.Append((Datetime::now() - p.takeDatetime).days()).ok());
            QVX_ASSERT(market_value_builder.Append(market_value).ok());
            // Continuing the example above, a market value of 6500 against the 6020 invested is a
            // profit of 480.
            profit = market_value - invest;
            cost_base = invest;
        } else {
            QVX_ASSERT(cleantime_builder.Append(p.cleanDatetime.timestamp() * 1000LL).ok());
            QVX_ASSERT(hold_days_builder.Append((p.cleanDatetime - p.takeDatetime).days()).ok());
            // Nothing is held any more, so the market value is zero rather than null, and no price
            // is looked up.
            QVX_ASSERT(market_value_builder.Append(0.0).ok());
            // Taken from the record itself, since there is no market value to set against the
            // amount invested.
            profit = p.totalProfit();
            // Bought for 10000 with costs of 30 and sold for 11000, invest is -970 and useless as
            // a base. The base is 10030 instead, and a total profit of 970 gives 9.67 percent.
            cost_base = p.buyMoney + p.totalCost;
        }
        QVX_ASSERT(profit_builder.Append(profit).ok());
        QVX_ASSERT(hold_number_builder.Append(p.number).ok());
        QVX_ASSERT(invest_builder.Append(invest).ok());
        // A percentage, not a fraction, rounded to two places: 480 on 6020 gives 7.97. A base of
        // zero gives 0.0 instead of a division by zero, which would put an infinity or NaN in the
        // column.
        QVX_ASSERT(profit_percent_builder
                       .Append(cost_base != 0.0 ? roundEx(100. * (profit / cost_base), 2) : 0.0)
                       .ok());
        QVX_ASSERT(stoploss_builder.Append(p.stoploss).ok());
        QVX_ASSERT(goal_price_builder.Append(p.goalPrice).ok());
        QVX_ASSERT(total_number_builder.Append(p.totalNumber).ok());
        QVX_ASSERT(total_cost_builder.Append(p.totalCost).ok());
        QVX_ASSERT(total_risk_builder.Append(p.totalRisk).ok());
        QVX_ASSERT(buy_money_builder.Append(p.buyMoney).ok());
        QVX_ASSERT(sell_money_builder.Append(p.sellMoney).ok());
    }

    std::shared_ptr<arrow::Array> code_arr, name_arr, taketime_arr, cleantime_arr, hold_days_arr,
        hold_number_arr, invest_arr, market_value_arr, profit_arr, profit_percent_arr, stoploss_arr,
        goal_price_arr, total_number_arr, total_cost_arr, total_risk_arr, buy_money_arr,
        sell_money_arr;
    QVX_ASSERT(code_builder.Finish(&code_arr).ok());
    QVX_ASSERT(name_builder.Finish(&name_arr).ok());
    QVX_ASSERT(taketime_builder.Finish(&taketime_arr).ok());
    QVX_ASSERT(cleantime_builder.Finish(&cleantime_arr).ok());
    QVX_ASSERT(hold_days_builder.Finish(&hold_days_arr).ok());
    QVX_ASSERT(hold_number_builder.Finish(&hold_number_arr).ok());
    QVX_ASSERT(invest_builder.Finish(&invest_arr).ok());
    QVX_ASSERT(market_value_builder.Finish(&market_value_arr).ok());
    QVX_ASSERT(profit_builder.Finish(&profit_arr).ok());
    QVX_ASSERT(profit_percent_builder.Finish(&profit_percent_arr).ok());
    QVX_ASSERT(stoploss_builder.Finish(&stoploss_arr).ok());
    QVX_ASSERT(goal_price_builder.Finish(&goal_price_arr).ok());
    QVX_ASSERT(total_number_builder.Finish(&total_number_arr).ok());
    QVX_ASSERT(total_cost_builder.Finish(&total_cost_arr).ok());
    QVX_ASSERT(total_risk_builder.Finish(&total_risk_arr).ok());
    QVX_ASSERT(buy_money_builder.Finish(&buy_money_arr).ok());
    QVX_ASSERT(sell_money_builder.Finish(&sell_money_arr).ok());

    const auto f64 = arrow::float64();
    // The clean time stands twelfth here, after the goal price, although it was reserved and
    // finished fourth. Both lists must have it in the same place, and the order of the lists, not
    // that of the builders, is what a reader of the table sees.
    return viewTable({viewField(translateColumnName("market_code"), arrow::utf8()),
                      viewField(translateColumnName("stock_name"), arrow::utf8()),
                      viewField(translateColumnName("take_time"), nanoTimestampType()),
                      viewField(translateColumnName("hold_days"), arrow::int64()),
                      viewField(translateColumnName("hold_number"), f64),
                      viewField(translateColumnName("invest"), f64),
                      viewField(translateColumnName("market_value"), f64),
                      viewField(translateColumnName("profit"), f64),
                      viewField(translateColumnName("profit_percent"), f64),
                      viewField(translateColumnName("stoploss"), f64),
                      viewField(translateColumnName("goal_price"), f64),
                      viewField(translateColumnName("clean_time"), nanoTimestampType()),
                      viewField(translateColumnName("total_number"), f64),
                      viewField(translateColumnName("total_cost"), f64),
                      viewField(translateColumnName("total_risk"), f64),
                      viewField(translateColumnName("buy_money"), f64),
                      viewField(translateColumnName("sell_money"), f64)},
                     {code_arr, name_arr, taketime_arr, hold_days_arr, hold_number_arr, invest_arr,
                      market_value_arr, profit_arr, profit_percent_arr, stoploss_arr,
                      goal_price_arr, cleantime_arr, total_number_arr, total_cost_arr,
                      total_risk_arr, buy_money_arr, sell_money_arr});
}

// Filled column by column: the dates one by one, each result as one run of
// the indicator's contiguous values. Nothing is reserved beforehand.
std::shared_ptr<arrow::Table> getIndicatorView(const Indicator& ind) {
    // Gives a table of one column per result set, led by the dates when the indicator has them.
    // Whether the date column exists depends on the date list alone, not on the number of values.
    NanoTimestampBuilder date_builder;
    const size_t result_num = ind.getResultNumber();
    // Sized once, so builder r belongs to result r from the filling to the finishing.
    std::vector<DoubleBuilder> value_builders(result_num);
    const size_t total = ind.size();
    const DatetimeList dates = ind.getDatetimeList();
    // No dates at all is allowed and leaves the date column out; more dates than values is allowed
    // too, and the surplus at the end is ignored. Fewer is refused, because the loop below reads
    // one date per value: 200 dates for 250 values would run past the end of the list.
    QVX_CHECK(dates.empty() || dates.size() >= total, "the indicator has {} dates for {} values",
              dates.size(), total);

    if (!dates.empty()) {
        // Runs to the number of values, not of dates, so that this column is as long as the value
        // columns.
        for (size_t i = 0; i < total; ++i) {
            QVX_ASSERT(date_builder.Append(dates[i].timestamp() * 1000LL).ok());
        }
    }
    // An empty indicator has no buffers to copy from (data() is null).
    for (size_t r = 0; total > 0 && r < result_num; ++r) {
        // No validity is passed, so all values count as present: a NaN in the indicator arrives as
        // a NaN, not as an Arrow null.
        QVX_ASSERT(value_builders[r].AppendValues(ind.data(r), total).ok());
    }

    // The two lists grow side by side, one field and one array at a time, so they stay paired
    // whether or not there is a date column in front.
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    if (!dates.empty()) {
        fields.push_back(viewField("datetime", nanoTimestampType()));
        auto date_arr = date_builder.Finish();
        QVX_ASSERT(date_arr.ok());
        arrays.push_back(*date_arr);
    }
    for (size_t r = 0; r < result_num; ++r) {
        // Titles count from one while results count from zero: result 0 is "value1".
        fields.push_back(viewField(fmt::format("value{}", r + 1), arrow::float64()));
        auto value_arr = value_builders[r].Finish();
        QVX_ASSERT(value_arr.ok());
        arrays.push_back(*value_arr);
    }
    return viewTable(std::move(fields), std::move(arrays));
}

// The value columns of getIndicatorView under the same titles, without dates. The date list is
// never asked for, so its length cannot make this view fail.
std::shared_ptr<arrow::Table> getIndicatorValueView(const Indicator& ind) {
    const size_t result_num = ind.getResultNumber();
    std::vector<DoubleBuilder> value_builders(result_num);
    const size_t total = ind.size();
    // An empty indicator has no buffers to copy from (data() is null).
    for (size_t r = 0; total > 0 && r < result_num; ++r) {
        QVX_ASSERT(value_builders[r].AppendValues(ind.data(r), total).ok());
    }

    arrow::FieldVector fields;
    for (size_t r = 0; r < result_num; ++r) {
        fields.push_back(viewField(fmt::format("value{}", r + 1), arrow::float64()));
    }
    arrow::ArrayVector arrays;
    for (size_t r = 0; r < result_num; ++r) {
        // A builder that got no values still finishes, into an array of length zero, so an empty
        // indicator keeps its full set of columns.
        auto value_arr = value_builders[r].Finish();
        QVX_ASSERT(value_arr.ok());
        arrays.push_back(*value_arr);
    }
    return viewTable(std::move(fields), std::move(arrays));
}

std::shared_ptr<arrow::Table> getIndicatorsView(const StockList& stks, const IndicatorList& inds,
                                                const KQuery& query, const std::string& market) {
    // Done before the wait, so a recover type that is refused is reported without waiting for the
    // market data to load.
    checkRecoverType(query.recoverType());
    // Must come before the parallel view is started, which works on the market's data.
    StockManager::instance().waitDataReady();
    return getIndicatorsViewParallel(stks, inds, query, market);
}

// The variant for a date and a calendar length instead of a query. The recover type is a parameter
// of its own here, and gets the same check at the same point.
std::shared_ptr<arrow::Table> getIndicatorsView(const StockList& stks, const IndicatorList& inds,
                                                const Datetime& date, size_t cal_len,
                                                const KQuery::KType& ktype,
                                                const std::string& market,
                                                KQuery::RecoverType recoverType) {
    checkRecoverType(recoverType);
    StockManager::instance().waitDataReady();
    return getIndicatorsViewParallel(stks, inds, date, cal_len, ktype, market, recoverType);
}

// The market on a given date; this function only adds the wait in front of the parallel view.
std::shared_ptr<arrow::Table> getMarketView(const StockList& stks, const Datetime& date,
                                            const std::string& market) {
    StockManager::instance().waitDataReady();
    return getMarketViewParallel(stks, date, market);
}

std::shared_ptr<arrow::Table> getMarketView(const StockList& stks, const std::string& market) {
    // The last trading day is known only once the market is: a load under
    // way is waited for first, as for the view of a date, and its failure is
    // raised. With no load under way and no market the wait raises at once.
    StockManager& sm = StockManager::instance();
    sm.waitDataReady();
    // The query starts at index -1, counted from the end, and its upper limit is the largest
    // 64-bit number, so it asks for the tail of the calendar only and not for the full list of
    // days.
    const DatetimeList last = sm.getTradingCalendar(
        KQueryByIndex(-1, std::numeric_limits<int64_t>::max(), KQuery::DAY, KQuery::NO_RECOVER),
        market);
    // A market without trading days gives a table with the usual columns and no rows, so callers
    // can read its schema as always. The test also protects the next line, as back() must not be
    // called on an empty list.
    if (last.empty()) return crtEmptyMarketView();
    // Calls the parallel view directly rather than the overload for a date, since the wait has
    // already been made above.
    return getMarketViewParallel(stks, last.back(), market);
}

}  // namespace qvx
