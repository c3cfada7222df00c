// Tests of the colwriter plug-in as the host sees it: loading by name, the
// info record, writers handed out, and the records they log. The file
// contents are checked with pyarrow in test_colwriter.py.
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ColwriterPluginInterface.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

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

TEST(ParquetWriterBaseTest, BaseWriterWritesNothing) {
    qvx::ParquetWriterBase base("/nonexistent");
    qvx::QuoteSnapshot q;
    q.market = "SH";
    EXPECT_FALSE(base.write({q}));
    base.close();
}

}  // namespace
