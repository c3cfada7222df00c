// Tests of the IPC streams of the views' tables: stream images of every column
// kind, read back by Arrow's stream reader and compared byte for byte with the
// stream Arrow's writer makes of the same table elsewhere; fewer rows than
// room, validity bitmaps and empty tables; tables derived from an image's
// table, which the image must not carry; and the views built in images
// against the same views built column by column.
#include "python_extra/arrow_common.h"
#include "python_extra/arrow_stream.h"
#include "python_extra/arrow_views.h"
#include "python_extra/tests/ViewTestSupport.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/array/concatenate.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/bit_util.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qvx;
using namespace qvx::testing;

namespace {

std::shared_ptr<arrow::Table> readStream(const std::shared_ptr<arrow::Buffer>& stream) {
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(stream));
    EXPECT_TRUE(reader.ok()) << reader.status().ToString();
    auto table = (*reader)->ToTable();
    EXPECT_TRUE(table.ok()) << table.status().ToString();
    return *table;
}

// The stream Arrow's own writer makes of the table, into a growing buffer.
std::shared_ptr<arrow::Buffer> arrowsOwnStream(const arrow::Table& table) {
    auto sink = *arrow::io::BufferOutputStream::Create();
    auto writer = *arrow::ipc::MakeStreamWriter(sink, table.schema());
    EXPECT_TRUE(writer->WriteTable(table).ok());
    EXPECT_TRUE(writer->Close().ok());
    return *sink->Finish();
}

// A deep copy of the table whose columns are each one new chunk of its own.
std::shared_ptr<arrow::Table> copied(const arrow::Table& table) {
    arrow::ArrayVector arrays;
    for (const auto& column : table.columns()) {
        auto one = arrow::Concatenate(column->chunks());
        EXPECT_TRUE(one.ok());
        arrays.push_back(*one);
    }
    return arrow::Table::Make(table.schema(), arrays);
}

bool lies(const arrow::Buffer& inner, const arrow::Buffer& outer) {
    return inner.data() >= outer.data() &&
           inner.data() + inner.size() <= outer.data() + outer.size();
}

void expectSameBytes(const arrow::Buffer& a, const arrow::Buffer& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), size_t(a.size())));
}

// The same schema and values bit for bit (a NaN equal to itself): the same
// stream from Arrow's writer.
void expectSameTable(const arrow::Table& a, const arrow::Table& b) {
    EXPECT_TRUE(a.schema()->Equals(*b.schema(), true));
    expectSameBytes(*arrowsOwnStream(*copied(a)), *arrowsOwnStream(*copied(b)));
}

// The fields of the image cases: every kind a view writes.
arrow::FieldVector allKinds() {
    return {viewField("code", arrow::utf8()), viewField("t", tsType()),
            viewField("x", arrow::float64()), viewField("n", arrow::int32()),
            viewField("k", arrow::int64()),   viewField("empty", arrow::utf8())};
}

// Row i: code "S<i>" (i % 3 + 1 characters after the S), t = i * 1000, x =
// i / 4 (the first a NaN), n = -i, k = i << 40, empty "".
std::shared_ptr<arrow::Table> fillAllKinds(StreamImage& image, int64_t rows) {
    int32_t* off = image.offsets(0);
    uint8_t* text = image.text(0);
    int32_t bytes = 0;
    for (int64_t i = 0; i < rows; ++i) {
        off[i] = bytes;
        const std::string code = "S" + std::string(size_t(i % 3 + 1), char('a' + i % 26));
        std::memcpy(text + bytes, code.data(), code.size());
        bytes += int32_t(code.size());
        image.values<int64_t>(1)[i] = i * 1000;
        image.values<double>(2)[i] = i == 0 ? kNaN : double(i) / 4;
        image.values<int32_t>(3)[i] = int32_t(-i);
        image.values<int64_t>(4)[i] = i << 40;
        image.offsets(5)[i] = 0;
    }
    off[rows] = bytes;
    image.offsets(5)[rows] = 0;
    return image.finish(rows, {bytes, 0, 0, 0, 0, 0});
}

// The room a table of `rows` rows of fillAllKinds needs for its codes.
int64_t codeBytes(int64_t rows) {
    int64_t bytes = 0;
    for (int64_t i = 0; i < rows; ++i) bytes += 1 + i % 3 + 1;
    return bytes;
}

void expectAllKinds(const arrow::Table& t, int64_t rows) {
    ASSERT_EQ(t.num_rows(), rows);
    ASSERT_TRUE(t.ValidateFull().ok());
    for (int64_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(t, 0, i), "S" + std::string(size_t(i % 3 + 1), char('a' + i % 26)));
        EXPECT_EQ(stamp(t, 1, i), i * 1000);
        expectSameDouble(real(t, 2, i), i == 0 ? kNaN : double(i) / 4);
        EXPECT_EQ(std::static_pointer_cast<arrow::Int32Array>(t.column(3)->chunk(0))->Value(i), -i);
        EXPECT_EQ(integer(t, 4, i), i << 40);
        EXPECT_EQ(text(t, 5, i), "");
    }
    for (int c = 0; c < t.num_columns(); ++c) EXPECT_EQ(t.column(c)->null_count(), 0);
}

}  // namespace

TEST(StreamImage, ItsTableIsCarriedInPlaceAndItsStreamIsArrowsOwn) {
    // Odd row counts leave the int32 column and the texts unpadded.
    for (const int64_t rows : {1, 2, 7, 1000, 65537}) {
        SCOPED_TRACE(rows);
        StreamImage image(allKinds(), rows, {codeBytes(rows), 0, 0, 0, 0, 0});
        const auto table = fillAllKinds(image, rows);
        expectAllKinds(*table, rows);

        const auto stream = ipcStream(table);
        // The arrays lie in the stream: handing it over copies nothing.
        for (const auto& column : table->columns()) {
            for (const auto& b : column->chunk(0)->data()->buffers) {
                if (b && b->size() > 0) {
                    EXPECT_TRUE(lies(*b, *stream));
                }
            }
        }
        EXPECT_EQ(ipcStream(table)->data(), stream->data());
        expectAllKinds(*readStream(stream), rows);
        // The image holds what Arrow's writer writes for an equal table of
        // its own memory, byte for byte (padding included).
        expectSameBytes(*stream, *arrowsOwnStream(*copied(*table)));
        // The same table in other memory goes the other road, to the same bytes.
        const auto other = ipcStream(copied(*table));
        EXPECT_FALSE(lies(*other, *stream));
        expectSameBytes(*other, *stream);
    }
}

TEST(StreamImage, FewerRowsAndBytesThanRoomMoveTheColumnsDown) {
    StreamImage image(allKinds(), 500, {codeBytes(500) + 77, 0, 0, 0, 0, 0});
    const auto table = fillAllKinds(image, 321);
    expectAllKinds(*table, 321);
    const auto stream = ipcStream(table);
    EXPECT_TRUE(lies(*table->column(4)->chunk(0)->data()->buffers[1], *stream));
    expectAllKinds(*readStream(stream), 321);
    expectSameBytes(*stream, *arrowsOwnStream(*copied(*table)));
}

TEST(StreamImage, AColumnWithNullsOrNoRowsGivesATableThatIsWrittenLikeAnyOther) {
    {
        StreamImage image({viewField("x", arrow::float64()), viewField("n", arrow::int64())}, 10);
        auto bitmap = *arrow::AllocateBitmap(8);
        arrow::bit_util::SetBitsTo(bitmap->mutable_data(), 0, 8, true);
        arrow::bit_util::ClearBit(bitmap->mutable_data(), 3);
        for (int i = 0; i < 8; ++i) {
            image.values<double>(0)[i] = i;
            image.values<int64_t>(1)[i] = 10 * i;
        }
        const auto table = image.finish(8, {}, {{std::move(bitmap), 1}, {}});
        ASSERT_TRUE(table->ValidateFull().ok());
        EXPECT_EQ(table->column(0)->null_count(), 1);
        EXPECT_TRUE(isNull(*table, 0, 3));
        EXPECT_EQ(real(*table, 0, 7), 7.0);
        EXPECT_EQ(integer(*table, 1, 7), 70);
        const auto back = readStream(ipcStream(table));
        EXPECT_TRUE(back->Equals(*table));
        EXPECT_EQ(back->column(1)->chunk(0)->data()->buffers[0], nullptr);
    }
    {
        StreamImage image(allKinds(), 4, {9, 0, 0, 0, 0, 0});
        image.offsets(0)[0] = 0;
        image.offsets(5)[0] = 0;
        const auto table = image.finish(0, {0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(table->ValidateFull().ok());
        EXPECT_EQ(table->num_rows(), 0);
        const auto back = readStream(ipcStream(table));
        EXPECT_TRUE(back->schema()->Equals(*table->schema(), true));
        EXPECT_EQ(back->num_rows(), 0);
    }
}

TEST(StreamImage, ATableMadeFromAnImagesTableIsNotCarriedAndLeavesTheImageAsItWas) {
    const int64_t rows = 100;
    StreamImage image(allKinds(), rows, {codeBytes(rows), 0, 0, 0, 0, 0});
    const auto table = fillAllKinds(image, rows);
    const auto stream = ipcStream(table);
    const std::string before(reinterpret_cast<const char*>(stream->data()), size_t(stream->size()));

    const std::vector<std::shared_ptr<arrow::Table>> derived = {
        *table->SelectColumns({2, 3, 4}),
        *table->RenameColumns({"a", "b", "c", "d", "e", "f"}),
        table->Slice(1, 50),
        table->Slice(0, 99),
        *table->RemoveColumn(0),
    };
    for (const auto& t : derived) {
        const auto other = ipcStream(t);
        EXPECT_FALSE(lies(*other, *stream));
        expectSameTable(*readStream(other), *t);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->data()), size_t(stream->size())),
              before);
}

TEST(StreamImage, RefusesColumnsItCannotLayOutAndMisuse) {
    EXPECT_THROW(StreamImage({viewField("b", arrow::boolean())}, 3), qvx::exception);
    EXPECT_THROW(StreamImage({viewField("l", arrow::list(arrow::int32()))}, 3), qvx::exception);
    EXPECT_THROW(StreamImage({viewField("x", arrow::float64())}, 3, {5}), qvx::exception);
    StreamImage image({viewField("s", arrow::utf8())}, 3, {4});
    EXPECT_THROW(image.finish(4, {0}), qvx::exception);
    EXPECT_THROW(image.finish(3, {5}), qvx::exception);
    try {
        ipcStream(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const qvx::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("QVX_CHECK(table) Table is null!", 0), 0u)
            << e.what();
    }
}

// With a pool, which writes a K data of several bands of rows (2^16 each) at
// once, and without: 200,004 records make three bands of unequal size. Each
// round has records of its own, so that no image can pass on what an earlier
// one left in its memory.
TEST(StreamViews, KLineTablesInTheirImagesEqualTheViewsBuiltColumnByColumn) {
    for (const bool pooled : {true, false}) {
        KRecordList records = {
            KRecord(Datetime(2024, 3, 5), 10.5, 11.25, 10.0, 11.0, 123456.78, 9900),
            KRecord(Datetime(), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN),
            KRecord(Datetime::fromTimestampUTC(1), -1.0, 0.0, -0.0, 1e-300, 0, 1),
            KRecord(Datetime(1969, 12, 31, 23, 59, 59), 1, 2, 3, 4, 5, 6),
        };
        const double shift = pooled ? 0.5 : 0.0;
        for (size_t i = 0; i < 200000; ++i) {
            records.emplace_back(Datetime(2000, 1, 3) + Minutes(int64_t(i)), i + shift, 2.0 * i,
                                 0.5 * i, i + 0.25, 1e6 + i, double(i % 7));
        }
        const KData kdata(Stock(), KQuery(), records);
        if (pooled) init_global_steal_thread_pool(3);
        const std::pair<std::shared_ptr<arrow::Table>, std::shared_ptr<arrow::Table>> pairs[] = {
            {getKDataStreamView(kdata), getKDataView(kdata)},
            {getKRecordListStreamView(records), getKRecordListView(records)},
            {getKDataStreamView(KData()), getKDataView(KData())},
            {getKRecordListStreamView({}), getKRecordListView({})},
        };
        if (pooled) release_global_steal_thread_pool();
        for (const auto& [image, built] : pairs) {
            ASSERT_TRUE(image->ValidateFull().ok());
            EXPECT_TRUE(image->schema()->Equals(*built->schema(), true));
            // Bit for bit, a NaN included: the streams of the two are the same.
            expectSameBytes(*ipcStream(image), *ipcStream(built));
            for (int c = 0; c < image->num_columns(); ++c) {
                EXPECT_EQ(image->column(c)->chunk(0)->data()->buffers[0], nullptr);
            }
        }
    }
}

TEST(StreamViews, TheIndicatorsViewByQueryIsCarriedByItsImage) {
    init_global_steal_thread_pool(2);
    const MarketFixture market = MarketFixture::build({6, Datetime(2020, 1, 2), 40});
    StockList stocks = market.stocks();
    const IndicatorList inds = {CLOSE(), MA(CLOSE(), 5)};
    const auto all = getIndicatorsView(stocks, inds, KQueryByIndex(0), "SH");
    ASSERT_EQ(all->num_rows(), 6 * 40);
    const auto stream = ipcStream(all);
    EXPECT_TRUE(lies(*all->column(4)->chunk(0)->data()->buffers[1], *stream));
    expectSameTable(*readStream(stream), *all);
    expectSameBytes(*stream, *arrowsOwnStream(*copied(*all)));

    // A stock without bars leaves room unused: the columns move down.
    stocks.insert(stocks.begin() + 2, Stock());
    const auto part = getIndicatorsView(stocks, inds, KQueryByIndex(10, 30), "SH");
    ASSERT_EQ(part->num_rows(), 6 * 20);
    const auto partStream = ipcStream(part);
    EXPECT_TRUE(lies(*part->column(4)->chunk(0)->data()->buffers[1], *partStream));
    expectSameTable(*readStream(partStream), *part);
    release_global_steal_thread_pool();
}
