// The Parquet tick writer: the table of a batch of quote snapshots, the
// choice and exclusive creation of the file name, and the file writer's life.
#include "ParquetWriter.h"

#include "quanvex/Datetime.h"
#include "quanvex/Log.h"
#include "quanvex/utilities/Misc.h"

#include <arrow/io/file.h>
#include <parquet/properties.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace qvx {

namespace {

constexpr int64_t kRowGroupRows = 1048576;

// Further names tried after the time-suffixed one, "..._1" on.
constexpr int kMaxExtraSuffix = 999;

// Casting a double that does not fit the unsigned column is undefined, and a
// NaN or negative price means nothing; such values are written as null.
// The bounds apply to the value as the record holds it, before roundEx, and
// are the least values whose conversion no longer fits (every step of the
// conversion is monotonic, so everything below them fits):
// - thousandths in 32 bits: 4294967.2955 rounds up to 4294967.296, while
//   anything below rounds to at most 4294967.295, the largest price held;
// - thousandths in 64 bits: 1.844674407370955e16, the double after
//   1.8446744073709548e16, whose rounded product reaches 2^64;
// - whole quantities in 32 bits: below 2^32, since the cast truncates.
constexpr double kLimitThousandths32 = 4294967.2955;
constexpr double kLimitThousandths64 = 1.844674407370955e16;
constexpr double kMaxWhole32 = 4294967296.0;

inline bool fitsThousandths32(double v) { return v >= 0.0 && v < kLimitThousandths32; }
inline bool fitsThousandths64(double v) { return v >= 0.0 && v < kLimitThousandths64; }
inline bool fitsWhole32(double v) { return v >= 0.0 && v < kMaxWhole32; }

// Counts the values of one batch that became null, and keeps the first one
// for the message.
struct UnfitValues {
    size_t count = 0;
    const QuoteSnapshot* record = nullptr;
    const char* column = nullptr;
    double value = 0.0;

    void add(const QuoteSnapshot& r, const char* col, double v) {
        if (count++ == 0) {
            record = &r;
            column = col;
            value = v;
        }
    }
};

// Opens path for writing only when nothing of that name exists, not even a
// dangling link, so no file of another writer or program is ever truncated or
// shared.
int createExclusive(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

ParquetWriter::ParquetWriter(const std::string& dir) : ParquetWriterBase(dir) {
    m_schema = arrow::schema({
        arrow::field("market", arrow::utf8(), true),
        arrow::field("code", arrow::utf8(), true),
        arrow::field("datetime", arrow::timestamp(arrow::TimeUnit::SECOND), true),
        arrow::field("preclose", arrow::uint32(), true),
        arrow::field("open", arrow::uint32(), true),
        arrow::field("high", arrow::uint32(), true),
        arrow::field("low", arrow::uint32(), true),
        arrow::field("close", arrow::uint32(), true),
        arrow::field("amount", arrow::uint64(), true),
        arrow::field("volume", arrow::uint64(), true),
        arrow::field("bid", arrow::list(arrow::uint32()), true),
        arrow::field("bidVol", arrow::list(arrow::uint32()), true),
        arrow::field("ask", arrow::list(arrow::uint32()), true),
        arrow::field("askVol", arrow::list(arrow::uint32()), true),
    });
}

ParquetWriter::~ParquetWriter() { _close(); }

bool ParquetWriter::write(const std::vector<QuoteSnapshot>& records) {
    // Converted first: a batch that throws leaves the file and the state as
    // they were.
    std::shared_ptr<arrow::Table> table = transToTable(records);
    if (!m_writer && !_open()) {
        return false;
    }
    arrow::Status st = m_writer->WriteTable(*table, kRowGroupRows);
    if (!st.ok()) {
        QVX_ERROR("Failed to write table to parquet: {}", st.ToString());
        // The next write starts a new file instead of continuing this one.
        m_writer.reset();
        return false;
    }
    return true;
}

void ParquetWriter::close() { _close(); }

void ParquetWriter::_close() {
    if (!m_writer) {
        return;
    }
    QVX_INFO("Close file: {}", m_dir);
    arrow::Status st = m_writer->Close();
    if (!st.ok()) {
        QVX_ERROR("Close failed: {}", st.ToString());
    }
    m_writer.reset();
}

bool ParquetWriter::_open() {
    // Every part of the name comes from this one reading of the clock.
    const Datetime now = Datetime::now();
    std::string path = fmt::format("{}/ticks_{}.parquet", m_dir, now.ymd());
    int fd = createExclusive(path);
    if (fd < 0 && errno == EEXIST) {
        const std::string stem =
            fmt::format("{}/ticks_{}_{:02d}{:02d}{:02d}{:03d}", m_dir, now.ymd(), now.hour(),
                        now.minute(), now.second(), now.millisecond());
        path = stem + ".parquet";
        fd = createExclusive(path);
        // Two openings within one millisecond: the later ones count on.
        for (int n = 1; fd < 0 && errno == EEXIST && n <= kMaxExtraSuffix; ++n) {
            path = fmt::format("{}_{}.parquet", stem, n);
            fd = createExclusive(path);
        }
    }
    if (fd < 0) {
        const int err = errno;
        arrow::Status st = arrow::Status::IOError("Failed to open local file '", path,
                                                  "'. Detail: [errno ", err, "] ",
                                                  std::strerror(err));
        QVX_ERROR("Failed to open file: {} with error: {}", path, st.ToString());
        return false;
    }

    // The stream takes the descriptor over; it is not closed here on failure,
    // so that it can never be closed twice.
    arrow::Result<std::shared_ptr<arrow::io::FileOutputStream>> sink =
        arrow::io::FileOutputStream::Open(fd);
    if (!sink.ok()) {
        QVX_ERROR("Failed to open file: {} with error: {}", path, sink.status().ToString());
        return false;
    }

    parquet::WriterProperties::Builder builder;
    builder.compression(parquet::Compression::ZSTD)->compression_level(3);
    std::shared_ptr<parquet::WriterProperties> properties = builder.build();

    arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> writer =
        parquet::arrow::FileWriter::Open(*m_schema, arrow::default_memory_pool(), *sink,
                                         properties, parquet::default_arrow_writer_properties());
    if (!writer.ok()) {
        QVX_ERROR("Failed to create parquet file writer: {}", writer.status().ToString());
        return false;
    }
    m_writer = std::move(*writer);
    return true;
}

std::shared_ptr<arrow::Table> ParquetWriter::transToTable(
    const std::vector<QuoteSnapshot>& records) {
    QVX_INFO("Start save {} ticks to parquet...", records.size());

    arrow::MemoryPool* pool = arrow::default_memory_pool();
    arrow::StringBuilder market_builder(pool);
    arrow::StringBuilder code_builder(pool);
    arrow::TimestampBuilder date_builder(arrow::timestamp(arrow::TimeUnit::SECOND), pool);
    arrow::UInt32Builder preclose_builder(pool);
    arrow::UInt32Builder open_builder(pool);
    arrow::UInt32Builder high_builder(pool);
    arrow::UInt32Builder low_builder(pool);
    arrow::UInt32Builder close_builder(pool);
    arrow::UInt64Builder amount_builder(pool);
    arrow::UInt64Builder volume_builder(pool);
    auto bid_value_builder = std::make_shared<arrow::UInt32Builder>(pool);
    arrow::ListBuilder bid_builder(pool, bid_value_builder);
    auto bidvol_value_builder = std::make_shared<arrow::UInt32Builder>(pool);
    arrow::ListBuilder bidvol_builder(pool, bidvol_value_builder);
    auto ask_value_builder = std::make_shared<arrow::UInt32Builder>(pool);
    arrow::ListBuilder ask_builder(pool, ask_value_builder);
    auto askvol_value_builder = std::make_shared<arrow::UInt32Builder>(pool);
    arrow::ListBuilder askvol_builder(pool, askvol_value_builder);

    const int64_t total = static_cast<int64_t>(records.size());
    QVX_ASSERT(market_builder.Reserve(total).ok());
    QVX_ASSERT(code_builder.Reserve(total).ok());
    QVX_ASSERT(date_builder.Reserve(total).ok());
    QVX_ASSERT(preclose_builder.Reserve(total).ok());
    QVX_ASSERT(open_builder.Reserve(total).ok());
    QVX_ASSERT(high_builder.Reserve(total).ok());
    QVX_ASSERT(low_builder.Reserve(total).ok());
    QVX_ASSERT(close_builder.Reserve(total).ok());
    QVX_ASSERT(amount_builder.Reserve(total).ok());
    QVX_ASSERT(volume_builder.Reserve(total).ok());

    // The tested steps are written as the failure messages quote them; a
    // value that does not fit its column takes the null branch instead.
    UnfitValues unfit;
    for (const QuoteSnapshot& record : records) {
        QVX_ASSERT(market_builder.Append(record.market).ok());
        QVX_ASSERT(code_builder.Append(record.code).ok());
        QVX_ASSERT(date_builder.Append(record.datetime.timestamp() / 1000000).ok());

        if (fitsThousandths32(record.yesterday_close)) {
            QVX_ASSERT(preclose_builder
                           .Append(static_cast<uint32_t>(roundEx(record.yesterday_close, 3) *
                                                         1000.0))
                           .ok());
        } else {
            unfit.add(record, "preclose", record.yesterday_close);
            QVX_ASSERT(preclose_builder.AppendNull().ok());
        }
        if (fitsThousandths32(record.open)) {
            QVX_ASSERT(open_builder.Append(static_cast<uint32_t>(roundEx(record.open, 3) *
                                                                 1000.0)).ok());
        } else {
            unfit.add(record, "open", record.open);
            QVX_ASSERT(open_builder.AppendNull().ok());
        }
        if (fitsThousandths32(record.high)) {
            QVX_ASSERT(high_builder.Append(static_cast<uint32_t>(roundEx(record.high, 3) *
                                                                 1000.0)).ok());
        } else {
            unfit.add(record, "high", record.high);
            QVX_ASSERT(high_builder.AppendNull().ok());
        }
        if (fitsThousandths32(record.low)) {
            QVX_ASSERT(low_builder.Append(static_cast<uint32_t>(roundEx(record.low, 3) *
                                                                1000.0)).ok());
        } else {
            unfit.add(record, "low", record.low);
            QVX_ASSERT(low_builder.AppendNull().ok());
        }
        if (fitsThousandths32(record.close)) {
            QVX_ASSERT(close_builder.Append(static_cast<uint32_t>(roundEx(record.close, 3) *
                                                                  1000.0)).ok());
        } else {
            unfit.add(record, "close", record.close);
            QVX_ASSERT(close_builder.AppendNull().ok());
        }
        if (fitsThousandths64(record.amount)) {
            QVX_ASSERT(amount_builder.Append(static_cast<uint64_t>(roundEx(record.amount, 3) *
                                                                   1000.0)).ok());
        } else {
            unfit.add(record, "amount", record.amount);
            QVX_ASSERT(amount_builder.AppendNull().ok());
        }
        if (fitsThousandths64(record.volume)) {
            QVX_ASSERT(volume_builder.Append(static_cast<uint64_t>(roundEx(record.volume, 3) *
                                                                   1000.0)).ok());
        } else {
            unfit.add(record, "volume", record.volume);
            QVX_ASSERT(volume_builder.AppendNull().ok());
        }

        // An empty vector is a null list, never an empty one; each of the
        // four vectors is judged by itself.
        if (record.bid.empty()) {
            QVX_ASSERT(bid_builder.AppendNull().ok());
        } else {
            QVX_ASSERT(bid_builder.Append().ok());
            for (size_t i = 0; i < record.bid.size(); ++i) {
                if (!fitsThousandths32(record.bid[i])) {
                    unfit.add(record, "bid", record.bid[i]);
                    QVX_ASSERT(bid_value_builder->AppendNull().ok());
                    continue;
                }
                QVX_ASSERT((bid_value_builder
                                ->Append(static_cast<uint32_t>(roundEx(record.bid[i], 3) *
                                                               1000.0))
                                .ok()));
            }
        }
        if (record.bid_amount.empty()) {
            QVX_ASSERT(bidvol_builder.AppendNull().ok());
        } else {
            QVX_ASSERT(bidvol_builder.Append().ok());
            for (size_t i = 0; i < record.bid_amount.size(); ++i) {
                if (!fitsWhole32(record.bid_amount[i])) {
                    unfit.add(record, "bidVol", record.bid_amount[i]);
                    QVX_ASSERT(bidvol_value_builder->AppendNull().ok());
                    continue;
                }
                QVX_ASSERT((bidvol_value_builder->Append(static_cast<uint32_t>(record.bid_amount[i])).ok()));
            }
        }
        if (record.ask.empty()) {
            QVX_ASSERT(ask_builder.AppendNull().ok());
        } else {
            QVX_ASSERT(ask_builder.Append().ok());
            for (size_t i = 0; i < record.ask.size(); ++i) {
                if (!fitsThousandths32(record.ask[i])) {
                    unfit.add(record, "ask", record.ask[i]);
                    QVX_ASSERT(ask_value_builder->AppendNull().ok());
                    continue;
                }
                QVX_ASSERT((ask_value_builder
                                ->Append(static_cast<uint32_t>(roundEx(record.ask[i], 3) *
                                                               1000.0))
                                .ok()));
            }
        }
        if (record.ask_amount.empty()) {
            QVX_ASSERT(askvol_builder.AppendNull().ok());
        } else {
            QVX_ASSERT(askvol_builder.Append().ok());
            for (size_t i = 0; i < record.ask_amount.size(); ++i) {
                if (!fitsWhole32(record.ask_amount[i])) {
                    unfit.add(record, "askVol", record.ask_amount[i]);
                    QVX_ASSERT(askvol_value_builder->AppendNull().ok());
                    continue;
                }
                QVX_ASSERT((askvol_value_builder->Append(static_cast<uint32_t>(record.ask_amount[i])).ok()));
            }
        }
    }

    if (unfit.count > 0) {
        QVX_WARN(
            "{} prices, amounts or volumes of {} ticks are NaN, negative or too large for their "
            "column and were written as null (first: {} of {}{} = {})",
            unfit.count, records.size(), unfit.column, unfit.record->market, unfit.record->code,
            unfit.value);
    }

    std::vector<std::shared_ptr<arrow::Array>> arrays(14);
    QVX_ASSERT(market_builder.Finish(&arrays[0]).ok());
    QVX_ASSERT(code_builder.Finish(&arrays[1]).ok());
    QVX_ASSERT(date_builder.Finish(&arrays[2]).ok());
    QVX_ASSERT(preclose_builder.Finish(&arrays[3]).ok());
    QVX_ASSERT(open_builder.Finish(&arrays[4]).ok());
    QVX_ASSERT(high_builder.Finish(&arrays[5]).ok());
    QVX_ASSERT(low_builder.Finish(&arrays[6]).ok());
    QVX_ASSERT(close_builder.Finish(&arrays[7]).ok());
    QVX_ASSERT(amount_builder.Finish(&arrays[8]).ok());
    QVX_ASSERT(volume_builder.Finish(&arrays[9]).ok());
    QVX_ASSERT(bid_builder.Finish(&arrays[10]).ok());
    QVX_ASSERT(bidvol_builder.Finish(&arrays[11]).ok());
    QVX_ASSERT(ask_builder.Finish(&arrays[12]).ok());
    QVX_ASSERT(askvol_builder.Finish(&arrays[13]).ok());
    return arrow::Table::Make(m_schema, arrays);
}

}  // namespace qvx
