// String and FixedString(N) columns.
#include "clickhouse/columns/string.h"

#include <algorithm>
#include <stdexcept>

#include "clickhouse/exceptions.h"
#include "limits.h"
#include "wire/input.h"
#include "wire/output.h"

namespace clickhouse {

// --- String -------------------------------------------------------------------

ColumnString::ColumnString() : Column(Type::CreateString()) {}

ColumnString::ColumnString(const std::vector<std::string>& values) : ColumnString() {
  ends_.reserve(values.size());
  for (const auto& v : values) Append(v);
}

void ColumnString::Append(std::string_view value) {
  bytes_.append(value.data(), value.size());
  ends_.push_back(bytes_.size());
}

std::string_view ColumnString::At(size_t i) const {
  if (i >= ends_.size()) {
    throw std::out_of_range("ColumnString::At: row " + std::to_string(i) + " of " +
                            std::to_string(ends_.size()));
  }
  return View(i);
}

void ColumnString::Clear() {
  bytes_.clear();
  ends_.clear();
}

void ColumnString::Append(const ColumnRef& other) {
  auto o = other ? other->As<ColumnString>() : nullptr;
  if (!o) throw ValidationError("cannot append a non-String column to a String column");
  ends_.reserve(ends_.size() + o->ends_.size());
  size_t base = bytes_.size();
  bytes_.append(o->bytes_);
  for (size_t e : o->ends_) ends_.push_back(base + e);
}

ColumnRef ColumnString::Slice(size_t begin, size_t len) const {
  auto out = std::make_shared<ColumnString>();
  if (begin >= ends_.size()) return out;
  len = std::min(len, ends_.size() - begin);
  size_t b = begin == 0 ? 0 : ends_[begin - 1];
  size_t e = ends_[begin + len - 1];
  out->bytes_.assign(bytes_, b, e - b);
  out->ends_.reserve(len);
  for (size_t i = begin; i < begin + len; ++i) out->ends_.push_back(ends_[i] - b);
  return out;
}

ColumnRef ColumnString::CloneEmpty() const { return std::make_shared<ColumnString>(); }

void ColumnString::LoadBody(wire::WireInput& in, size_t rows) {
  ends_.reserve(ends_.size() + std::min(rows, limits::kMaxReserve));
  for (size_t i = 0; i < rows; ++i) {
    // Inline fast path: length and bytes already buffered.
    const uint8_t* p = in.BufferPos();
    size_t avail = in.Buffered();
    if (avail > 0 && p[0] < 0x80 && size_t{p[0]} + 1 <= avail) {
      size_t len = p[0];
      bytes_.append(reinterpret_cast<const char*>(p + 1), len);
      in.Advance(len + 1);
    } else {
      in.AppendStringTo(&bytes_, limits::kMaxStringValue, "a String value");
    }
    ends_.push_back(bytes_.size());
  }
}

void ColumnString::SaveBody(wire::WireOutput& out) const {
  for (size_t i = 0; i < ends_.size(); ++i) out.WriteString(View(i));
}

// --- FixedString(N) -----------------------------------------------------------

ColumnFixedString::ColumnFixedString(size_t n) : Column(Type::CreateFixedString(n)), n_(n) {}

void ColumnFixedString::Append(std::string_view value) {
  if (value.size() > n_) {
    throw ValidationError("value of " + std::to_string(value.size()) +
                          " bytes does not fit in FixedString(" + std::to_string(n_) + ")");
  }
  bytes_.append(value.data(), value.size());
  bytes_.append(n_ - value.size(), '\0');
  ++rows_;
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
    size_t k = std::min(left, kChunk);
    size_t old = bytes_.size();
    bytes_.resize(old + k);
    in.ReadRaw(bytes_.data() + old, k);
    left -= k;
  }
  rows_ += rows;
}

void ColumnFixedString::SaveBody(wire::WireOutput& out) const {
  out.WriteRaw(bytes_.data(), bytes_.size());
}

}  // namespace clickhouse
