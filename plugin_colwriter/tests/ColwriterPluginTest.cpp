// Tests of the colwriter plug-in as the host sees it: loading by name, the
// info record, writers handed out, the records they log, and writers at work
// on threads of their own. The file contents are checked in detail with
// pyarrow in test_colwriter.py.
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ColwriterPluginInterface.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ColwriterPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = manager.getPlugin<qvx::ColwriterPluginInterface>("colwriter");
        ASSERT_NE(plugin, nullptr);
        std::string tmpl = (fs::temp_directory_path() / "colwriter_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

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
    ASSERT_TRUE(writer->write({}));
    EXPECT_EQ(filesInDir(), 1u);
    writer.reset();  // the last reference closes the file

    auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].message, "Start save 0 ticks to parquet...");
    EXPECT_EQ(records[0].function, "qvx::ParquetWriter::transToTable");
    EXPECT_EQ(records[0].file, "plugin_colwriter/src/ParquetWriter.cpp");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[1].level, spdlog::level::info);
    EXPECT_EQ(records[1].message, "Close file: " + dir);
    EXPECT_EQ(records[1].function, "qvx::ParquetWriter::_close");
}

// Each writer encodes the columns of a batch on threads of its own and writes
// them in turn. Two writers at once, each on its own thread: every file holds
// its writer's rows in order, one row group per batch.
TEST_F(ColwriterPluginTest, TwoWritersOnTwoThreadsKeepTheirRowsInOrder) {
    constexpr int kBatches = 12;
    constexpr int kRows = 2000;
    auto work = [&](char prefix) {
        auto writer = plugin->createParquetWriter(dir);
        for (int b = 0; b < kBatches; ++b) {
            std::vector<qvx::QuoteSnapshot> batch(kRows);
            for (int i = 0; i < kRows; ++i) {
                qvx::QuoteSnapshot& q = batch[i];
                q.market = "SH";
                q.code = fmt::format("{}{:05d}", prefix, b * kRows + i);
                q.datetime = qvx::Datetime(2024, 3, 5, 9, 30) + qvx::Seconds(i);
                q.close = 10.0 + i * 0.01;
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
        const char prefix = codes->GetView(0)[0];
        prefixes.insert(prefix);
        int64_t row = 0;
        for (const auto& chunk : bids->chunks()) {
            auto lists = std::static_pointer_cast<arrow::ListArray>(chunk);
            for (int64_t i = 0; i < lists->length(); ++i, ++row) {
                const int64_t inBatch = row % kRows;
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

TEST(ParquetWriterBaseTest, BaseWriterWritesNothing) {
    qvx::ParquetWriterBase base("/nonexistent");
    qvx::QuoteSnapshot q;
    q.market = "SH";
    EXPECT_FALSE(base.write({q}));
    base.close();
}

}  // namespace
