// String and FixedString(N) columns.
#include "clickhouse/columns/string.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "clickhouse/exceptions.h"
#include "limits.h"
#include "wire/input.h"
#include "wire/output.h"

namespace clickhouse {

namespace {

// Fills [dst, dst + total) with copies of its first `unit` bytes (already
// written), doubling the copied span each step.
void RepeatUnit(char* dst, size_t unit, size_t total) {
    // The unit must not be zero, or the loop would not advance. For a unit of 3 and a total of 10
    // the filled span goes 3, 6, 10; k is never more than what is done, so source and target do
    // not overlap.
    size_t done = unit;
    while (done < total) {
        const size_t k = std::min(done, total - done);
        std::memcpy(dst + done, dst, k);
        done += k;
    }
}

}  // namespace

// --- String -------------------------------------------------------------------

ColumnString::ColumnString() : Column(Type::CreateString()) {}

ColumnString::ColumnString(const std::vector<std::string>& values) : ColumnString() {
    ends_.reserve(values.size());
    for (const auto& v : values) Append(v);
}

void ColumnString::Append(std::string_view value) {
    // uniform_ promises that all rows equal row 0, which SaveBody relies on. A single append drops
    // the promise without comparing values, at the cost of the row-by-row save.
    uniform_ = false;
    bytes_.append(value.data(), value.size());
    // Each entry is the offset just past its row, and a row starts where the one before it ends:
    // "ab", "", "c" give 2, 2, 3.
    ends_.push_back(bytes_.size());
}

void ColumnString::AppendRepeated(std::string_view value, size_t rows) {
    if (rows == 0) return;
    // Must be settled before ends_ grows: an empty column becomes uniform, and a uniform one stays
    // so only if the new value equals its row 0.
    uniform_ = ends_.empty() || (uniform_ && View(0) == value);
    const size_t base = bytes_.size();
    const size_t len = value.size();
    // An empty value adds rows but no bytes, and must not reach RepeatUnit as a unit of zero.
    if (len > 0) {
        bytes_.resize(base + len * rows);
        std::memcpy(bytes_.data() + base, value.data(), len);
        RepeatUnit(bytes_.data() + base, len, len * rows);
    }
    const size_t first = ends_.size();
    ends_.resize(first + rows);
    size_t* e = ends_.data() + first;
    // With a base of 4 and a length of 3, two rows end at 7 and 10.
    for (size_t i = 0; i < rows; ++i) e[i] = base + len * (i + 1);
}

std::string_view ColumnString::At(size_t i) const {
    if (i >= ends_.size()) {
        throw std::out_of_range("ColumnString::At: row " + std::to_string(i) + " of " +
                                std::to_string(ends_.size()));
    }
    return View(i);
}

void ColumnString::Clear() {
    uniform_ = false;
    bytes_.clear();
    ends_.clear();
}

void ColumnString::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnString>() : nullptr;
    if (!o) throw ValidationError("cannot append a non-String column to a String column");
    uniform_ = false;
    ends_.reserve(ends_.size() + o->ends_.size());
    // Taken before the bytes are appended: the other column's offsets count from its own start and
    // have to be shifted by what this one already held.
    size_t base = bytes_.size();
    bytes_.append(o->bytes_);
    for (size_t e : o->ends_) ends_.push_back(base + e);
}

ColumnRef ColumnString::Slice(size_t begin, size_t len) const {
    auto out = std::make_shared<ColumnString>();
    if (begin >= ends_.size()) return out;
    len = std::min(len, ends_.size() - begin);
    // The first row has no predecessor to give its start, so it begins at 0.
    size_t b = begin == 0 ? 0 : ends_[begin - 1];
    size_t e = ends_[begin + len - 1];
    out->bytes_.assign(bytes_, b, e - b);
    out->ends_.reserve(len);
    // Offsets are rebased to the copied bytes: for ends 2, 5, 9, Slice(1, 2) copies bytes 2 to 9
    // and stores 3 and 7.
    for (size_t i = begin; i < begin + len; ++i) out->ends_.push_back(ends_[i] - b);
    return out;
}

ColumnRef ColumnString::CloneEmpty() const { return std::make_shared<ColumnString>(); }

namespace {

// Sums the value lengths of the rows (at most `rows`) whose bytes are all in
// the buffer; stops at the first value that is not, or that has a length of
// more than one byte. Used to size the byte store in one step.
size_t BufferedBytes(const uint8_t* p, size_t avail, size_t rows, size_t* scanned) {
    size_t total = 0, n = 0;
    const uint8_t* end = p + avail;
    // The last test is strict because the length byte itself takes one place: a value of 3 bytes
    // needs 4 in the buffer.
    while (n < rows && p < end && *p < 0x80 && static_cast<size_t>(end - p) > *p) {
        total += *p;
        p += size_t{*p} + 1;
        ++n;
    }
    *scanned = n;
    return total;
}

}  // namespace

void ColumnString::LoadBody(wire::WireInput& in, size_t rows) {
    uniform_ = false;
    ends_.reserve(ends_.size() + std::min(rows, limits::kMaxReserve));
    size_t i = 0;
    while (i < rows) {
        size_t scanned = 0;
        // Scans ahead without consuming anything; the reader moves only once the values have been
        // copied.
        size_t total = BufferedBytes(in.BufferPos(), in.Buffered(), rows - i, &scanned);
        if (scanned > 0) {
            // Fast path: `scanned` short values lie in the buffer; copy them
            // without further checks.
            size_t base = bytes_.size();
            // Grown once for the whole run, so dst stays valid throughout the copy loop.
            bytes_.resize(base + total);
            char* dst = bytes_.data() + base;
            size_t end = base;
            const uint8_t* p = in.BufferPos();
            for (size_t k = 0; k < scanned; ++k) {
                size_t len = *p++;
                std::memcpy(dst, p, len);
                dst += len;
                p += len;
                end += len;
                ends_.push_back(end);
            }
            // p has passed the length bytes as well as the values, so this consumes both.
            in.Advance(static_cast<size_t>(p - in.BufferPos()));
            i += scanned;
            // If rows remain, the next scan begins at the value that stopped this one. When it
            // finds nothing complete and short there, that single value takes the slow path below.
            continue;
        }
        // A long value, or one cut by the end of the buffer.
        in.AppendStringTo(&bytes_, limits::kMaxStringValue, "a String value");
        ends_.push_back(bytes_.size());
        ++i;
    }
}

void ColumnString::SaveBody(wire::WireOutput& out) const {
    // Short values (a one-byte length) go straight into the output buffer.
    constexpr size_t kShort = 0x80;
    // The emptiness test has to precede View(0), which needs a first row.
    if (uniform_ && !ends_.empty() && View(0).size() < kShort) {
        // One value in every row: its encoding (a one-byte length and the
        // bytes) is written once per buffer's worth and copied onwards.
        const std::string_view v = View(0);
        const size_t unit = 1 + v.size();
        // Each pass fills at most about half the output buffer: a 1000-byte buffer and a unit of
        // 10 give 50 rows. The minimum of 1 covers a unit larger than that half, where k would
        // otherwise be 0 and the loop would never end.
        const size_t perRoom = std::max<size_t>(1, out.BufferSize() / unit / 2);
        size_t left = ends_.size();
        while (left > 0) {
            const size_t k = std::min(left, perRoom);
            uint8_t* p = out.Room(k * unit);
            p[0] = static_cast<uint8_t>(v.size());
            std::memcpy(p + 1, v.data(), v.size());
            // The first row's encoding, just written by hand, is the pattern for the other k - 1
            // rows.
            RepeatUnit(reinterpret_cast<char*>(p), unit, k * unit);
            out.Advance(k * unit);
            left -= k;
        }
        return;
    }
    for (size_t i = 0; i < ends_.size(); ++i) {
        const std::string_view v = View(i);
        if (v.size() < kShort) {
            uint8_t* p = out.Room(1 + v.size());
            *p = static_cast<uint8_t>(v.size());
            std::memcpy(p + 1, v.data(), v.size());
            out.Advance(1 + v.size());
        } else {
            // From 128 bytes on, the length prefix no longer fits in one byte.
            out.WriteString(v);
        }
    }
}

// --- FixedString(N) -----------------------------------------------------------

ColumnFixedString::ColumnFixedString(size_t n) : Column(Type::CreateFixedString(n)), n_(n) {}

void ColumnFixedString::Append(std::string_view value) {
    if (value.size() > n_) {
        throw ValidationError("value of " + std::to_string(value.size()) +
                              " bytes does not fit in FixedString(" + std::to_string(n_) + ")");
    }
    bytes_.append(value.data(), value.size());
    // Padding keeps each row exactly n_ bytes wide, so row i starts at i * n_ and no offsets are
    // stored.
    bytes_.append(n_ - value.size(), '\0');
    ++rows_;
}

void ColumnFixedString::AppendRepeated(std::string_view value, size_t rows) {
    if (rows == 0) return;
    if (value.size() > n_) {
        throw ValidationError("value of " + std::to_string(value.size()) +
                              " bytes does not fit in FixedString(" + std::to_string(n_) + ")");
    }
    const size_t base = bytes_.size();
    // The zero fill also pads the first slot, so copying that whole slot repeats the padding: "ab"
    // with N of 4 becomes "ab" and two zero bytes in each row.
    bytes_.resize(base + n_ * rows, '\0');
    // With N of 0 there are no bytes to repeat, yet the rows still count; this is why rows_ is
    // kept apart from the size of bytes_.
    if (n_ > 0) {
        std::memcpy(bytes_.data() + base, value.data(), value.size());
        RepeatUnit(bytes_.data() + base, n_, n_ * rows);
    }
    rows_ += rows;
}

std::string_view ColumnFixedString::At(size_t i) const {
    if (i >= rows_) {
        throw std::out_of_range("ColumnFixedString::At: row " + std::to_string(i) + " of " +
                                std::to_string(rows_));
    }
    return (*this)[i];
}

void ColumnFixedString::Clear() {
    bytes_.clear();
    rows_ = 0;
}

void ColumnFixedString::AppendDefault() {
    bytes_.append(n_, '\0');
    ++rows_;
}

void ColumnFixedString::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnFixedString>() : nullptr;
    // N must match exactly, since rows of another width would break the i * n_ addressing.
    if (!o || o->n_ != n_) {
        throw ValidationError("cannot append " +
                              (other ? other->Type()->GetName() : std::string("(null)")) + " to " +
                              type_->GetName());
    }
    bytes_.append(o->bytes_);
    rows_ += o->rows_;
}

ColumnRef ColumnFixedString::Slice(size_t begin, size_t len) const {
    auto out = std::make_shared<ColumnFixedString>(n_);
    if (begin >= rows_) return out;
    len = std::min(len, rows_ - begin);
    out->bytes_.assign(bytes_, begin * n_, len * n_);
    out->rows_ = len;
    return out;
}

ColumnRef ColumnFixedString::CloneEmpty() const { return std::make_shared<ColumnFixedString>(n_); }

void ColumnFixedString::LoadBody(wire::WireInput& in, size_t rows) {
    // rows <= kMaxBlockRows and n_ <= kMaxFixedStringSize: the product fits.
    constexpr size_t kChunk = size_t{8} << 20;
    size_t left = rows * n_;
    while (left > 0) {
        // bytes_ grows by at most 8 MiB ahead of each read: 20 MiB are taken as 8, 8 and 4.
        size_t k = std::min(left, kChunk);
        size_t old = bytes_.size();
        bytes_.resize(old + k);
        in.ReadRaw(bytes_.data() + old, k);
        left -= k;
    }
    rows_ += rows;
}

void ColumnFixedString::SaveBody(wire::WireOutput& out) const {
    // No lengths are written, as N is part of the column's type.
    out.WriteRaw(bytes_.data(), bytes_.size());
}

}  // namespace clickhouse
