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
// writer's own threads 1.27 and 1.47 s, 0.93-1.11x pyarrow. Since then the
// conversion takes one pass and the column threads are at most two: 0.95 to
// 1.02 s and 1.42 to 1.51 s of CPU (load average about 1, three runs), 0.75
// to 0.79x pyarrow's time and 1.13 to 1.18x its CPU time; with the file
// buffered, the integer columns handed over as stored and the conversion
// in 67 ms, 0.86 to 0.92 s and 1.30 to 1.40 s of CPU, 0.69 to 0.71x and
// 1.05 to 1.08x.
//
// On one thread the same column writers of Arrow's write the columns one
// after the other to the file, as Arrow's own file writer does, and the
// file is the same byte for byte. Either way the batch is converted in one
// pass over the records into the columns' buffers, the levels of the fixed
// shapes of these columns are laid out here rather than by Arrow's level
// builder for any nesting, and the integer columns reach the column writers
// as the values they store, without the copy of Arrow's conversion. On one
// thread 1M ticks take 1.22 to 1.24 s, 0.98x pyarrow's writer starting from
// a ready table (three runs, load average about 1).
#include "ParquetWriter.h"

#include "quanvex/Datetime.h"
#include "quanvex/Log.h"

#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_writer.h>
#include <parquet/exception.h>
#include <parquet/schema.h>

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

namespace qvx {

// The file's stream, which lets the columns of a row group close at once.
// Closing a buffered column encodes and compresses its last page and its
// dictionary, then asks the stream where it stands (Tell) and writes the
// column's chunk there. Here that ask waits until the columns before it have
// written theirs, so the chunks land in column order, as a one-by-one close
// lays them out, while the encoding runs on as many cores as there are. The
// columns' threads and the calling thread take the columns in column order,
// so every column that a column waits for has started before it and goes on
// while it waits: the first column not yet written never waits. Outside a
// task nothing waits.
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
// task(0) … task(n - 1), taken up in that order by the calling thread and
// the first free thread, and returns when all have returned. The tasks do
// not throw.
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

    int size() const { return static_cast<int>(m_threads.size()); }

    void run(int n, const std::function<void(int)>& task) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = &task;
        m_next = 0;
        m_count = n;
        m_left = n;
        m_taskCame.notify_all();
        while (m_next < m_count) {
            const int i = m_next++;
            lock.unlock();
            task(i);
            lock.lock();
            --m_left;
        }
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

// The most threads that encode the columns of a row group, the calling one
// included. The four ladder columns hold five entries a row each and take
// most of the work, so that a few threads take about as long as one a
// column, while every thread more costs CPU time. bench/colwriter measured
// 1M ticks in batches of 10,000 on 8 cores (load average about 1, six paired
// runs, wall and least CPU seconds): two threads 0.96-1.04 and 1.45, three
// 0.73-0.87 and 1.49, four 0.70-0.76 and 1.54; in an earlier series eight
// 0.80-0.96 and 1.82, fourteen 0.78-0.86 and 1.74; one thread 1.35. Two
// threads keep the CPU time within about a tenth of one thread's.
constexpr int kMaxColumnThreads = 2;

// The buffer between the file writer and the file. Unbuffered, every page
// header and page body is a write of its own, each after asking the file
// where it stands: about 170 calls into the system for a row group of the
// fourteen columns, where a row group of a batch of 10,000 ticks (about
// 540 kB) now takes two.
constexpr int64_t kFileBufferBytes = int64_t{1} << 20;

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
// thousandths, and the text of its tested step (its reservation; the values
// that follow fit in it).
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

// std::round of an x that is not negative, without the call and without a
// branch on the value: the whole part less than 2^52 is exact as an int64_t,
// and x less that part is exactly its fraction; from 2^52 on x is whole.
inline double roundHalfAway(double x) {
    if (__builtin_expect(!(x < 0x1p52), 0)) return x;
    const double whole = static_cast<double>(static_cast<int64_t>(x));
    return whole + static_cast<double>(x - whole >= 0.5);
}

// roundEx(v, 3) * 1000 for a v that fits, inline: rounded half away from
// zero to three decimals, then in thousandths. The cast that follows
// truncates.
inline double thousandths(double v) { return roundHalfAway(v * 1000.0) / 1000.0 * 1000.0; }

// A ladder's entry, a price in thousandths or a quantity unscaled: whether
// it fits, and its stored value when it does.
inline bool entryFits(bool prices, double v) {
    return prices ? fitsThousandths32(v) : fitsWhole32(v);
}
inline uint32_t entryValue(bool prices, double v) {
    return prices ? static_cast<uint32_t>(thousandths(v)) : static_cast<uint32_t>(v);
}

// A price, amount or volume that fits, in thousandths.
inline bool fits(uint32_t, double v) { return fitsThousandths32(v); }
inline bool fits(uint64_t, double v) { return fitsThousandths64(v); }

#if defined(__SSE2__)
// Two values at a time with SSE2, which every x86-64 processor has, bit for
// bit what thousandths and the casts give one value at a time. Adding 2^52
// to a double below 2^52 leaves its nearest whole number (ties to even) in
// the low bits of the sum's mantissa, and the difference of the value and
// that number is exact.
namespace pairwise {

inline __m128d shift() { return _mm_set1_pd(0x1p52); }

// Both values of v are in [0, 2^32): their whole parts, in the low 32 bits of
// each 64-bit lane (one less than the nearest number where that rounded up).
inline __m128i truncate(__m128d v) {
    const __m128d shifted = _mm_add_pd(v, shift());
    const __m128d up = _mm_cmpgt_pd(_mm_sub_pd(shifted, shift()), v);
    return _mm_add_epi64(_mm_castpd_si128(shifted), _mm_castpd_si128(up));
}

// roundHalfAway of both values, which are in [0, 2^52): the nearest number,
// and one more where the value was half-way and the tie went down.
inline __m128d roundHalfAway(__m128d x) {
    const __m128d nearest = _mm_sub_pd(_mm_add_pd(x, shift()), shift());
    const __m128d tie = _mm_cmpeq_pd(_mm_sub_pd(x, nearest), _mm_set1_pd(0.5));
    return _mm_add_pd(nearest, _mm_and_pd(tie, _mm_set1_pd(1.0)));
}

// static_cast<uint32_t>(thousandths(v)) of two prices that fit.
inline __m128i thousandths(__m128d v) {
    const __m128d k = _mm_set1_pd(1000.0);
    return truncate(_mm_mul_pd(_mm_div_pd(roundHalfAway(_mm_mul_pd(v, k)), k), k));
}

// Whether both values are in [0, limit), neither a NaN.
inline bool fit(__m128d v, double limit) {
    const __m128d in =
        _mm_and_pd(_mm_cmpge_pd(v, _mm_setzero_pd()), _mm_cmplt_pd(v, _mm_set1_pd(limit)));
    return _mm_movemask_pd(in) == 3;
}

// The two results side by side at out.
inline void store(uint32_t* out, __m128i lanes) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi32(lanes, 0x08));
}

}  // namespace pairwise
#endif

// The n entries of a ladder at in, prices in thousandths or quantities
// unscaled, into out; false when some entry does not fit, and then out is to
// be written again entry by entry. On its own, so that its constants and
// places stay in registers.
template <bool Prices>
[[gnu::noinline]] bool convertEntries(const double* in, int32_t n, uint32_t* out) {
    int32_t j = 0;
#if defined(__SSE2__)
    for (; j + 2 <= n; j += 2) {
        const __m128d v = _mm_loadu_pd(in + j);
        if (__builtin_expect(!pairwise::fit(v, Prices ? kLimitThousandths32 : kMaxWhole32), 0)) {
            return false;
        }
        pairwise::store(out + j, Prices ? pairwise::thousandths(v) : pairwise::truncate(v));
    }
#endif
    for (; j < n; ++j) {
        const double v = in[j];
        if (__builtin_expect(!entryFits(Prices, v), 0)) return false;
        out[j] = entryValue(Prices, v);
    }
    return true;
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

constexpr LadderColumn kLadderColumns[] = {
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

// The most bytes of text, or entries of a ladder, that one column of a batch
// holds: its offsets are 32-bit.
constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max() - 1;

// The step fails when count (of what) does not fit a column's offsets.
void checkOffsets(const StepCheck& check, int64_t count, const char* what, const char* step,
                  int line) {
    if (count > kMaxOffset) {
        check(arrow::Status::CapacityError("array cannot contain more than ", kMaxOffset, " ", what,
                                           ", have ", count),
              step, line);
    }
}

// A buffer for n values of T from the default pool; the step fails when
// there is no room.
template <typename T>
std::shared_ptr<arrow::Buffer> allocateValues(const StepCheck& check, int64_t n, const char* step,
                                              int line) {
    arrow::Result<std::unique_ptr<arrow::Buffer>> buffer =
        arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(T)));
    check(buffer.status(), step, line);
    return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

// The validity of a column of n values: none while every value is there,
// and from the first null value on a bitmap in which every other value is
// there. Values that do not fit are rare; most batches never take a bitmap.
class Validity {
public:
    explicit Validity(int64_t n) : m_length(n) {}

    void setNull(const StepCheck& check, int64_t i, const char* step, int line) {
        if (!m_bits) {
            m_bits =
                allocateValues<uint8_t>(check, arrow::bit_util::BytesForBits(m_length), step, line);
            std::memset(m_bits->mutable_data(), 0xff, static_cast<size_t>(m_bits->size()));
        }
        arrow::bit_util::ClearBit(m_bits->mutable_data(), i);
        ++m_nulls;
    }

    std::shared_ptr<arrow::Buffer> bits() const { return m_bits; }
    int64_t nulls() const { return m_nulls; }

private:
    int64_t m_length;
    std::shared_ptr<arrow::Buffer> m_bits;
    int64_t m_nulls = 0;
};

// A column of fixed-width values, one a record.
template <typename T>
struct FixedColumn {
    FixedColumn(const StepCheck& check, int64_t n, const char* step, int line)
        : data(allocateValues<T>(check, n, step, line)),
          values(reinterpret_cast<T*>(data->mutable_data())), validity(n) {}

    std::shared_ptr<arrow::Array> finish(const std::shared_ptr<arrow::DataType>& type,
                                         int64_t n) const {
        return arrow::MakeArray(
            arrow::ArrayData::Make(type, n, {validity.bits(), data}, validity.nulls()));
    }

    std::shared_ptr<arrow::Buffer> data;
    T* values;
    Validity validity;
};

// A text column: its offsets first (the column's reservation), its bytes
// once their sum is known.
struct TextColumn {
    TextColumn(const StepCheck& check, int64_t n, const char* step, int line)
        : offsets(check, n + 1, step, line) {
        offsets.values[0] = 0;
    }

    void reserveBytes(const StepCheck& check, int64_t bytes, const char* step, int line) {
        checkOffsets(check, bytes, "bytes", step, line);
        data = allocateValues<uint8_t>(check, bytes, step, line);
        out = data->mutable_data();
    }

    std::shared_ptr<arrow::Array> finish(int64_t n) const {
        return arrow::MakeArray(
            arrow::ArrayData::Make(arrow::utf8(), n, {nullptr, offsets.data, data}, 0));
    }

    FixedColumn<int32_t> offsets;
    std::shared_ptr<arrow::Buffer> data;
    uint8_t* out = nullptr;
};

// A ladder column: a list of uint32 values a record, an empty vector a null
// list, each value null when it does not fit.
struct LadderValues {
    // The entries are counted ahead and within the offsets' bounds.
    LadderValues(const StepCheck& check, const LadderColumn& column, int64_t n, int64_t entries)
        : offsets(check, n + 1, column.entryStep, column.line),
          values(check, entries, column.valueStep, column.line) {
        offsets.values[0] = 0;
    }

    std::shared_ptr<arrow::Array> finish(const std::shared_ptr<arrow::DataType>& type,
                                         int64_t n) const {
        const int64_t entries = offsets.values[n];
        std::shared_ptr<arrow::ArrayData> leaf =
            arrow::ArrayData::Make(arrow::uint32(), entries, {values.validity.bits(), values.data},
                                   values.validity.nulls());
        return arrow::MakeArray(arrow::ArrayData::Make(
            type, n, {offsets.validity.bits(), offsets.data}, {leaf}, offsets.validity.nulls()));
    }

    FixedColumn<int32_t> offsets;
    FixedColumn<uint32_t> values;
};

// A price, amount or volume that does not fit: null in its column, and
// counted for the batch's warning.
template <typename Int>
[[gnu::noinline, gnu::cold]] void unfitValue(const StepCheck& check, Validity& validity, int64_t i,
                                             const ScaledColumn<Int>& column, UnfitValues& unfit,
                                             const QuoteSnapshot& record, double v) {
    unfit.add(record, column.name, v);
    validity.setNull(check, i, column.reserveStep, column.line);
}

// A ladder of which some entry does not fit, entry by entry, from the place
// at of its values: the entries that do not fit are null and counted.
[[gnu::noinline, gnu::cold]] void unfitLadder(const StepCheck& check, const LadderColumn& column,
                                              FixedColumn<uint32_t>& values, int32_t at,
                                              const QuoteSnapshot& record, UnfitValues& unfit) {
    for (double v : record.*column.field) {
        if (entryFits(column.prices, v)) {
            values.values[at] = entryValue(column.prices, v);
        } else {
            unfit.add(record, column.name, v);
            values.values[at] = 0;
            values.validity.setNull(check, at, column.valueStep, column.line);
        }
        ++at;
    }
}

// The batch in the fourteen columns, in one pass over the records. The
// reservations come first, the ten flat columns' in column order; a failed
// one throws before any value is converted.
std::shared_ptr<arrow::Table> convertBatch(const StepCheck& check,
                                           const std::shared_ptr<arrow::Schema>& schema,
                                           const std::vector<QuoteSnapshot>& records,
                                           UnfitValues& unfit) {
    const int64_t total = static_cast<int64_t>(records.size());
    TextColumn market(check, total, "market_builder.Reserve(total).ok()", __LINE__);
    TextColumn code(check, total, "code_builder.Reserve(total).ok()", __LINE__);
    FixedColumn<int64_t> dates(check, total, "date_builder.Reserve(total).ok()", __LINE__);
    std::vector<FixedColumn<uint32_t>> prices;
    for (const ScaledColumn<uint32_t>& column : kPriceColumns) {
        prices.emplace_back(check, total, column.reserveStep, column.line);
    }
    std::vector<FixedColumn<uint64_t>> amounts;
    for (const ScaledColumn<uint64_t>& column : kAmountColumns) {
        amounts.emplace_back(check, total, column.reserveStep, column.line);
    }

    int64_t marketBytes = 0, codeBytes = 0;
    std::array<int64_t, std::size(kLadderColumns)> entries{};
    for (const QuoteSnapshot& record : records) {
        marketBytes += static_cast<int64_t>(record.market.size());
        codeBytes += static_cast<int64_t>(record.code.size());
        for (size_t k = 0; k < entries.size(); ++k) {
            entries[k] += static_cast<int64_t>((record.*kLadderColumns[k].field).size());
        }
    }
    market.reserveBytes(check, marketBytes, "market_builder.Append(record.market).ok()", __LINE__);
    code.reserveBytes(check, codeBytes, "code_builder.Append(record.code).ok()", __LINE__);
    std::vector<LadderValues> ladders;
    for (size_t k = 0; k < entries.size(); ++k) {
        const LadderColumn& column = kLadderColumns[k];
        checkOffsets(check, entries[k], "elements", column.entryStep, column.line);
        ladders.emplace_back(check, column, total, entries[k]);
    }

    // The pass keeps its places in the columns in locals of its own, which
    // neither the copies of the text bytes nor the stores of values can
    // change, so that nothing is loaded again from the columns within it.
    // A value that does not fit leaves the pass through a call of its own.
    uint8_t* marketOut = market.out;
    uint8_t* codeOut = code.out;
    int32_t* marketOffsets = market.offsets.values;
    int32_t* codeOffsets = code.offsets.values;
    int64_t* dateOut = dates.values;
    std::array<uint32_t*, std::size(kPriceColumns)> priceOut;
    for (size_t k = 0; k < priceOut.size(); ++k) priceOut[k] = prices[k].values;
    std::array<uint64_t*, std::size(kAmountColumns)> amountOut;
    for (size_t k = 0; k < amountOut.size(); ++k) amountOut[k] = amounts[k].values;
    std::array<uint32_t*, std::size(kLadderColumns)> ladderOut;
    std::array<int32_t*, std::size(kLadderColumns)> ladderOffsets;
    for (size_t k = 0; k < ladders.size(); ++k) {
        ladderOut[k] = ladders[k].values.values;
        ladderOffsets[k] = ladders[k].offsets.values;
    }
    std::array<int32_t, std::size(kLadderColumns)> ladderAt{};
    int32_t marketAt = 0, codeAt = 0;

    for (int64_t i = 0; i < total; ++i) {
        const QuoteSnapshot& record = records[static_cast<size_t>(i)];
        auto text = [i](uint8_t* out, int32_t& at, int32_t* offsets, const std::string& value) {
            std::memcpy(out + at, value.data(), value.size());
            at += static_cast<int32_t>(value.size());
            offsets[i + 1] = at;
        };
        text(marketOut, marketAt, marketOffsets, record.market);
        text(codeOut, codeAt, codeOffsets, record.code);
        dateOut[i] = static_cast<int64_t>(record.datetime.timestamp() / 1000000);
        auto scale = [&](auto& out, auto& columns, const auto& specs) {
            for (size_t k = 0; k < out.size(); ++k) {
                using Int = std::remove_pointer_t<std::decay_t<decltype(out[k])>>;
                const double v = record.*specs[k].field;
                if (__builtin_expect(fits(Int{}, v), 1)) {
                    out[k][i] = static_cast<Int>(thousandths(v));
                } else {
                    out[k][i] = 0;
                    unfitValue(check, columns[k].validity, i, specs[k], unfit, record, v);
                }
            }
        };
        scale(priceOut, prices, kPriceColumns);
        scale(amountOut, amounts, kAmountColumns);
        auto ladder = [&](auto index) {
            constexpr size_t k = decltype(index)::value;
            constexpr const LadderColumn& column = kLadderColumns[k];
            const std::vector<double>& values = record.*column.field;
            const int32_t n = static_cast<int32_t>(values.size());
            if (__builtin_expect(n == 0, 0)) {
                ladders[k].offsets.validity.setNull(check, i, column.nullStep, column.line);
            }
            if (__builtin_expect(
                    !convertEntries<column.prices>(values.data(), n, ladderOut[k] + ladderAt[k]),
                    0)) {
                unfitLadder(check, column, ladders[k].values, ladderAt[k], record, unfit);
            }
            ladderAt[k] += n;
            ladderOffsets[k][i + 1] = ladderAt[k];
        };
        ladder(std::integral_constant<size_t, 0>{});
        ladder(std::integral_constant<size_t, 1>{});
        ladder(std::integral_constant<size_t, 2>{});
        ladder(std::integral_constant<size_t, 3>{});
        static_assert(std::size(kLadderColumns) == 4);
    }

    // Column order: market, code, datetime, the prices, amount and volume,
    // then the ladders.
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrays.reserve(static_cast<size_t>(schema->num_fields()));
    arrays.push_back(market.finish(total));
    arrays.push_back(code.finish(total));
    arrays.push_back(dates.finish(schema->field(2)->type(), total));
    for (const auto& column : prices) arrays.push_back(column.finish(arrow::uint32(), total));
    for (const auto& column : amounts) arrays.push_back(column.finish(arrow::uint64(), total));
    for (size_t k = 0; k < ladders.size(); ++k) {
        arrays.push_back(
            ladders[k].finish(schema->field(static_cast<int>(arrays.size()))->type(), total));
    }
    return arrow::Table::Make(schema, arrays);
}

// The number of entries of every row of a ladder when all rows have the
// same number and neither a list nor a value is null, else 0.
int32_t sameEntries(const arrow::ListArray& list) {
    const int64_t rows = list.length();
    if (rows == 0 || list.null_count() > 0) return 0;
    const int32_t* offsets = list.raw_value_offsets();
    const int32_t k = offsets[1] - offsets[0];
    for (int64_t i = 1; i < rows; ++i) {
        if (offsets[i + 1] - offsets[i] != k) return 0;
    }
    const int32_t first = offsets[0];
    return list.values()->Slice(first, offsets[rows] - first)->null_count() == 0 ? k : 0;
}

}  // namespace

// The levels of columns in which every value is there, the shape of nearly
// every batch: a flat column's definition level 1 for each row, and for a
// ladder of k entries in every row definition level 3 for each entry and
// repetition levels 0, 1, ..., 1 for each row. They are kept from one row
// group to the next and only grow, up to kMaxSharedLevels levels each. The
// calling thread prepares them for the columns of a group before any column
// is written; the columns then only read them, on any thread.
class LevelPatterns {
public:
    static constexpr int64_t kMaxSharedLevels = int64_t{1} << 20;

    // Grows the patterns that column, a column of a row group, takes; for a
    // ladder returns sameEntries of it, for a flat column 0.
    int32_t prepare(const arrow::Array& column) {
        const int64_t rows = column.length();
        if (column.type_id() != arrow::Type::LIST) {
            if (column.null_count() == 0) grow(m_present[1], 1, rows);
            return 0;
        }
        const int32_t k = sameEntries(static_cast<const arrow::ListArray&>(column));
        if (k == 0 || rows * k > kMaxSharedLevels) return k;
        grow(m_present[3], 3, rows * k);
        // The patterns of a few numbers of entries are kept.
        if (m_rowStarts.size() >= 4 && m_rowStarts.count(k) == 0) m_rowStarts.clear();
        std::vector<int16_t>& starts = m_rowStarts[k];
        int64_t at = static_cast<int64_t>(starts.size());
        if (at < rows * k) {
            starts.resize(static_cast<size_t>(rows * k), int16_t{1});
            for (; at < rows * k; at += k) starts[static_cast<size_t>(at)] = 0;
        }
        return k;
    }

    // n levels of the one value level, or none when not prepared.
    const int16_t* present(int16_t level, int64_t n) const { return find(m_present, level, n); }

    // The repetition levels of rows of k entries each, or none when not
    // prepared.
    const int16_t* rowStarts(int32_t k, int64_t rows) const {
        return find(m_rowStarts, k, rows * k);
    }

private:
    void grow(std::vector<int16_t>& levels, int16_t level, int64_t n) {
        if (n <= kMaxSharedLevels && static_cast<int64_t>(levels.size()) < n) {
            levels.resize(static_cast<size_t>(n), level);
        }
    }

    template <typename Key>
    static const int16_t* find(const std::map<Key, std::vector<int16_t>>& patterns, Key key,
                               int64_t n) {
        const auto it = patterns.find(key);
        return it != patterns.end() && static_cast<int64_t>(it->second.size()) >= n
                   ? it->second.data()
                   : nullptr;
    }

    std::map<int16_t, std::vector<int16_t>> m_present;
    std::map<int32_t, std::vector<int16_t>> m_rowStarts;
};

namespace {

// What the column writer takes for one column of a row group: the leaf
// values and their definition and repetition levels, shared ones or the
// column's own, which a move keeps where they are.
struct ColumnLevels {
    ColumnLevels() = default;
    ColumnLevels(ColumnLevels&&) = default;
    ColumnLevels(const ColumnLevels&) = delete;

    std::shared_ptr<arrow::Array> leaf;
    int64_t count = 0;
    const int16_t* def = nullptr;
    const int16_t* rep = nullptr;  // none for a flat column
    std::vector<int16_t> ownDef;
    std::vector<int16_t> ownRep;
};

// A flat column is optional (level 1 present, 0 null). A ladder is an
// optional list of optional values: level 0 is a null list, 1 an empty one,
// 2 a null value and 3 a value; repetition 0 starts a row and 1 goes on in it.
// sameEntries is that of a ladder.
ColumnLevels levelsOf(const std::shared_ptr<arrow::Array>& column, int32_t sameEntries,
                      const LevelPatterns& patterns) {
    ColumnLevels out;
    const int64_t rows = column->length();
    if (column->type_id() != arrow::Type::LIST) {
        out.leaf = column;
        out.count = rows;
        if (column->null_count() == 0) out.def = patterns.present(1, rows);
        if (!out.def) {
            out.ownDef.assign(static_cast<size_t>(rows), 1);
            for (int64_t i = 0; column->null_count() > 0 && i < rows; ++i) {
                if (column->IsNull(i)) out.ownDef[static_cast<size_t>(i)] = 0;
            }
            out.def = out.ownDef.data();
        }
        return out;
    }
    const auto& list = static_cast<const arrow::ListArray&>(*column);
    const int32_t* offsets = list.raw_value_offsets();
    const int32_t first = offsets[0];
    out.leaf = list.values()->Slice(first, offsets[rows] - first);
    if (sameEntries > 0) {
        out.count = rows * sameEntries;
        out.def = patterns.present(3, out.count);
        out.rep = patterns.rowStarts(sameEntries, rows);
        if (out.def && out.rep) return out;
    }
    const arrow::Array& values = *out.leaf;
    const bool nullLists = list.null_count() > 0;
    const bool nullValues = values.null_count() > 0;
    auto entries = [&](int64_t i) {
        return nullLists && list.IsNull(i) ? 0 : offsets[i + 1] - offsets[i];
    };
    int64_t levels = 0;
    for (int64_t i = 0; i < rows; ++i) {
        levels += std::max<int32_t>(1, entries(i));
    }
    out.count = levels;
    out.ownDef.resize(static_cast<size_t>(levels));
    out.ownRep.resize(static_cast<size_t>(levels));
    out.def = out.ownDef.data();
    out.rep = out.ownRep.data();
    int16_t* def = out.ownDef.data();
    int16_t* rep = out.ownRep.data();
    for (int64_t i = 0; i < rows; ++i) {
        const int32_t n = entries(i);
        *rep++ = 0;
        if (n == 0) {
            *def++ = nullLists && list.IsNull(i) ? 0 : 1;
            continue;
        }
        std::fill_n(rep, n - 1, int16_t{1});
        rep += n - 1;
        if (!nullValues) {
            std::fill_n(def, n, int16_t{3});
            def += n;
            continue;
        }
        for (int32_t j = offsets[i] - first; j < offsets[i + 1] - first; ++j) {
            *def++ = values.IsValid(j) ? 3 : 2;
        }
    }
    return out;
}

// Opens path for writing only when nothing of that name exists, not even a
// dangling link, so no file of another writer or program is ever truncated or
// shared.
int createExclusive(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

ParquetWriter::ParquetWriter(const std::string& dir)
    : ParquetWriterBase(dir), m_levels(std::make_unique<LevelPatterns>()) {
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
    if (!m_file) {
        _chooseThreads();
    }
    // Converted first: a batch that throws leaves the file and the state as
    // they were.
    std::shared_ptr<arrow::Table> table = transToTable(records);
    if (!m_file && !_open()) {
        return false;
    }
    const int64_t rows = table->num_rows();
    arrow::Status st = arrow::Status::OK();
    for (int64_t offset = 0; st.ok() && (offset < rows || offset == 0); offset += kRowGroupRows) {
        st = _writeRowGroup(*table, offset, std::min(kRowGroupRows, rows - offset));
    }
    if (st.ok()) st = m_buffer->Flush();
    if (!st.ok()) {
        QVX_ERROR("Failed to write table to parquet: {}", st.ToString());
        // The next write starts a new file instead of continuing this one.
        _release();
        return false;
    }
    return true;
}

namespace {

// The values of an integer column as the column writer's physical type
// takes them (the unsigned ones as their signed bits): the batch as Arrow's
// own conversion hands it over, without the copy.
template <typename ParquetType, typename Value>
void writeValues(parquet::ColumnWriter* column, const ColumnLevels& levels) {
    using Physical = typename ParquetType::c_type;
    static_assert(sizeof(Physical) == sizeof(Value));
    const arrow::ArrayData& leaf = *levels.leaf->data();
    const auto* values = reinterpret_cast<const Physical*>(leaf.GetValues<Value>(1));
    auto* typed = static_cast<parquet::TypedColumnWriter<ParquetType>*>(column);
    if (levels.leaf->null_count() == 0) {
        typed->WriteBatch(levels.count, levels.def, levels.rep, values);
    } else {
        typed->WriteBatchSpaced(levels.count, levels.def, levels.rep,
                                levels.leaf->null_bitmap_data(), leaf.offset, values);
    }
}

// Encodes one column of a row group and closes it, which writes its chunk.
// The prices, amounts, volumes and ladders go to the column writer as the
// values it stores; the texts and the seconds, which Parquet stores as
// milliseconds, go through Arrow's conversion.
arrow::Status writeColumn(parquet::ColumnWriter* column,
                          const std::shared_ptr<arrow::Array>& values, int32_t sameEntries,
                          const LevelPatterns& patterns,
                          parquet::ArrowWriterProperties* properties) {
    const ColumnLevels levels = levelsOf(values, sameEntries, patterns);
    BEGIN_PARQUET_CATCH_EXCEPTIONS
    switch (levels.leaf->type_id()) {
        case arrow::Type::UINT32:
            writeValues<parquet::Int32Type, uint32_t>(column, levels);
            break;
        case arrow::Type::UINT64:
            writeValues<parquet::Int64Type, uint64_t>(column, levels);
            break;
        default: {
            parquet::ArrowWriteContext context(arrow::default_memory_pool(), properties);
            ARROW_RETURN_NOT_OK(column->WriteArrow(levels.def, levels.rep, levels.count,
                                                   *levels.leaf, &context, true));
        }
    }
    column->Close();
    END_PARQUET_CATCH_EXCEPTIONS
    return arrow::Status::OK();
}

}  // namespace

// With the columns' threads each column is a task of its own: it encodes the
// column into pages held in memory and closes it, which writes its chunk to
// the file in its turn. The group's own close then only finishes its
// metadata. Without them, and for an empty group, the columns are written
// one after the other straight to the file, as Arrow's own writer writes
// them: an empty group's columns then record no data page.
arrow::Status ParquetWriter::_writeRowGroup(const arrow::Table& table, int64_t offset,
                                            int64_t rows) {
    std::vector<std::shared_ptr<arrow::Array>> columns;
    std::vector<int32_t> sameEntries;
    for (int i = 0; i < table.num_columns(); ++i) {
        columns.push_back(table.column(i)->chunk(0)->Slice(offset, rows));
        sameEntries.push_back(m_levels->prepare(*columns.back()));
    }
    parquet::RowGroupWriter* group = nullptr;
    if (rows == 0 || !m_columnThreads) {
        PARQUET_CATCH_NOT_OK(group = m_file->AppendRowGroup());
        for (int i = 0; i < table.num_columns(); ++i) {
            parquet::ColumnWriter* column = nullptr;
            PARQUET_CATCH_NOT_OK(column = group->NextColumn());
            ARROW_RETURN_NOT_OK(writeColumn(column, columns[i], sameEntries[i], *m_levels,
                                            m_arrowProperties.get()));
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
                    written[i] = writeColumn(group->column(i), columns[i], sameEntries[i],
                                             *m_levels, m_arrowProperties.get());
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

// As many column threads as Arrow's CPU work may take, up to
// kMaxColumnThreads; none while it may take one. Where the threads cannot be
// started, the batches are written on the calling thread.
void ParquetWriter::_chooseThreads() {
    const int threads = std::min(arrow::GetCpuThreadPoolCapacity(), kMaxColumnThreads);
    if (threads <= 1) {
        m_columnThreads.reset();
    } else if (!m_columnThreads || m_columnThreads->size() != threads) {
        m_columnThreads.reset();
        try {
            m_columnThreads = std::make_unique<ColumnThreads>(threads - 1);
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
    if (!m_file) {
        return;
    }
    QVX_INFO("Close file: {}", m_dir);
    arrow::Status st = [this]() -> arrow::Status {
        PARQUET_CATCH_NOT_OK(m_file->Close());
        // The footer is still in the buffer.
        return m_buffer->Close();
    }();
    if (!st.ok()) {
        QVX_ERROR("Close failed: {}", st.ToString());
    }
    _release();
}

// The file writer goes first: its destructor finishes a file that was not
// closed, into the buffer, which then writes what it holds and closes the
// file.
void ParquetWriter::_release() {
    m_file.reset();
    m_sink.reset();
    if (m_buffer) {
        (void)m_buffer->Close();
        m_buffer.reset();
    }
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

    // Opening writes the file's leading magic bytes. The file is written
    // through a buffer, which every write empties before it returns. With the
    // columns' threads the columns of a row group reach the buffer through
    // the stream that gives them their turns.
    arrow::Status st = [&]() -> arrow::Status {
        ARROW_ASSIGN_OR_RAISE(m_buffer, arrow::io::BufferedOutputStream::Create(
                                            kFileBufferBytes, arrow::default_memory_pool(), *sink));
        std::shared_ptr<arrow::io::OutputStream> out = m_buffer;
        m_sink.reset();
        if (m_columnThreads) {
            m_sink = std::make_shared<ColumnTurnSink>(out, m_schema->num_fields());
            out = m_sink;
        }
        PARQUET_CATCH_AND_RETURN(
            (m_file = parquet::ParquetFileWriter::Open(out, m_fileSchema, m_properties),
             arrow::Status::OK()));
    }();
    if (!st.ok()) {
        QVX_ERROR("Failed to create parquet file writer: {}", st.ToString());
        _release();
        return false;
    }
    return true;
}

std::shared_ptr<arrow::Table> ParquetWriter::transToTable(
    const std::vector<QuoteSnapshot>& records) {
    QVX_INFO("Start save {} ticks to parquet...", records.size());

    const StepCheck check{QVX_FUNCTION};
    UnfitValues unfit;
    std::shared_ptr<arrow::Table> table = convertBatch(check, m_schema, records, unfit);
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
