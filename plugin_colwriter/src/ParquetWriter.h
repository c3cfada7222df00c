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
#include <parquet/arrow/writer.h>

#include <memory>
#include <string>
#include <vector>

namespace qvx {

class ParquetWriter : public ParquetWriterBase {
public:
    explicit ParquetWriter(const std::string& dir);
    ~ParquetWriter() override;

    ParquetWriter(const ParquetWriter&) = delete;
    ParquetWriter& operator=(const ParquetWriter&) = delete;

    // Appends the batch as one table (row groups of at most 1,048,576 rows),
    // opening a file first when none is open. False, with an error logged,
    // when the file cannot be opened or written; a batch that cannot be
    // converted throws qvx::exception before any file step.
    bool write(const std::vector<QuoteSnapshot>& records) override;

    void close() override;

    // The batch as a table of the fourteen tick columns, rows in batch order.
    std::shared_ptr<arrow::Table> transToTable(const std::vector<QuoteSnapshot>& records);

private:
    // Creates a file of a name that nobody holds yet and opens the file writer
    // on it; false, logged, when that fails.
    bool _open();
    void _close();

    std::shared_ptr<arrow::Schema> m_schema;
    std::unique_ptr<parquet::arrow::FileWriter> m_writer;
};

}  // namespace qvx
