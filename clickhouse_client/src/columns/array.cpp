// Array(T) columns.
#include "clickhouse/columns/array.h"

#include <stdexcept>

#include "clickhouse/exceptions.h"
#include "columns/fixed_io.h"
#include "limits.h"

namespace clickhouse {

// Stores array rows flat: nested_ holds the elements of all rows end to end, and offsets_ holds
// the running end position of each row, so rows [a,b], [], [c] give offsets 2, 2, 3. A row's
// length is its end minus its Begin. Methods that add rows must keep the last offset equal to the
// nested size, which SaveBody checks before it writes offsets and then elements.
ColumnArray::ColumnArray(ColumnRef nested)
    : Column(Type::CreateArray(nested ? nested->Type() : nullptr)), nested_(std::move(nested)) {
    if (nested_->Size() != 0) {
        // Treat existing elements as one row, so the column stays consistent.
        offsets_.push_back(nested_->Size());
    }
}

void ColumnArray::AppendAsColumn(const ColumnRef& values) {
    nested_->Append(values);
    // Recorded after the append, so the offset includes the new elements; an empty column repeats
    // the previous offset.
    offsets_.push_back(nested_->Size());
}

size_t ColumnArray::GetSize(size_t i) const {
    if (i >= offsets_.size()) throw std::out_of_range("ColumnArray: row " + std::to_string(i));
    return static_cast<size_t>(offsets_[i] - Begin(i));
}

ColumnRef ColumnArray::GetAsColumn(size_t i) const {
    if (i >= offsets_.size()) throw std::out_of_range("ColumnArray: row " + std::to_string(i));
    return nested_->Slice(static_cast<size_t>(Begin(i)),
                          static_cast<size_t>(offsets_[i] - Begin(i)));
}

void ColumnArray::Clear() {
    nested_->Clear();
    offsets_.clear();
}

// Repeating the last end makes an empty row without touching nested_.
void ColumnArray::AppendDefault() { offsets_.push_back(offsets_.empty() ? 0 : offsets_.back()); }

void ColumnArray::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnArray>() : nullptr;
    if (!o) throw ValidationError("cannot append a non-Array column to " + type_->GetName());
    CheckSameType(*o);
    uint64_t base = offsets_.empty() ? 0 : offsets_.back();
    nested_->Append(o->nested_);
    // Shifts the other column's ends past the existing elements: with base 3, ends 2 and 5 become
    // 5 and 8.
    for (uint64_t off : o->offsets_) offsets_.push_back(base + off);
}

ColumnRef ColumnArray::Slice(size_t begin, size_t len) const {
    // Starts from an empty nested column, because the constructor would turn existing elements
    // into an extra row.
    auto out = std::make_shared<ColumnArray>(nested_->CloneEmpty());
    if (begin >= offsets_.size()) return out;
    len = std::min(len, offsets_.size() - begin);
    uint64_t b = Begin(begin);
    uint64_t e = offsets_[begin + len - 1];
    out->nested_ = nested_->Slice(static_cast<size_t>(b), static_cast<size_t>(e - b));
    // Rebased to the slice's first element: ends 5 and 8 with b = 3 become 2 and 5.
    for (size_t i = begin; i < begin + len; ++i) out->offsets_.push_back(offsets_[i] - b);
    return out;
}

ColumnRef ColumnArray::CloneEmpty() const {
    return std::make_shared<ColumnArray>(nested_->CloneEmpty());
}

void ColumnArray::LoadBody(wire::WireInput& in, size_t rows) {
    size_t old = offsets_.size();
    uint64_t base = old == 0 ? 0 : offsets_.back();
    // The wire offsets of this block start again at 0.
    detail::LoadFixed(in, offsets_, rows);
    uint64_t prev = 0;
    for (size_t i = old; i < offsets_.size(); ++i) {
        uint64_t off = offsets_[i];
        // Equal offsets are valid empty rows; a decrease would make the unsigned row length wrap.
        if (off < prev) throw ProtocolError("malformed block: Array offsets decrease");
        // Offsets are cumulative, so this limits the elements of the whole block, not of one row.
        if (off > limits::kMaxArrayElements) {
            throw ProtocolError("malformed block: Array of " + std::to_string(off) +
                                " elements exceeds the limit");
        }
        prev = off;
        offsets_[i] = base + off;
    }
    // The last wire offset, before base is added, is the number of elements that follow.
    nested_->LoadBody(in, static_cast<size_t>(prev));
}

void ColumnArray::SaveBody(wire::WireOutput& out) const {
    if ((offsets_.empty() ? 0 : offsets_.back()) != nested_->Size()) {
        throw ValidationError("Array column offsets do not match its elements");
    }
    detail::SaveFixed(out, offsets_);
    nested_->SaveBody(out);
}

}  // namespace clickhouse
