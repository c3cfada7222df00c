// Tests of the record views and the column-title translation: schemas, values
// against the host records, empty inputs, Null dates and NaN, and the checks
// of failed Arrow steps.
#include "python_extra/arrow_common.h"
#include "python_extra/arrow_views.h"
#include "python_extra/tests/ViewTestSupport.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/Misc.h"

#include <arrow/array/array_primitive.h>
#include <arrow/table.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace qvx;
using namespace qvx::testing;

namespace {

// The order counts: expectKLineValues reads by position, so datetime is column 0, the four prices
// are 1 to 4, amount (transAmount) is 5 and volume (transCount) is 6. Both K-line views must give
// these titles and types even when they have no rows.
const std::vector<Column> kKLineColumns = {
    {"datetime", arrow::timestamp(arrow::TimeUnit::NANO)},
    {"open", arrow::float64()},
    {"high", arrow::float64()},
    {"low", arrow::float64()},
    {"close", arrow::float64()},
    {"amount", arrow::float64()},
    {"volume", arrow::float64()},
};
const std::vector<Column> kDateColumns = {{"datetime", arrow::timestamp(arrow::TimeUnit::NANO)}};
const std::vector<Column> kTimeLineColumns = {
    {"datetime", arrow::timestamp(arrow::TimeUnit::NANO)},
    {"price", arrow::float64()},
    {"vol", arrow::float64()},
};
const std::vector<Column> kTransColumns = {
    {"datetime", arrow::timestamp(arrow::TimeUnit::NANO)},
    {"price", arrow::float64()},
    {"vol", arrow::float64()},
    {"direct", arrow::int32()},
};
const std::vector<Column> kWeightColumns = {
    {"datetime", arrow::timestamp(arrow::TimeUnit::NANO)},
    {"countAsGift", arrow::float64()},
    {"countForSell", arrow::float64()},
    {"priceForSell", arrow::float64()},
    {"bonus", arrow::float64()},
    {"increasement", arrow::float64()},
    {"totalCount", arrow::float64()},
    {"freeCount", arrow::float64()},
    {"suogu", arrow::float64()},
};

// Unsorted, with a duplicate, a NaN in every double, a Null date, the first
// microsecond after the epoch and a date before it.
KRecordList sampleKRecords() {
    return {
        KRecord(Datetime(2024, 3, 5), 10.5, 11.25, 10.0, 11.0, 123456.78, 9900),
        KRecord(Datetime(2024, 3, 4, 9, 31), 10.0, 10.5, 9.5, 10.25, 1e12, 1e9),
        KRecord(Datetime(2024, 3, 5), 10.5, 11.25, 10.0, 11.0, 123456.78, 9900),
        KRecord(Datetime(), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN),
        KRecord(Datetime::fromTimestampUTC(1), -1.0, 0.0, -0.0, 1e-300, 0, 1),
        KRecord(Datetime(1969, 12, 31, 23, 59, 59), 1, 2, 3, 4, 5, 6),
    };
}

// Compares record i with row i, so a view that sorted, dropped or merged records fails at the
// first one out of place. The doubles go through expectSameDouble because the samples hold NaN,
// which EXPECT_EQ would reject even against itself.
void expectKLineValues(const arrow::Table& t, const KRecordList& ks) {
    expectShape(t, kKLineColumns, int64_t(ks.size()));
    for (size_t i = 0; i < ks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamp(t, 0, i), ns(ks[i].datetime));
        expectSameDouble(real(t, 1, i), ks[i].openPrice);
        expectSameDouble(real(t, 2, i), ks[i].highPrice);
        expectSameDouble(real(t, 3, i), ks[i].lowPrice);
        expectSameDouble(real(t, 4, i), ks[i].closePrice);
        expectSameDouble(real(t, 5, i), ks[i].transAmount);
        expectSameDouble(real(t, 6, i), ks[i].transCount);
    }
}

}  // namespace

TEST(TimestampColumns, StoreMicrosecondsTimesThousandWithoutTimeZone) {
    // One microsecond is 1000 ns, so row 0 stores 1000. Row 2 is 1709211662 s plus 3 ms and 4 us,
    // that is 1709211662003004 us, stored with three more zeros. Row 3 lies one day before the
    // epoch and must come out negative.
    const auto t = getDatetimeListView({Datetime::fromTimestampUTC(1), Datetime(1970, 1, 1),
                                        Datetime(2024, 2, 29, 13, 1, 2, 3, 4),
                                        Datetime(1969, 12, 31), Datetime()});
    expectShape(*t, kDateColumns, 5);
    const auto& type =
        static_cast<const arrow::TimestampType&>(*t.get()->schema()->field(0)->type());
    EXPECT_EQ(type.unit(), arrow::TimeUnit::NANO);
    // An empty zone is how Arrow marks a timestamp without time zone; with a zone name, readers
    // would take the counts as UTC instants.
    EXPECT_EQ(type.timezone(), "");
    EXPECT_EQ(stamp(*t, 0, 0), 1000);
    EXPECT_EQ(stamp(*t, 0, 1), 0);
    EXPECT_EQ(stamp(*t, 0, 2), 1709211662003004000LL);
    EXPECT_EQ(stamp(*t, 0, 3), -86400LL * 1000000000LL);
    // Null is not turned into an Arrow null: its timestamp() (the largest
    // signed count) times 1000 wraps to -1000.
    EXPECT_EQ(stamp(*t, 0, 4), -1000);
}

TEST(KLineViews, KDataAndRecordListGiveTheRecordsInOrder) {
    const KRecordList ks = sampleKRecords();
    const KData kdata(Stock("SH", "600000", "PF Bank"), KQueryByIndex(0), ks);
    const auto fromKData = getKDataView(kdata);
    const auto fromList = getKRecordListView(ks);
    expectKLineValues(*fromKData, ks);
    expectKLineValues(*fromList, ks);
    EXPECT_TRUE(fromKData->schema()->Equals(*fromList->schema(), /*check_metadata=*/true));
    // nans_equal is needed because record 3 is NaN in its six doubles: by default Arrow counts two
    // NaN as different, and columns 1 to 6 would not match.
    for (int c = 0; c < fromKData->num_columns(); ++c) {
        EXPECT_TRUE(fromKData->column(c)->Equals(fromList->column(c),
                                                 arrow::EqualOptions().nans_equal(true)));
    }
}

TEST(KLineViews, RowsKeepTheirOrderAcrossAppendRuns) {
    // Runs of 512 rows: one short of, exactly at and past the run boundaries.
    for (size_t n : {1u, 511u, 512u, 513u, 1024u, 1300u}) {
        SCOPED_TRACE(n);
        KRecordList ks;
        for (size_t i = 0; i < n; ++i) {
            // The prices and amounts are derived from i with a different offset or factor per
            // column, so both a row and a column that is swapped shows up.
            const double x = double(i);
            // 7919 is a prime larger than each n, so i * 7919 % n visits each minute below n once,
            // out of order. With n = 511 the minutes start 0, 254, 508, 251; a view that sorted by
            // date would fail.
            ks.emplace_back(Datetime(2024, 1, 2) + Minutes(int64_t((i * 7919) % n)), x, x + 0.5,
                            x - 0.5, x + 0.25, x * 100, x * 3);
        }
        expectKLineValues(*getKDataView(KData(Stock(), KQuery(), ks)), ks);
        expectKLineValues(*getKRecordListView(ks), ks);
    }
}

TEST(KLineViews, EmptyInputsGiveTheFullSchemaAndNoRows) {
    // Two kinds of empty K data: one without stock or query, and one that has both but holds no
    // records.
    expectShape(*getKDataView(KData()), kKLineColumns, 0);
    expectShape(*getKDataView(KData(Stock("SH", "600000"), KQueryByIndex(0), {})), kKLineColumns,
                0);
    expectShape(*getKRecordListView({}), kKLineColumns, 0);
    expectShape(*getDatetimeListView({}), kDateColumns, 0);
}

TEST(RecordListViews, EmptyListsGiveTheFullSchemaAndNoRows) {
    expectShape(*getTimeLineListView({}), kTimeLineColumns, 0);
    expectShape(*getTransRecordListView({}), kTransColumns, 0);
    expectShape(*getStockWeightListView({}), kWeightColumns, 0);
}

TEST(RecordListViews, TimeLineRecordsInOrder) {
    // Out of order, with a duplicate, a Null date and NaN in each double column, in different
    // rows: a view that skipped a row for any of these would shift the rows after it.
    const TimeLineList ts = {
        {Datetime(2024, 3, 5, 9, 31), 10.5, 300},
        {Datetime(2024, 3, 5, 9, 30), kNaN, 0},
        {Datetime(2024, 3, 5, 9, 31), 10.5, 300},
        {Datetime(), 1.0, kNaN},
    };
    const auto t = getTimeLineListView(ts);
    expectShape(*t, kTimeLineColumns, 4);
    for (size_t i = 0; i < ts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamp(*t, 0, i), ns(ts[i].datetime));
        expectSameDouble(real(*t, 1, i), ts[i].price);
        expectSameDouble(real(*t, 2, i), ts[i].vol);
    }
}

TEST(RecordListViews, TransactionDirectionIsStoredAsItsInteger) {
    // The last four directions are plain integers, among them a negative one and both ends of the
    // int32 range; they must pass through unchanged, not be mapped to a known direction or
    // clamped.
    const TransList ts = {
        {Datetime(2024, 3, 5, 9, 30, 1), 10.5, 300, TransRecord::SELL},
        {Datetime(2024, 3, 5, 9, 30, 0), kNaN, 100, TransRecord::BUY},
        {Datetime(2024, 3, 5, 9, 30, 2), 10.0, kNaN, TransRecord::AUCTION},
        {Datetime(), 1.0, 2.0, 255},
        {Datetime(2024, 3, 5), 1.0, 2.0, -7},
        {Datetime(2024, 3, 5), 1.0, 2.0, std::numeric_limits<int32_t>::max()},
        {Datetime(2024, 3, 5), 1.0, 2.0, std::numeric_limits<int32_t>::min()},
    };
    const auto t = getTransRecordListView(ts);
    expectShape(*t, kTransColumns, int64_t(ts.size()));
    // The cast is unchecked, so it relies on column 3 being int32 as kTransColumns says. Reading
    // chunk 0 by the record's index also relies on the column being one chunk.
    const auto direct = std::static_pointer_cast<arrow::Int32Array>(t->column(3)->chunk(0));
    for (size_t i = 0; i < ts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamp(*t, 0, i), ns(ts[i].datetime));
        expectSameDouble(real(*t, 1, i), ts[i].price);
        expectSameDouble(real(*t, 2, i), ts[i].vol);
        EXPECT_EQ(direct->Value(i), int32_t(ts[i].direct));
    }
    // The loop casts the record's own field, so this literal pins the stored number independently
    // of that cast.
    EXPECT_EQ(direct->Value(4), -7);
}

TEST(RecordListViews, StockWeightsThroughTheirAccessors) {
    const StockWeightList ws = {
        StockWeight(Datetime(2023, 6, 1), 1.5, 0.3, 8.88, 0.25, 0.1, 1e10, 5e9, 0.0),
        StockWeight(Datetime(2021, 6, 1), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN),
        StockWeight(Datetime(), 0, 0, 0, 0, 0, 123456789.0, 98765432.0, 1),
    };
    const auto t = getStockWeightListView(ws);
    expectShape(*t, kWeightColumns, 3);
    using Accessor = double (StockWeight::*)() const;
    // In the order of kWeightColumns after its datetime: accessor c belongs to column c + 1, so
    // bonus, at index 3, is compared with column 4. The eight values of the first record differ
    // from one another, which exposes two swapped columns.
    const Accessor values[] = {&StockWeight::countAsGift,  &StockWeight::countForSell,
                               &StockWeight::priceForSell, &StockWeight::bonus,
                               &StockWeight::increasement, &StockWeight::totalCount,
                               &StockWeight::freeCount,    &StockWeight::suogu};
    for (size_t i = 0; i < ws.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamp(*t, 0, i), ns(ws[i].datetime()));
        for (size_t c = 0; c < 8; ++c)
            expectSameDouble(real(*t, int(c) + 1, i), (ws[i].*values[c])());
    }
}

TEST(RecordListViews, ColumnNamesAreNotTranslated) {
    // The title "{}" for open would make translateColumnName throw, so a view that translated its
    // titles fails here loudly, not just by a differing name.
    setTranslations({{"datetime", "Zeit"}, {"price", "Preis"}, {"open", "{}"}});
    const auto kline = getKRecordListView(sampleKRecords());
    const auto trans = getTransRecordListView({});
    // The translations outlive the test, so they are dropped before the checks; later tests expect
    // the plain names.
    setTranslations({});
    expectShape(*kline, kKLineColumns, int64_t(sampleKRecords().size()));
    expectShape(*trans, kTransColumns, 0);
}

TEST(TranslateColumnName, PassesTheTranslationThroughTheFormatterEachTime) {
    EXPECT_EQ(translateColumnName("market_code"), "market_code");
    // The formatter turns a doubled brace into a single one: "a}}b{{" becomes "a}b{". A translator
    // who wants a literal brace in a title has to double it.
    setTranslations({{"market_code", "{{code}}"}, {"stock_name", "名称"}, {"x", "a}}b{{"}});
    EXPECT_EQ(translateColumnName("market_code"), "{code}");
    EXPECT_EQ(translateColumnName("stock_name"), "名称");
    EXPECT_EQ(translateColumnName("x"), "a}b{");
    EXPECT_EQ(translateColumnName("untranslated"), "untranslated");
    // Nothing is cached: a new translation shows at once.
    setTranslations({{"market_code", "code"}});
    EXPECT_EQ(translateColumnName("market_code"), "code");
    // Each is a malformed format string or asks for an argument, and a title is formatted without
    // arguments. The error must reach the caller; falling back to the untranslated name would
    // break this test.
    for (const char* bad : {"{}", "{0}", "a{b", "a}b", "{"}) {
        SCOPED_TRACE(bad);
        setTranslations({{"market_code", bad}});
        EXPECT_THROW(translateColumnName("market_code"), fmt::format_error);
    }
    setTranslations({});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers map huge shadow regions, so a cap on address space cannot be set just above what the
// program uses. The failure test is skipped then, which leaves failureOf without a caller and
// explains its maybe_unused mark.
#define QVX_NO_ADDRESS_LIMIT 1
#endif

namespace {

// A failed Arrow step is made by a memory limit: this program is started
// again with QVX_VIEW_FAILURE_CASE naming a view and with the system
// allocator behind Arrow's default pool (whose memory comes fresh from the
// kernel, unlike jemalloc's retained reserve). It builds the view's input,
// limits its address space to what it uses plus a little, runs the view and
// prints what the view threw.
const size_t kRows = 4u << 20;  // 32 MiB per column

// The inputs are declared here and not in the branches because the view lambdas hold references to
// them and run after the branches have ended. They are also filled before the limit is set, so
// that the room left is spent by the view. With 48 MiB of room the 32 MiB date column fits, 16 MiB
// remain, and the next 32 MiB request fails.
void runFailureCase(const std::string& name) {
    KRecordList ks;
    std::vector<Datetime> dates;
    StockWeightList ws;
    TimeLineList tl;
    TransList tr;
    KData kdata;
    Indicator ind;
    std::function<void()> view;
    size_t room = kRows * 12;  // one and a half columns: the second reservation fails
    if (name == "qvx::getKDataView") {
        kdata = KData(Stock(), KQuery(), KRecordList(kRows, KRecord(Datetime(2024, 1, 2))));
        view = [&] { getKDataView(kdata); };
    } else if (name == "qvx::getKRecordListView") {
        ks.assign(kRows, KRecord(Datetime(2024, 1, 2)));
        view = [&] { getKRecordListView(ks); };
    } else if (name == "qvx::getStockWeightListView") {
        ws.assign(kRows, StockWeight(Datetime(2024, 1, 2)));
        view = [&] { getStockWeightListView(ws); };
    } else if (name == "qvx::getTimeLineListView") {
        tl.assign(kRows, TimeLineRecord(Datetime(2024, 1, 2), 1, 2));
        view = [&] { getTimeLineListView(tl); };
    } else if (name == "qvx::getTransRecordListView") {
        tr.assign(kRows, TransRecord(Datetime(2024, 1, 2), 1, 2, 0));
        view = [&] { getTransRecordListView(tr); };
    } else if (name == "qvx::getIndicatorView" || name == "qvx::getIndicatorValueView") {
        ind = PRICELIST(PriceList(kRows, 1.0));
        room = kRows * 4;  // half of its one column
        // Captured by value, since this local is gone when the view runs. The price list has no
        // dates, so both indicator views build a single value column and the same half-column room
        // fails in either.
        const bool withDates = name == "qvx::getIndicatorView";
        view = [&, withDates] { withDates ? getIndicatorView(ind) : getIndicatorValueView(ind); };
    } else if (name == "qvx::getDatetimeListView") {
        dates.assign(kRows, Datetime(2024, 1, 2));
        room = kRows * 4;  // half of its one column
        view = [&] { getDatetimeListView(dates); };
    }
    // Printed as it is when the view succeeds or the name matches no branch; it cannot match an
    // expected check, so the parent's test fails in both cases.
    std::string out = "no exception";
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f && fscanf(f, "%ld", &pages) == 1) {
        rlimit lim{};
        // The first field of statm is the total virtual size in pages, the same measure RLIMIT_AS
        // caps. With 50000 pages of 4096 bytes and 48 MiB of room the limit is 204800000 +
        // 50331648 = 255131648 bytes. If statm cannot be read no limit is set, and the parent then
        // sees that nothing was thrown.
        lim.rlim_cur = lim.rlim_max = rlim_t(pages) * sysconf(_SC_PAGESIZE) + room;
        setrlimit(RLIMIT_AS, &lim);
    }
    if (f) fclose(f);
    try {
        if (view) view();
    } catch (const qvx::exception& e) {
        // Printed without a prefix, because the parent matches the message from its first
        // character.
        out = e.what();
    } catch (const std::exception& e) {
        // The prefix keeps an allocation failure outside Arrow, such as std::bad_alloc, from
        // passing as a failed check.
        out = std::string("other exception: ") + e.what();
    }
    fputs(out.c_str(), stdout);
}

// This initializer turns the restarted program into the child: it runs during static
// initialization, before main could start the tests. Without the variable it yields false and the
// program goes on as a normal test run.
const bool kFailureChild = [] {
    if (const char* name = std::getenv("QVX_VIEW_FAILURE_CASE")) {
        runFailureCase(name);
        // _exit skips the stdio flush and the static destructors, so the message has to be flushed
        // by hand or the parent would read nothing.
        std::fflush(stdout);
        _exit(0);
    }
    return false;
}();

// Returns what the child printed, or an empty string when it could not be started. The child's
// exit status is not used; the text alone decides.
[[maybe_unused]] std::string failureOf(const std::string& view) {
    char self[4096] = {};
    // The link is resolved here because inside the shell command /proc/self would no longer be
    // this program. readlink adds no terminator; the zeroed buffer and the byte held back supply
    // it.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "no /proc/self/exe";
    const std::string cmd =
        "QVX_VIEW_FAILURE_CASE='" + view + "' ARROW_DEFAULT_MEMORY_POOL=system '" + self + "'";
    std::string got;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
        // Reached once fread returns 0, when the child has closed its output, so the message has
        // been collected in full.
        pclose(p);
    }
    return got;
}

}  // namespace

TEST(ArrowFailure, AFailedArrowStepThrowsTheCheckOfThatStep) {
#ifdef QVX_NO_ADDRESS_LIMIT
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    (void)kFailureChild;
    // The check's text names the step that must fail first, builder variable included, so renaming
    // a builder in a view means changing it here. The record views get past their date column and
    // fail at the first double; the date list and the indicator views fail at their one column.
    const std::pair<const char*, const char*> cases[] = {
        {"qvx::getKDataView", "open_builder.Reserve(total).ok()"},
        {"qvx::getKRecordListView", "open_builder.Reserve(total).ok()"},
        {"qvx::getStockWeightListView", "countAsGift_builder.Reserve(total).ok()"},
        {"qvx::getTimeLineListView", "price_builder.Reserve(total).ok()"},
        {"qvx::getTransRecordListView", "price_builder.Reserve(total).ok()"},
        {"qvx::getDatetimeListView", "date_builder.Reserve(dates.size()).ok()"},
        {"qvx::getIndicatorView", "value_builders[r].AppendValues(ind.data(r), total).ok()"},
        {"qvx::getIndicatorValueView", "value_builders[r].AppendValues(ind.data(r), total).ok()"},
    };
    for (const auto& [view, check] : cases) {
        SCOPED_TRACE(view);
        const std::string what = failureOf(view);
        // For the first case this is "QVX_ASSERT(open_builder.Reserve(total).ok())
        // [qvx::getKDataView] (python_extra/arrow_views.cpp:". It stops before the line number, so
        // moving code within the views does not break the test.
        const std::string head =
            std::string("QVX_ASSERT(") + check + ") [" + view + "] (python_extra/arrow_views.cpp:";
        EXPECT_EQ(what.rfind(head, 0), 0u) << what;
    }
#endif
}
