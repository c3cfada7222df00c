// The Parquet tick writer: the table of a batch of quote snapshots, the
// choice and exclusive creation of the file name, and the file writer's life.
//
// With more than one thread the columns of a row group are written by the
// writer's own threads below rather than by Arrow's parallel writer
// (ArrowWriterProperties::set_use_threads with NewBufferedRowGroup and
// WriteRecordBatch), which lacks two things:
// - a buffered row group compresses and writes its columns when it closes,
//   one column after the other on the calling thread. A batch of 10,000
//   ticks fills no page of the default 1 MiB before that, so every ZSTD
//   compression and every dictionary page waits for the close, and Arrow's
//   pool runs only the dictionary and level encoding;
// - a buffered row group reaches the file only when the next one starts or
//   the file closes, so a batch would be written, and its failure reported,
//   by the write of the next batch.
// Measured with bench/colwriter (1M ticks in batches of 10,000, 8 cores, load
// average 14 to 16, paired rounds, best of 5, two runs each): Arrow's parallel
// writer on 8 threads 1.56 and 1.89 s, slower than Arrow's writer on one
// thread (1.48 and 1.56 s) and 1.22-1.32x pyarrow's one-thread writer; the
// writer's own threads 1.27 and 1.47 s, 0.93-1.11x pyarrow. On one thread
// Arrow's own writer is used as it is.
#include "ParquetWriter.h"

#include "quanvex/Datetime.h"
#include "quanvex/Log.h"
#include "quanvex/utilities/Misc.h"

#include <arrow/io/file.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_writer.h>
#include <parquet/exception.h>
#include <parquet/schema.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

namespace qvx {

// The file's stream, which lets the columns of a row group close at once.
// Closing a buffered column encodes and compresses its last page and its
// dictionary, then asks the stream where it stands (Tell) and writes the
// column's chunk there. Here that ask waits until the columns before it have
// written theirs, so the chunks land in column order, as a one-by-one close
// lays them out, while the encoding runs on as many cores as there are. The
// columns' threads take the columns in column order, so every column that a
// column waits for has started before it and goes on while it waits: the
// first column not yet written never waits. Outside a task nothing waits.
// The file is byte for byte the one Arrow's own writer makes one column after
// the other (test_colwriter.py compares the two).
class ColumnTurnSink : public arrow::io::OutputStream {
public:
    ColumnTurnSink(std::shared_ptr<arrow::io::OutputStream> file, int columns)
        : m_file(std::move(file)), m_turnCame(columns + 1) {}

    // Runs close(column) as the task of that column; its turn passes on when
    // close returns or throws. A column that fails before it asked for its
    // turn still waits for it, so that the columns before it get theirs and
    // none after it writes before them.
    template <typename Close>
    void closeInTurn(int column, Close&& close) {
        t_turn = {this, column};
        struct PassOn {
            ColumnTurnSink* sink;
            int column;
            ~PassOn() {
                t_turn = {};
                {
                    std::unique_lock<std::mutex> lock(sink->m_mutex);
                    sink->m_turnCame[column].wait(lock, [&] { return sink->m_turn == column; });
                    sink->m_turn = column + 1;
                }
                sink->m_turnCame[column + 1].notify_one();
            }
        } passOn{this, column};
        close();
    }

    // Before the columns of a row group start.
    void firstTurn() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_turn = 0;
    }

    arrow::Result<int64_t> Tell() const override {
        if (t_turn.sink == this) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_turnCame[t_turn.column].wait(lock, [&] { return m_turn == t_turn.column; });
        }
        return m_file->Tell();
    }
    arrow::Status Write(const void* data, int64_t nbytes) override {
        return m_file->Write(data, nbytes);
    }
    arrow::Status Write(const std::shared_ptr<arrow::Buffer>& data) override {
        return m_file->Write(data);
    }
    arrow::Status Flush() override { return m_file->Flush(); }
    arrow::Status Close() override { return m_file->Close(); }
    bool closed() const override { return m_file->closed(); }

private:
    struct Turn {
        const ColumnTurnSink* sink = nullptr;
        int column = -1;
    };
    static thread_local Turn t_turn;

    std::shared_ptr<arrow::io::OutputStream> m_file;
    mutable std::mutex m_mutex;
    // One for each column, so that a turn wakes only the column whose it is.
    mutable std::vector<std::condition_variable> m_turnCame;
    int m_turn = 0;
};

thread_local ColumnTurnSink::Turn ColumnTurnSink::t_turn;

// The writer's threads for the columns of a batch: run(n, task) runs
// task(0) … task(n - 1), taken up in that order by the first free thread,
// and returns when all have returned. The tasks do not throw.
class ColumnThreads {
public:
    // Throws std::system_error when a thread cannot be started, after the
    // ones started have ended.
    explicit ColumnThreads(int threads) {
        try {
            for (int i = 0; i < threads; ++i) {
                m_threads.emplace_back([this] { work(); });
            }
        } catch (...) {
            stop();
            throw;
        }
    }

    ~ColumnThreads() { stop(); }

    void run(int n, const std::function<void(int)>& task) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = &task;
        m_next = 0;
        m_count = n;
        m_left = n;
        m_taskCame.notify_all();
        m_allDone.wait(lock, [&] { return m_left == 0; });
        m_task = nullptr;
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_taskCame.notify_all();
        for (std::thread& t : m_threads) t.join();
    }

    void work() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_taskCame.wait(lock, [&] { return m_stop || m_next < m_count; });
            if (m_stop) return;
            const int i = m_next++;
            const std::function<void(int)>& task = *m_task;
            lock.unlock();
            task(i);
            lock.lock();
            if (--m_left == 0) m_allDone.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_taskCame;
    std::condition_variable m_allDone;
    const std::function<void(int)>* m_task = nullptr;
    int m_next = 0;
    int m_count = 0;
    int m_left = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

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
// Where the values fit in the room reserved ahead, the appends cannot fail
// and are not tested; otherwise each is.
template <bool Prices>
void appendLadderValues(const StepCheck& check, Ladder& ladder, const LadderColumn& column,
                        const QuoteSnapshot& record, const std::vector<double>& values,
                        UnfitValues& unfit) {
    arrow::UInt32Builder& builder = *ladder.values;
    if (builder.length() + static_cast<int64_t>(values.size()) <= builder.capacity()) {
        for (double v : values) {
            if (!(Prices ? fitsThousandths32(v) : fitsWhole32(v))) {
                unfit.add(record, column.name, v);
                builder.UnsafeAppendNull();
                continue;
            }
            builder.UnsafeAppend(Prices ? static_cast<uint32_t>(roundEx(v, 3) * 1000.0)
                                        : static_cast<uint32_t>(v));
        }
        return;
    }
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

// What the column writer takes for one column of a row group: the leaf
// values and their definition and repetition levels.
struct ColumnLevels {
    std::shared_ptr<arrow::Array> leaf;
    std::vector<int16_t> def;
    std::vector<int16_t> rep;  // empty for a flat column
};

// A flat column is optional (level 1 present, 0 null). A ladder is an
// optional list of optional values: level 0 is a null list, 1 an empty one,
// 2 a null value and 3 a value; repetition 0 starts a row and 1 goes on in it.
ColumnLevels levelsOf(const std::shared_ptr<arrow::Array>& column) {
    ColumnLevels out;
    const int64_t rows = column->length();
    if (column->type_id() != arrow::Type::LIST) {
        out.leaf = column;
        out.def.resize(rows);
        for (int64_t i = 0; i < rows; ++i) {
            out.def[i] = column->IsValid(i) ? 1 : 0;
        }
        return out;
    }
    const auto& list = static_cast<const arrow::ListArray&>(*column);
    const int32_t first = list.value_offset(0);
    out.leaf = list.values()->Slice(first, list.value_offset(rows) - first);
    const arrow::Array& values = *out.leaf;
    out.def.reserve(rows + values.length());
    out.rep.reserve(rows + values.length());
    for (int64_t i = 0; i < rows; ++i) {
        const int32_t begin = list.value_offset(i) - first;
        const int32_t end = list.value_offset(i + 1) - first;
        if (list.IsNull(i) || begin == end) {
            out.def.push_back(list.IsNull(i) ? 0 : 1);
            out.rep.push_back(0);
            continue;
        }
        for (int32_t j = begin; j < end; ++j) {
            out.def.push_back(values.IsValid(j) ? 3 : 2);
            out.rep.push_back(j == begin ? 0 : 1);
        }
    }
    return out;
}

// One column of a batch converted on its own: its array, the values that
// became null, and the first of its tested steps that failed with the record
// at which it failed (-1 for the column's reservation, the number of records
// for its finishing).
struct ConvertedColumn {
    std::shared_ptr<arrow::Array> array;
    UnfitValues unfit;
    std::exception_ptr failed;
    int64_t failedAt = 0;
};

// Column c of the batch, as the conversion of the whole batch makes it.
void convertColumn(int c, const StepCheck& check, const std::vector<QuoteSnapshot>& records,
                   ConvertedColumn& out) {
    const int64_t total = static_cast<int64_t>(records.size());
    int64_t at = -1;
    try {
        auto finish = [&](arrow::ArrayBuilder& builder) {
            at = total;
            check(builder.Finish(&out.array), "builder.Finish(&arrays[col++]).ok()", __LINE__);
        };
        if (c < 2) {
            arrow::StringBuilder builder(arrow::default_memory_pool());
            std::string QuoteSnapshot::*field =
                c == 0 ? &QuoteSnapshot::market : &QuoteSnapshot::code;
            if (c == 0) {
                check(builder.Reserve(total), "market_builder.Reserve(total).ok()", __LINE__);
            } else {
                check(builder.Reserve(total), "code_builder.Reserve(total).ok()", __LINE__);
            }
            int64_t bytes = 0;
            for (const QuoteSnapshot& record : records) {
                bytes += static_cast<int64_t>((record.*field).size());
            }
            (void)builder.ReserveData(bytes);
            for (at = 0; at < total; ++at) {
                const std::string& text = records[at].*field;
                if (c == 0) {
                    check(builder.Append(text), "market_builder.Append(record.market).ok()",
                          __LINE__);
                } else {
                    check(builder.Append(text), "code_builder.Append(record.code).ok()", __LINE__);
                }
            }
            finish(builder);
        } else if (c == 2) {
            arrow::TimestampBuilder builder(arrow::timestamp(arrow::TimeUnit::SECOND),
                                            arrow::default_memory_pool());
            check(builder.Reserve(total), "date_builder.Reserve(total).ok()", __LINE__);
            for (const QuoteSnapshot& record : records) {
                builder.UnsafeAppend(record.datetime.timestamp() / 1000000);
            }
            finish(builder);
        } else if (c < 3 + static_cast<int>(std::size(kPriceColumns))) {
            const ScaledColumn<uint32_t>& column = kPriceColumns[c - 3];
            arrow::UInt32Builder builder;
            check(builder.Reserve(total), column.reserveStep, column.line);
            for (const QuoteSnapshot& record : records) {
                appendScaled(builder, column, record, out.unfit);
            }
            finish(builder);
        } else if (c < 3 + static_cast<int>(std::size(kPriceColumns) + std::size(kAmountColumns))) {
            const ScaledColumn<uint64_t>& column = kAmountColumns[c - 3 - std::size(kPriceColumns)];
            arrow::UInt64Builder builder;
            check(builder.Reserve(total), column.reserveStep, column.line);
            for (const QuoteSnapshot& record : records) {
                appendScaled(builder, column, record, out.unfit);
            }
            finish(builder);
        } else {
            const LadderColumn& column =
                kLadderColumns[c - 3 - std::size(kPriceColumns) - std::size(kAmountColumns)];
            Ladder ladder;
            int64_t values = 0;
            for (const QuoteSnapshot& record : records) {
                values += static_cast<int64_t>((record.*column.field).size());
            }
            (void)ladder.list.Reserve(total);
            (void)ladder.values->Reserve(values);
            for (at = 0; at < total; ++at) {
                appendLadder(check, ladder, column, records[at], out.unfit);
            }
            finish(ladder.list);
        }
    } catch (...) {
        out.failed = std::current_exception();
        out.failedAt = at;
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
    parquet::WriterProperties::Builder builder;
    builder.compression(parquet::Compression::ZSTD)->compression_level(3);
    m_properties = builder.build();
    // The column writers of a row group take many short-lived buffers on the
    // writer's threads. The system allocator reuses them in place; Arrow's
    // default pool gives them back to the kernel between row groups and takes
    // them again as freshly zeroed pages, which cost about a third more time.
    builder.memory_pool(arrow::system_memory_pool());
    m_columnProperties = builder.build();
    m_arrowProperties = parquet::default_arrow_writer_properties();
    // Seconds are stored as milliseconds, Parquet having no seconds unit.
    std::shared_ptr<parquet::SchemaDescriptor> descriptor;
    QVX_ASSERT(parquet::arrow::ToParquetSchema(m_schema.get(), *m_properties, *m_arrowProperties,
                                               &descriptor)
                   .ok());
    m_fileSchema = std::static_pointer_cast<parquet::schema::GroupNode>(descriptor->schema_root());
}

ParquetWriter::~ParquetWriter() { _close(); }

bool ParquetWriter::write(const std::vector<QuoteSnapshot>& records) {
    if (!m_writer && !m_file) {
        _chooseThreads();
    }
    // Converted first: a batch that throws leaves the file and the state as
    // they were.
    std::shared_ptr<arrow::Table> table = transToTable(records);
    if (!m_writer && !m_file && !_open()) {
        return false;
    }
    const int64_t rows = table->num_rows();
    arrow::Status st = arrow::Status::OK();
    if (m_writer) {
        st = m_writer->WriteTable(*table, kRowGroupRows);
    } else {
        for (int64_t offset = 0; st.ok() && (offset < rows || offset == 0);
             offset += kRowGroupRows) {
            st = _writeRowGroup(*table, offset, std::min(kRowGroupRows, rows - offset));
        }
    }
    if (!st.ok()) {
        QVX_ERROR("Failed to write table to parquet: {}", st.ToString());
        // The next write starts a new file instead of continuing this one.
        m_writer.reset();
        m_file.reset();
        return false;
    }
    return true;
}

namespace {

// Encodes one column of a row group and closes it, which writes its chunk.
arrow::Status writeColumn(parquet::ColumnWriter* column,
                          const std::shared_ptr<arrow::Array>& values,
                          parquet::ArrowWriterProperties* properties) {
    const ColumnLevels levels = levelsOf(values);
    parquet::ArrowWriteContext context(arrow::system_memory_pool(), properties);
    BEGIN_PARQUET_CATCH_EXCEPTIONS
    ARROW_RETURN_NOT_OK(
        column->WriteArrow(levels.def.data(), levels.rep.empty() ? nullptr : levels.rep.data(),
                           static_cast<int64_t>(levels.def.size()), *levels.leaf, &context, true));
    column->Close();
    END_PARQUET_CATCH_EXCEPTIONS
    return arrow::Status::OK();
}

}  // namespace

// On the columns' threads. Each column is a task of its own: it encodes the
// column into pages held in memory and closes it, which writes its chunk to
// the file in its turn. The group's own close then only finishes its
// metadata. An empty group is written column after column straight to the
// file, as Arrow's own writer writes it: its columns then record no data page.
arrow::Status ParquetWriter::_writeRowGroup(const arrow::Table& table, int64_t offset,
                                            int64_t rows) {
    auto slice = [&](int i) { return table.column(i)->chunk(0)->Slice(offset, rows); };
    parquet::RowGroupWriter* group = nullptr;
    if (rows == 0) {
        PARQUET_CATCH_NOT_OK(group = m_file->AppendRowGroup());
        for (int i = 0; i < table.num_columns(); ++i) {
            parquet::ColumnWriter* column = nullptr;
            PARQUET_CATCH_NOT_OK(column = group->NextColumn());
            ARROW_RETURN_NOT_OK(writeColumn(column, slice(i), m_arrowProperties.get()));
        }
    } else {
        PARQUET_CATCH_NOT_OK(group = m_file->AppendBufferedRowGroup());
        m_sink->firstTurn();
        // Other exceptions than Parquet's (memory running out) reach the
        // caller, as they do from a write on the calling thread.
        std::vector<std::exception_ptr> thrown(table.num_columns());
        std::vector<arrow::Status> written(table.num_columns());
        m_columnThreads->run(table.num_columns(), [&](int i) {
            m_sink->closeInTurn(i, [&] {
                try {
                    written[i] = writeColumn(group->column(i), slice(i), m_arrowProperties.get());
                } catch (...) {
                    thrown[i] = std::current_exception();
                }
            });
        });
        for (const std::exception_ptr& e : thrown) {
            if (e) std::rethrow_exception(e);
        }
        for (const arrow::Status& st : written) {
            ARROW_RETURN_NOT_OK(st);
        }
    }
    PARQUET_CATCH_NOT_OK(group->Close());
    return arrow::Status::OK();
}

// A thread for every column while Arrow's CPU work may take more than one
// thread (fewer would make the later columns wait for threads that wait their
// turn), none while it may take one. Where the threads cannot be started,
// the batches are written on the calling thread.
void ParquetWriter::_chooseThreads() {
    if (arrow::GetCpuThreadPoolCapacity() <= 1) {
        m_columnThreads.reset();
    } else if (!m_columnThreads) {
        try {
            m_columnThreads = std::make_unique<ColumnThreads>(m_schema->num_fields());
        } catch (const std::system_error& e) {
            QVX_WARN(
                "Failed to start the writer's column threads, writing on the calling "
                "thread: {}",
                e.what());
        }
    }
}

void ParquetWriter::close() { _close(); }

void ParquetWriter::_close() {
    if (!m_writer && !m_file) {
        return;
    }
    QVX_INFO("Close file: {}", m_dir);
    arrow::Status st = [this]() -> arrow::Status {
        if (m_writer) return m_writer->Close();
        PARQUET_CATCH_AND_RETURN((m_file->Close(), arrow::Status::OK()));
    }();
    if (!st.ok()) {
        QVX_ERROR("Close failed: {}", st.ToString());
    }
    m_writer.reset();
    m_file.reset();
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

    // Opening writes the file's leading magic bytes. Without the columns'
    // threads, Arrow's own writer writes each batch on the calling thread.
    if (!m_columnThreads) {
        arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> writer =
            parquet::arrow::FileWriter::Open(*m_schema, arrow::default_memory_pool(), *sink,
                                             m_properties, m_arrowProperties);
        if (!writer.ok()) {
            QVX_ERROR("Failed to create parquet file writer: {}", writer.status().ToString());
            return false;
        }
        m_writer = std::move(*writer);
        return true;
    }
    arrow::Status st = [&]() -> arrow::Status {
        PARQUET_CATCH_AND_RETURN(
            (m_sink = std::make_shared<ColumnTurnSink>(*sink, m_schema->num_fields()),
             m_file = parquet::ParquetFileWriter::Open(m_sink, m_fileSchema, m_columnProperties),
             arrow::Status::OK()));
    }();
    if (!st.ok()) {
        QVX_ERROR("Failed to create parquet file writer: {}", st.ToString());
        return false;
    }
    return true;
}

namespace {

// The batch converted one record after the other on the calling thread.
std::shared_ptr<arrow::Table> convertOneByOne(const StepCheck& check,
                                              const std::shared_ptr<arrow::Schema>& schema,
                                              const std::vector<QuoteSnapshot>& records,
                                              UnfitValues& unfit) {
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

    // Column order: market, code, datetime, the prices, amount and volume,
    // then the ladders.
    std::vector<std::shared_ptr<arrow::Array>> arrays(schema->num_fields());
    size_t col = 0;
    auto finish = [&](arrow::ArrayBuilder& builder) {
        check(builder.Finish(&arrays[col++]), "builder.Finish(&arrays[col++]).ok()", __LINE__);
    };
    finish(market_builder);
    finish(code_builder);
    finish(date_builder);
    for (auto& b : price_builders) finish(b);
    for (auto& b : amount_builders) finish(b);
    for (auto& l : ladders) finish(l.list);
    return arrow::Table::Make(schema, arrays);
}

// Every column converted on a thread of its own. What the caller sees is what
// the conversion one record after the other gives: the failed step that comes
// first there (the reservations of the ten flat columns, then record by
// record, column by column), and the count and the first of the values that
// became null.
std::shared_ptr<arrow::Table> convertOnThreads(ColumnThreads& threads, const StepCheck& check,
                                               const std::shared_ptr<arrow::Schema>& schema,
                                               const std::vector<QuoteSnapshot>& records,
                                               UnfitValues& unfit) {
    const int columns = schema->num_fields();
    std::vector<ConvertedColumn> converted(columns);
    threads.run(columns, [&](int c) { convertColumn(c, check, records, converted[c]); });
    const ConvertedColumn* failed = nullptr;
    for (const ConvertedColumn& column : converted) {
        if (column.failed && (!failed || column.failedAt < failed->failedAt)) {
            failed = &column;
        }
        if (column.unfit.count > 0) {
            if (unfit.count == 0 || column.unfit.record < unfit.record) {
                unfit.record = column.unfit.record;
                unfit.column = column.unfit.column;
                unfit.value = column.unfit.value;
            }
            unfit.count += column.unfit.count;
        }
    }
    if (failed) {
        std::rethrow_exception(failed->failed);
    }
    std::vector<std::shared_ptr<arrow::Array>> arrays(columns);
    for (int c = 0; c < columns; ++c) {
        arrays[c] = std::move(converted[c].array);
    }
    return arrow::Table::Make(schema, arrays);
}

}  // namespace

std::shared_ptr<arrow::Table> ParquetWriter::transToTable(
    const std::vector<QuoteSnapshot>& records) {
    QVX_INFO("Start save {} ticks to parquet...", records.size());

    const StepCheck check{QVX_FUNCTION};
    UnfitValues unfit;
    std::shared_ptr<arrow::Table> table =
        m_columnThreads && !records.empty()
            ? convertOnThreads(*m_columnThreads, check, m_schema, records, unfit)
            : convertOneByOne(check, m_schema, records, unfit);
    if (unfit.count > 0) {
        QVX_WARN(
            "{} prices, amounts or volumes of {} ticks are NaN, negative or too large for their "
            "column and were written as null (first: {} of {}{} = {})",
            unfit.count, records.size(), unfit.column, unfit.record->market, unfit.record->code,
            unfit.value);
    }
    return table;
}

}  // namespace qvx
