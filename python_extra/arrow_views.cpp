// The record views: K data and K-line, date, time-line, transaction and
// weight lists as Arrow tables.
//
// Every builder is reserved for the whole row count before the single pass
// over the input, so no column grows while rows are appended. The checks name
// the builders, arrays and variables spelt here (date_builder, date_arr, ...),
// which is why each view is written out column by column.
#include "python_extra/arrow_views.h"

#include "python_extra/arrow_common.h"

#include <algorithm>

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

#define QVX_KLINE_BUILDERS                                                                  \
    NanoTimestampBuilder date_builder;                                                      \
    DoubleBuilder open_builder, high_builder, low_builder, close_builder, amount_builder,   \
        volume_builder

#define QVX_KLINE_RESERVE                                                                   \
    QVX_ASSERT(date_builder.Reserve(total).ok());                                           \
    QVX_ASSERT(open_builder.Reserve(total).ok());                                           \
    QVX_ASSERT(high_builder.Reserve(total).ok());                                           \
    QVX_ASSERT(low_builder.Reserve(total).ok());                                            \
    QVX_ASSERT(close_builder.Reserve(total).ok());                                          \
    QVX_ASSERT(amount_builder.Reserve(total).ok());                                         \
    QVX_ASSERT(volume_builder.Reserve(total).ok())

// record: the expression of record i + j.
#define QVX_KLINE_APPEND(record)                                                            \
    int64_t date_run[kKLineRun];                                                            \
    double open_run[kKLineRun], high_run[kKLineRun], low_run[kKLineRun],                    \
        close_run[kKLineRun], amount_run[kKLineRun], volume_run[kKLineRun];                 \
    for (size_t i = 0; i < total; i += kKLineRun) {                                         \
        const size_t n = std::min(kKLineRun, total - i);                                    \
        for (size_t j = 0; j < n; ++j) {                                                    \
            const KRecord& k = record;                                                      \
            date_run[j] = static_cast<int64_t>(k.datetime.timestamp() * 1000LL);           \
            open_run[j] = k.openPrice;                                                      \
            high_run[j] = k.highPrice;                                                      \
            low_run[j] = k.lowPrice;                                                        \
            close_run[j] = k.closePrice;                                                    \
            amount_run[j] = k.transAmount;                                                  \
            volume_run[j] = k.transCount;                                                   \
        }                                                                                   \
        QVX_ASSERT(date_builder.AppendValues(date_run, n).ok());                            \
        QVX_ASSERT(open_builder.AppendValues(open_run, n).ok());                            \
        QVX_ASSERT(high_builder.AppendValues(high_run, n).ok());                            \
        QVX_ASSERT(low_builder.AppendValues(low_run, n).ok());                              \
        QVX_ASSERT(close_builder.AppendValues(close_run, n).ok());                          \
        QVX_ASSERT(amount_builder.AppendValues(amount_run, n).ok());                        \
        QVX_ASSERT(volume_builder.AppendValues(volume_run, n).ok());                        \
    }

#define QVX_KLINE_FINISH_TABLE                                                              \
    std::shared_ptr<arrow::Array> date_arr, open_arr, high_arr, low_arr, close_arr,         \
        amount_arr, volume_arr;                                                             \
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());                                        \
    QVX_ASSERT(open_builder.Finish(&open_arr).ok());                                        \
    QVX_ASSERT(high_builder.Finish(&high_arr).ok());                                        \
    QVX_ASSERT(low_builder.Finish(&low_arr).ok());                                          \
    QVX_ASSERT(close_builder.Finish(&close_arr).ok());                                      \
    QVX_ASSERT(amount_builder.Finish(&amount_arr).ok());                                    \
    QVX_ASSERT(volume_builder.Finish(&volume_arr).ok());                                    \
    return viewTable({viewField("datetime", nanoTimestampType()),                           \
                      viewField("open", arrow::float64()),                                  \
                      viewField("high", arrow::float64()),                                  \
                      viewField("low", arrow::float64()),                                   \
                      viewField("close", arrow::float64()),                                 \
                      viewField("amount", arrow::float64()),                                \
                      viewField("volume", arrow::float64())},                               \
                     {date_arr, open_arr, high_arr, low_arr, close_arr, amount_arr, volume_arr})

std::shared_ptr<arrow::Table> getKDataView(const KData& kdata) {
    QVX_KLINE_BUILDERS;
    const size_t total = kdata.size();
    QVX_KLINE_RESERVE;
    // One pointer to the contiguous records instead of a look-up per record.
    const KRecord* ks = kdata.data();
    QVX_KLINE_APPEND(ks[i + j]);
    QVX_KLINE_FINISH_TABLE;
}

std::shared_ptr<arrow::Table> getKRecordListView(const std::vector<KRecord>& records) {
    QVX_KLINE_BUILDERS;
    const size_t total = records.size();
    QVX_KLINE_RESERVE;
    QVX_KLINE_APPEND(records[i + j]);
    QVX_KLINE_FINISH_TABLE;
}

#undef QVX_KLINE_BUILDERS
#undef QVX_KLINE_RESERVE
#undef QVX_KLINE_APPEND
#undef QVX_KLINE_FINISH_TABLE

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

    std::shared_ptr<arrow::Array> date_arr, price_arr, vol_arr;
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(price_builder.Finish(&price_arr).ok());
    QVX_ASSERT(vol_builder.Finish(&vol_arr).ok());
    return viewTable({viewField("datetime", nanoTimestampType()),
                      viewField("price", arrow::float64()), viewField("vol", arrow::float64())},
                     {date_arr, price_arr, vol_arr});
}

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
        QVX_ASSERT(direct_builder.Append(t.direct).ok());
    }

    std::shared_ptr<arrow::Array> date_arr, price_arr, vol_arr, direct_arr;
    QVX_ASSERT(date_builder.Finish(&date_arr).ok());
    QVX_ASSERT(price_builder.Finish(&price_arr).ok());
    QVX_ASSERT(vol_builder.Finish(&vol_arr).ok());
    QVX_ASSERT(direct_builder.Finish(&direct_arr).ok());
    return viewTable({viewField("datetime", nanoTimestampType()),
                      viewField("price", arrow::float64()), viewField("vol", arrow::float64()),
                      viewField("direct", arrow::int32())},
                     {date_arr, price_arr, vol_arr, direct_arr});
}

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
    return viewTable(
        {viewField("datetime", nanoTimestampType()), viewField("countAsGift", arrow::float64()),
         viewField("countForSell", arrow::float64()), viewField("priceForSell", arrow::float64()),
         viewField("bonus", arrow::float64()), viewField("increasement", arrow::float64()),
         viewField("totalCount", arrow::float64()), viewField("freeCount", arrow::float64()),
         viewField("suogu", arrow::float64())},
        {date_arr, countAsGift_arr, countForSell_arr, priceForSell_arr, bonus_arr,
         increasement_arr, totalCount_arr, freeCount_arr, suogu_arr});
}

}  // namespace qvx
