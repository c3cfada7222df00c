// Tests of the colwriter plug-in as the host sees it: loading by name, the
// info record, writers handed out, the records they log, and writers at work
// on threads of their own. The file contents are checked in detail with
// pyarrow in test_colwriter.py.
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ColwriterPluginInterface.h"
#include "quanvex/utilities/Misc.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every test gets its own manager, plug-in pointer and temporary folder. Writers are locals of the
// test bodies, so they are gone before TearDown deletes the folder and before the manager, a
// member of the fixture, is destroyed.
class ColwriterPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = manager.getPlugin<qvx::ColwriterPluginInterface>("colwriter");
        ASSERT_NE(plugin, nullptr);
        // mkdtemp overwrites the six trailing X characters in place, so it needs a writable
        // buffer. The member dir is set only once the folder exists.
        std::string tmpl = (fs::temp_directory_path() / "colwriter_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown; leftovers
        // do not fail a test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Counts the direct entries of the folder, whatever their kind; the empty braces become the
    // end iterator.
    size_t filesInDir() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }

    qvx::PluginManager manager;
    qvx::ColwriterPluginInterface* plugin = nullptr;
    std::string dir;
};

TEST_F(ColwriterPluginTest, InfoRecordKeepsItsDoubledBraces) {
    EXPECT_EQ(plugin->info(),
              R"({{"name":"colwriter","version": 1.0,"description":"","author":"quanvex.dev"}})");
}

// The capture starts before the writer is made, so a record from creation, from either close or
// from the destructor would fail the test. The second close checks that closing may be repeated.
TEST_F(ColwriterPluginTest, NewWriterOpensNoFileAndClosingIdleLogsNothing) {
    qvx::LogCapture log;
    auto writer = plugin->createParquetWriter(dir);
    ASSERT_NE(writer, nullptr);
    writer->close();
    writer->close();
    writer.reset();
    EXPECT_EQ(filesInDir(), 0u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ColwriterPluginTest, RecordsCarryTheWritersFunctionAndFile) {
    qvx::LogCapture log;
    auto writer = plugin->createParquetWriter(dir);
    // An empty batch still opens a file, which the count below confirms, and it logs its tick
    // count of 0.
    ASSERT_TRUE(writer->write({}));
    EXPECT_EQ(filesInDir(), 1u);
    writer.reset();  // the last reference closes the file

    auto records = log.records();
    // ASSERT rather than EXPECT, because the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].message, "Start save 0 ticks to parquet...");
    EXPECT_EQ(records[0].function, "qvx::ParquetWriter::transToTable");
    EXPECT_EQ(records[0].file, "plugin_colwriter/src/ParquetWriter.cpp");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[1].level, spdlog::level::info);
    // The closing record names the folder given to the writer, not the file inside it.
    EXPECT_EQ(records[1].message, "Close file: " + dir);
    EXPECT_EQ(records[1].function, "qvx::ParquetWriter::_close");
}

// Each writer encodes the columns of a batch on threads of its own and writes
// them in turn. Two writers at once, each on its own thread: every file holds
// its writer's rows in order, one row group per batch.
TEST_F(ColwriterPluginTest, TwoWritersOnTwoThreadsKeepTheirRowsInOrder) {
    // 12 batches of 2000 rows number the codes 0 to 23999, which fits the five digits of the code
    // format.
    constexpr int kBatches = 12;
    constexpr int kRows = 2000;
    // Runs on both threads at once. The captured plugin and dir are shared but only read here,
    // while the writer and the batches belong to each call. A failed ASSERT leaves just this
    // lambda, and the writer is then released on the way out.
    auto work = [&](char prefix) {
        auto writer = plugin->createParquetWriter(dir);
        for (int b = 0; b < kBatches; ++b) {
            std::vector<qvx::QuoteSnapshot> batch(kRows);
            for (int i = 0; i < kRows; ++i) {
                qvx::QuoteSnapshot& q = batch[i];
                q.market = "SH";
                // The number runs on across batches: row 5 of batch 3 for writer A is A06005. The
                // reading side can therefore derive each code from its row in the file alone.
                q.code = fmt::format("{}{:05d}", prefix, b * kRows + i);
                q.datetime = qvx::Datetime(2024, 3, 5, 9, 30) + qvx::Seconds(i);
                q.close = 10.0 + i * 0.01;
                // Ladder lengths cycle through 0 to 5 and start again with each batch. As 2000 is
                // not a multiple of 6, the cycle breaks at batch borders, and the check below must
                // reduce the row to its place in the batch first.
                q.bid.assign(i % 6, 9.99);
                q.bid_amount.assign(i % 6, 100.0);
            }
            ASSERT_TRUE(writer->write(batch));
        }
        writer->close();
    };
    // Arrow makes its shared types and codecs at their first use, guarded in
    // a way the thread checker cannot see (Arrow is not built with it): one
    // batch first, on this thread, into a folder of its own.
    {
        // The path goes through ".." to a sibling of dir, so the loop over dir below does not meet
        // this folder.
        const fs::path warm = fs::path(dir) / ".." / (fs::path(dir).filename().string() + "_warm");
        fs::create_directory(warm);
        auto writer = plugin->createParquetWriter(warm.string());
        std::vector<qvx::QuoteSnapshot> one(1);
        one[0].market = "SH";
        one[0].code = "000001";
        one[0].bid = {1.0};
        ASSERT_TRUE(writer->write(one));
        writer->close();
        fs::remove_all(warm);
    }
    std::thread a(work, 'A'), b(work, 'B');
    // Both threads must end before the files are read: a Parquet file is readable only once its
    // footer is written, which happens at close.
    a.join();
    b.join();

    std::set<char> prefixes;
    for (const auto& entry : fs::directory_iterator(dir)) {
        auto input = arrow::io::ReadableFile::Open(entry.path().string()).ValueOrDie();
        std::unique_ptr<parquet::arrow::FileReader> reader =
            parquet::arrow::OpenFile(input, arrow::default_memory_pool()).ValueOrDie();
        EXPECT_EQ(reader->num_row_groups(), kBatches);
        std::shared_ptr<arrow::Table> table;
        ASSERT_TRUE(reader->ReadTable(&table).ok());
        ASSERT_EQ(table->num_rows(), kBatches * kRows);
        auto codes =
            std::static_pointer_cast<arrow::StringArray>(table->GetColumnByName("code")->chunk(0));
        auto bids = table->GetColumnByName("bid");
        // The first code tells which writer made the file, so the test needs no knowledge of file
        // names.
        const char prefix = codes->GetView(0)[0];
        prefixes.insert(prefix);
        // The row counter runs on across chunks, so the ladder check holds however the reader
        // splits the column.
        int64_t row = 0;
        for (const auto& chunk : bids->chunks()) {
            auto lists = std::static_pointer_cast<arrow::ListArray>(chunk);
            for (int64_t i = 0; i < lists->length(); ++i, ++row) {
                // Row 2003 is row 3 of the second batch, so its ladder must have 3 entries.
                const int64_t inBatch = row % kRows;
                // An empty ladder is stored as a null list, not as an empty one; its length still
                // reads as 0.
                ASSERT_EQ(lists->IsNull(i), inBatch % 6 == 0) << row;
                ASSERT_EQ(lists->value_length(i), inBatch % 6) << row;
            }
        }
        for (int64_t r = 0; r < codes->length(); ++r) {
            ASSERT_EQ(codes->GetString(r), fmt::format("{}{:05d}", prefix, r)) << r;
        }
    }
    EXPECT_EQ(prefixes, (std::set<char>{'A', 'B'}));
}

// Every stored value is what the host's own rounding makes of the
// snapshot's: a price or an amount in thousandths (roundEx(v, 3) * 1000,
// truncated), a quantity truncated, and null where that does not fit. The
// values are of every kind the writer treats apart: cents, halves of a
// thousandth, random fractions, values up to and past the bounds, amounts
// whose thousandths pass 2^52, and NaNs and negatives among fitting entries
// of ladders of every length up to seven.
TEST_F(ColwriterPluginTest, EveryValueIsTheHostsRoundingOfTheSnapshots) {
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937_64 rng(20241216);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Order matters in these three lists: draw takes the first three kinds most of the time, so
    // those must be kinds that fit. The bound 4294967.2955 lies half a thousandth above
    // 4294967.295, whose thousandths, 4294967295, are the largest value of a uint32.
    const std::vector<std::function<double()>> prices = {
        [&] { return std::round(uniform(0.0, 3000.0) * 100.0) / 100.0; },
        [&] { return (std::floor(uniform(0.0, 1e6)) + 0.5) / 1000.0; },
        [&] { return std::floor(uniform(0.0, 4e6)) / 1000.0 + 0.0005; },
        [&] { return uniform(0.0, 4294967.2955); },
        [&] { return 4294967.2955 - uniform(0.0, 1e-3); },
        [&] { return std::nextafter(4294967.2955, 0.0); },
        [&] { return 4294967.2955; },
        [&] { return -uniform(0.0, 10.0); },
        [&] { return nan; },
        [] { return -0.0; },
    };
    // The second kind starts at 4e12, whose thousandths are 4e15, a little below 2^52, and runs up
    // to the bound. The bound times 1000 stays just under 2^64, so thousandths of fitting amounts
    // can be held in a uint64.
    const std::vector<std::function<double()>> amounts = {
        [&] { return std::round(uniform(0.0, 1e9) * 100.0) / 100.0; },
        [&] { return uniform(4e12, 1.844674407370955e16); },
        [&] { return std::nextafter(1.844674407370955e16, 0.0); },
        [] { return 1.844674407370955e16; },
        [&] { return nan; },
    };
    const std::vector<std::function<double()>> quantities = {
        [&] { return std::floor(uniform(0.0, 5000.0)) * 100.0; },
        [&] { return uniform(0.0, 4294967296.0); },
        [] { return std::nextafter(4294967296.0, 0.0); },
        [] { return 4294967296.0; },
        [&] { return -uniform(0.0, 1.0); },
    };
    // Mostly values that fit, as in a market's snapshots.
    auto draw = [&](const std::vector<std::function<double()>>& kinds) {
        // Seven draws in ten come from the first three kinds; the rest come from the whole list,
        // which includes those three again.
        return kinds[pick(10) < 7 ? pick(3) : pick(static_cast<int>(kinds.size()))]();
    };

    constexpr int kRows = 30000;
    std::vector<qvx::QuoteSnapshot> batch(kRows);
    for (int i = 0; i < kRows; ++i) {
        qvx::QuoteSnapshot& q = batch[i];
        q.market = "SH";
        q.code = fmt::format("{:06d}", i);
        q.datetime = qvx::Datetime(2024, 3, 5, 9, 30) + qvx::Seconds(i);
        for (double* v : {&q.yesterday_close, &q.open, &q.high, &q.low, &q.close}) {
            *v = draw(prices);
        }
        q.amount = draw(amounts);
        // Volume is drawn from the amounts, not the quantities, because it is stored in
        // thousandths too.
        q.volume = draw(amounts);
        for (std::vector<double>* ladder : {&q.bid, &q.ask}) {
            // Lengths run from 0 to 7 and are drawn for each ladder separately, so a price ladder
            // and its amounts may differ in length.
            ladder->resize(pick(8));
            for (double& v : *ladder) v = draw(prices);
        }
        for (std::vector<double>* ladder : {&q.bid_amount, &q.ask_amount}) {
            ladder->resize(pick(8));
            for (double& v : *ladder) v = draw(quantities);
        }
    }
    auto writer = plugin->createParquetWriter(dir);
    ASSERT_TRUE(writer->write(batch));
    writer->close();

    auto thousandths = [](double v, double limit) -> std::optional<double> {
        // Written as a negated range so that NaN, which fails every comparison, gives null as
        // well; -0.0 passes and becomes 0. The test must precede the casts below, since converting
        // an out-of-range double to an integer is undefined.
        if (!(v >= 0.0 && v < limit)) return std::nullopt;
        return qvx::roundEx(v, 3) * 1000.0;
    };
    auto price = [&](double v) -> std::optional<uint64_t> {
        const auto t = thousandths(v, 4294967.2955);
        if (!t) return std::nullopt;
        // Truncation after the multiplication is part of the expected result: the double 1.001
        // times 1000 comes out just under 1001 and gives 1000.
        return static_cast<uint32_t>(*t);
    };
    auto amount = [&](double v) -> std::optional<uint64_t> {
        const auto t = thousandths(v, 1.844674407370955e16);
        if (!t) return std::nullopt;
        return static_cast<uint64_t>(*t);
    };
    auto quantity = [](double v) -> std::optional<uint64_t> {
        // No rounding here: 2.9 gives 2. A negative fraction such as -0.5 gives null, although
        // truncation alone would make it 0.
        if (!(v >= 0.0 && v < 4294967296.0)) return std::nullopt;
        return static_cast<uint32_t>(v);
    };

    std::string path;
    // One writer wrote one batch, so the folder holds a single file and the loop leaves its path.
    for (const auto& entry : fs::directory_iterator(dir)) path = entry.path().string();
    auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
    std::unique_ptr<parquet::arrow::FileReader> reader =
        parquet::arrow::OpenFile(file, arrow::default_memory_pool()).ValueOrDie();
    std::shared_ptr<arrow::Table> table;
    ASSERT_TRUE(reader->ReadTable(&table).ok());
    // With one chunk per column, chunk(0) holds all rows and a batch index is also a column index.
    table = table->CombineChunks().ValueOrDie();
    ASSERT_EQ(table->num_rows(), kRows);

    // The stored value of row i of a flat column, or of entry j of a ladder.
    auto stored = [&](const std::string& name, int64_t i,
                      int64_t j = -1) -> std::optional<uint64_t> {
        std::shared_ptr<arrow::Array> column = table->GetColumnByName(name)->chunk(0);
        if (j >= 0) {
            // The reference outlives the reassignment of column below because the table still
            // holds the list array.
            const auto& list = static_cast<const arrow::ListArray&>(*column);
            column = list.values();
            // Entries of all rows lie end to end in the child array: with ladders of lengths 2, 0
            // and 3, entry 1 of row 2 is at 2 + 1 = 3.
            i = list.value_offset(i) + j;
        }
        if (column->IsNull(i)) return std::nullopt;
        // Columns are 64 or 32 bits wide; both are returned as uint64 so that one comparison
        // serves them all.
        if (column->type_id() == arrow::Type::UINT64) {
            return static_cast<const arrow::UInt64Array&>(*column).Value(i);
        }
        return static_cast<const arrow::UInt32Array&>(*column).Value(i);
    };
    using Field = double qvx::QuoteSnapshot::*;
    // Column names differ from the snapshot's members in places, such as preclose for
    // yesterday_close and bidVol for bid_amount, so the pairs are spelled out.
    const std::vector<std::pair<std::string, Field>> flat = {
        {"preclose", &qvx::QuoteSnapshot::yesterday_close},
        {"open", &qvx::QuoteSnapshot::open},
        {"high", &qvx::QuoteSnapshot::high},
        {"low", &qvx::QuoteSnapshot::low},
        {"close", &qvx::QuoteSnapshot::close},
    };
    using Ladder = std::vector<double> qvx::QuoteSnapshot::*;
    const std::vector<std::pair<std::string, Ladder>> ladders = {
        {"bid", &qvx::QuoteSnapshot::bid},
        {"ask", &qvx::QuoteSnapshot::ask},
        {"bidVol", &qvx::QuoteSnapshot::bid_amount},
        {"askVol", &qvx::QuoteSnapshot::ask_amount},
    };
    for (int64_t i = 0; i < kRows; ++i) {
        const qvx::QuoteSnapshot& q = batch[static_cast<size_t>(i)];
        for (const auto& [name, field] : flat) {
            // Comparing optionals keeps a null apart from a stored 0.
            ASSERT_EQ(stored(name, i), price(q.*field)) << name << " " << q.*field;
        }
        ASSERT_EQ(stored("amount", i), amount(q.amount)) << q.amount;
        ASSERT_EQ(stored("volume", i), amount(q.volume)) << q.volume;
        for (const auto& [name, field] : ladders) {
            const std::vector<double>& values = q.*field;
            const auto& list =
                static_cast<const arrow::ListArray&>(*table->GetColumnByName(name)->chunk(0));
            ASSERT_EQ(list.IsNull(i), values.empty()) << name << " " << i;
            // Values that do not fit become null entries and are not dropped, so the length and
            // the position of each entry are kept.
            ASSERT_EQ(list.value_length(i), static_cast<int32_t>(values.size())) << name;
            for (size_t j = 0; j < values.size(); ++j) {
                // The name's length selects the rule: "bid" and "ask" hold prices, "bidVol" and
                // "askVol" quantities. A ladder added to the list must fit this test.
                const auto expected = name.size() == 3 ? price(values[j]) : quantity(values[j]);
                ASSERT_EQ(stored(name, i, static_cast<int64_t>(j)), expected)
                    << name << " " << values[j];
            }
        }
    }
}

// Uses the base class directly, without a plug-in: write reports false even for a batch with a
// row, and close may follow it.
TEST(ParquetWriterBaseTest, BaseWriterWritesNothing) {
    qvx::ParquetWriterBase base("/nonexistent");
    qvx::QuoteSnapshot q;
    q.market = "SH";
    EXPECT_FALSE(base.write({q}));
    base.close();
}

}  // namespace
