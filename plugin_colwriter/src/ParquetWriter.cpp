// The Parquet tick writer: the table of a batch of quote snapshots, the
// choice and exclusive creation of the file name, and the file writer's life.
#include "ParquetWriter.h"

#include "quanvex/Datetime.h"
#include "quanvex/Log.h"
#include "quanvex/utilities/Misc.h"

#include <arrow/io/file.h>
#include <parquet/properties.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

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

// The tested steps of the conversion. A failed one throws the host's
// assertion, quoting the step as the column's code reads it and naming the
// converting function and the line of the step:
// "QVX_ASSERT(<step>) [qvx::ParquetWriter::transToTable] (<file>:<line>)".
struct StepCheck {
    const char* function;

    void operator()(const arrow::Status& status, const char* step, int line) const {
        if (!status.ok()) fail(step, line);
    }

    // Out of the conversion's loop, so that the check above inlines.
    [[noreturn]] __attribute__((noinline, cold)) void fail(const char* step, int line) const {
        throw qvx::exception(fmt::format("{} [{}] ({}:{})", fmt::format("QVX_ASSERT({})", step),
                                         function, __FILE__, line));
    }
};

// A price, amount or volume column: the record's field, stored as Int in
// thousandths, and the text of its tested step (its reservation; the appends
// that follow fit in it and cannot fail).
template <typename Int>
struct ScaledColumn {
    const char* name;
    double QuoteSnapshot::*field;
    const char* reserveStep;
    int line;
};

const ScaledColumn<uint32_t> kPriceColumns[] = {
    {"preclose", &QuoteSnapshot::yesterday_close, "preclose_builder.Reserve(total).ok()", __LINE__},
    {"open", &QuoteSnapshot::open, "open_builder.Reserve(total).ok()", __LINE__},
    {"high", &QuoteSnapshot::high, "high_builder.Reserve(total).ok()", __LINE__},
    {"low", &QuoteSnapshot::low, "low_builder.Reserve(total).ok()", __LINE__},
    {"close", &QuoteSnapshot::close, "close_builder.Reserve(total).ok()", __LINE__},
};

const ScaledColumn<uint64_t> kAmountColumns[] = {
    {"amount", &QuoteSnapshot::amount, "amount_builder.Reserve(total).ok()", __LINE__},
    {"volume", &QuoteSnapshot::volume, "volume_builder.Reserve(total).ok()", __LINE__},
};

inline bool fits(uint32_t, double v) { return fitsThousandths32(v); }
inline bool fits(uint64_t, double v) { return fitsThousandths64(v); }

// In thousandths: roundEx to three decimals, times 1000, truncated. The
// builder holds room for every record (its tested Reserve), so appending
// cannot fail.
template <typename Int, typename Builder>
void appendScaled(Builder& builder, const ScaledColumn<Int>& column, const QuoteSnapshot& record,
                  UnfitValues& unfit) {
    const double v = record.*column.field;
    if (fits(Int{}, v)) {
        builder.UnsafeAppend(static_cast<Int>(roundEx(v, 3) * 1000.0));
    } else {
        unfit.add(record, column.name, v);
        builder.UnsafeAppendNull();
    }
}

// A bid or ask ladder column: the record's vector, prices in thousandths or
// quantities unscaled, and the text of its three tested steps.
struct LadderColumn {
    const char* name;
    std::vector<double> QuoteSnapshot::*field;
    bool prices;
    const char* nullStep;
    const char* entryStep;
    const char* valueStep;
    int line;
};

const LadderColumn kLadderColumns[] = {
    {"bid", &QuoteSnapshot::bid, true, "bid_builder.AppendNull().ok()", "bid_builder.Append().ok()",
     "(bid_value_builder ->Append(static_cast<uint32_t>(roundEx(record.bid[i], 3) * 1000.0)) "
     ".ok())",
     __LINE__},
    {"bidVol", &QuoteSnapshot::bid_amount, false, "bidvol_builder.AppendNull().ok()",
     "bidvol_builder.Append().ok()",
     "(bidvol_value_builder->Append(static_cast<uint32_t>(record.bid_amount[i])).ok())", __LINE__},
    {"ask", &QuoteSnapshot::ask, true, "ask_builder.AppendNull().ok()", "ask_builder.Append().ok()",
     "(ask_value_builder ->Append(static_cast<uint32_t>(roundEx(record.ask[i], 3) * 1000.0)) "
     ".ok())",
     __LINE__},
    {"askVol", &QuoteSnapshot::ask_amount, false, "askvol_builder.AppendNull().ok()",
     "askvol_builder.Append().ok()",
     "(askvol_value_builder->Append(static_cast<uint32_t>(record.ask_amount[i])).ok())", __LINE__},
};

// A list builder over a uint32 value builder of its own.
struct Ladder {
    std::shared_ptr<arrow::UInt32Builder> values = std::make_shared<arrow::UInt32Builder>();
    arrow::ListBuilder list{arrow::default_memory_pool(), values};
};

// Prices in thousandths, quantities unscaled; null when it does not fit.
template <bool Prices>
void appendLadderValues(const StepCheck& check, Ladder& ladder, const LadderColumn& column,
                        const QuoteSnapshot& record, const std::vector<double>& values,
                        UnfitValues& unfit) {
    for (double v : values) {
        if (!(Prices ? fitsThousandths32(v) : fitsWhole32(v))) {
            unfit.add(record, column.name, v);
            check(ladder.values->AppendNull(), column.valueStep, column.line);
            continue;
        }
        const uint32_t stored =
            Prices ? static_cast<uint32_t>(roundEx(v, 3) * 1000.0) : static_cast<uint32_t>(v);
        check(ladder.values->Append(stored), column.valueStep, column.line);
    }
}

// An empty vector is a null list, never an empty one; each of the four
// vectors is judged by itself.
void appendLadder(const StepCheck& check, Ladder& ladder, const LadderColumn& column,
                  const QuoteSnapshot& record, UnfitValues& unfit) {
    const std::vector<double>& values = record.*column.field;
    if (values.empty()) {
        check(ladder.list.AppendNull(), column.nullStep, column.line);
        return;
    }
    check(ladder.list.Append(), column.entryStep, column.line);
    if (column.prices) {
        appendLadderValues<true>(check, ladder, column, record, values, unfit);
    } else {
        appendLadderValues<false>(check, ladder, column, record, values, unfit);
    }
}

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
        arrow::Status st =
            arrow::Status::IOError("Failed to open local file '", path, "'. Detail: [errno ", err,
                                   "] ", std::strerror(err));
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
        parquet::arrow::FileWriter::Open(*m_schema, arrow::default_memory_pool(), *sink, properties,
                                         parquet::default_arrow_writer_properties());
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

    const StepCheck check{QVX_FUNCTION};
    arrow::MemoryPool* pool = arrow::default_memory_pool();
    arrow::StringBuilder market_builder(pool);
    arrow::StringBuilder code_builder(pool);
    arrow::TimestampBuilder date_builder(arrow::timestamp(arrow::TimeUnit::SECOND), pool);
    std::array<arrow::UInt32Builder, std::size(kPriceColumns)> price_builders;
    std::array<arrow::UInt64Builder, std::size(kAmountColumns)> amount_builders;
    std::array<Ladder, std::size(kLadderColumns)> ladders;

    const int64_t total = static_cast<int64_t>(records.size());
    check(market_builder.Reserve(total), "market_builder.Reserve(total).ok()", __LINE__);
    check(code_builder.Reserve(total), "code_builder.Reserve(total).ok()", __LINE__);
    check(date_builder.Reserve(total), "date_builder.Reserve(total).ok()", __LINE__);
    for (size_t k = 0; k < price_builders.size(); ++k) {
        check(price_builders[k].Reserve(total), kPriceColumns[k].reserveStep,
              kPriceColumns[k].line);
    }
    for (size_t k = 0; k < amount_builders.size(); ++k) {
        check(amount_builders[k].Reserve(total), kAmountColumns[k].reserveStep,
              kAmountColumns[k].line);
    }

    // Room for all the texts and ladder entries ahead, so that no builder
    // grows and copies what it holds along the way. Untested: where there is
    // no room, the appends below ask again and fail with their own steps.
    int64_t marketBytes = 0, codeBytes = 0;
    std::array<int64_t, std::size(kLadderColumns)> ladderValues{};
    for (const QuoteSnapshot& record : records) {
        marketBytes += static_cast<int64_t>(record.market.size());
        codeBytes += static_cast<int64_t>(record.code.size());
        for (size_t k = 0; k < ladders.size(); ++k) {
            ladderValues[k] += static_cast<int64_t>((record.*kLadderColumns[k].field).size());
        }
    }
    (void)market_builder.ReserveData(marketBytes);
    (void)code_builder.ReserveData(codeBytes);
    for (size_t k = 0; k < ladders.size(); ++k) {
        (void)ladders[k].list.Reserve(total);
        (void)ladders[k].values->Reserve(ladderValues[k]);
    }

    UnfitValues unfit;
    for (const QuoteSnapshot& record : records) {
        check(market_builder.Append(record.market), "market_builder.Append(record.market).ok()",
              __LINE__);
        check(code_builder.Append(record.code), "code_builder.Append(record.code).ok()", __LINE__);
        date_builder.UnsafeAppend(record.datetime.timestamp() / 1000000);
        for (size_t k = 0; k < price_builders.size(); ++k) {
            appendScaled(price_builders[k], kPriceColumns[k], record, unfit);
        }
        for (size_t k = 0; k < amount_builders.size(); ++k) {
            appendScaled(amount_builders[k], kAmountColumns[k], record, unfit);
        }
        for (size_t k = 0; k < ladders.size(); ++k) {
            appendLadder(check, ladders[k], kLadderColumns[k], record, unfit);
        }
    }

    if (unfit.count > 0) {
        QVX_WARN(
            "{} prices, amounts or volumes of {} ticks are NaN, negative or too large for their "
            "column and were written as null (first: {} of {}{} = {})",
            unfit.count, records.size(), unfit.column, unfit.record->market, unfit.record->code,
            unfit.value);
    }

    // Column order: market, code, datetime, the prices, amount and volume,
    // then the ladders.
    std::vector<std::shared_ptr<arrow::Array>> arrays(m_schema->num_fields());
    size_t col = 0;
    auto finish = [&](arrow::ArrayBuilder& builder) {
        QVX_ASSERT(builder.Finish(&arrays[col++]).ok());
    };
    finish(market_builder);
    finish(code_builder);
    finish(date_builder);
    for (auto& b : price_builders) finish(b);
    for (auto& b : amount_builders) finish(b);
    for (auto& l : ladders) finish(l.list);
    return arrow::Table::Make(m_schema, arrays);
}

}  // namespace qvx
