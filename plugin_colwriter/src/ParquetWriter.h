// ParquetWriter: appends batches of quote snapshots to one ZSTD-compressed
// Parquet file, opened on the first write after construction, a close or a
// failed write, and named after the day of that opening.
//
// One writer serves one caller at a time (no locks); different writers share
// nothing. A file is always created new: a writer never truncates, follows a
// link to, or shares a file that already exists, whoever made it.
#pragma once

#include "quanvex/QuoteSnapshot.h"
#include "quanvex/plugin/interface/ColwriterPluginInterface.h"

#include <arrow/api.h>
#include <arrow/io/buffered.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>

#include <memory>
#include <string>
#include <vector>

namespace qvx {

class ColumnTurnSink;
class ColumnThreads;
class LevelPatterns;

class ParquetWriter : public ParquetWriterBase {
public:
    explicit ParquetWriter(const std::string& dir);
    ~ParquetWriter() override;

    ParquetWriter(const ParquetWriter&) = delete;
    ParquetWriter& operator=(const ParquetWriter&) = delete;

    // Appends the batch as row groups of at most 1,048,576 rows (an empty
    // batch as one empty row group), opening a file first when none is open.
    // The batch is converted on the calling thread. A file opened while
    // Arrow's CPU thread pool has more than one thread encodes the columns of
    // a row group at once on the writer's own threads (as many as the pool,
    // at most two); one opened while the pool has one thread encodes them
    // one after the other on the calling thread. Either way the batch reaches
    // the file before the call returns. False, with an error logged, when the
    // file cannot be opened or written; a batch that cannot be converted
    // throws qvx::exception before any file step.
    bool write(const std::vector<QuoteSnapshot>& records) override;

    void close() override;

    // The batch as a table of the fourteen tick columns, rows in batch order.
    std::shared_ptr<arrow::Table> transToTable(const std::vector<QuoteSnapshot>& records);

private:
    // Creates a file of a name that nobody holds yet and opens the file writer
    // on it; false, logged, when that fails.
    // Starts or ends the columns' threads before an opening of a file.
    void _chooseThreads();
    bool _open();
    void _close();
    // Drops the open file's writer and streams; a file not closed is
    // finished as the file writer's destructor finishes it.
    void _release();
    arrow::Status _writeRowGroup(const arrow::Table& table, int64_t offset, int64_t rows);

    std::shared_ptr<arrow::Schema> m_schema;
    std::shared_ptr<parquet::WriterProperties> m_properties;
    std::shared_ptr<parquet::ArrowWriterProperties> m_arrowProperties;
    std::shared_ptr<parquet::schema::GroupNode> m_fileSchema;
    // The columns' threads, which encode the columns of a row group: started
    // before an opening of a file when Arrow's CPU thread pool has more than
    // one thread, ended before one when it has one.
    std::unique_ptr<ColumnThreads> m_columnThreads;
    // The turn-taking stream of the open file while it has the columns'
    // threads.
    std::shared_ptr<ColumnTurnSink> m_sink;
    // The buffer between the open file's writer and the file, emptied by
    // every write.
    std::shared_ptr<arrow::io::BufferedOutputStream> m_buffer;
    // The levels that the columns of the row groups share.
    std::unique_ptr<LevelPatterns> m_levels;
    // The open file; none while Idle.
    std::unique_ptr<parquet::ParquetFileWriter> m_file;
};

}  // namespace qvx
