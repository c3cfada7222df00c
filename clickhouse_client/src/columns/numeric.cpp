// Fixed-width numeric columns.
#include "clickhouse/columns/numeric.h"

#include "clickhouse/exceptions.h"
#include "columns/fixed_io.h"

namespace clickhouse {

// Stores the rows as a plain vector of T, whose memory is also their wire form, so loading, saving
// and slicing go to the shared fixed-width helpers. Loading adds to the rows already held and does
// not replace them. The member templates are defined in this source file, so other sources can
// link only against the instantiations listed at its end; a further T needs its own line there.
template <typename T>
ColumnVector<T>::ColumnVector() : Column(Type::CreateSimple<T>()) {}

template <typename T>
ColumnVector<T>::ColumnVector(std::vector<T> data)
    : Column(Type::CreateSimple<T>()), data_(std::move(data)) {}

template <typename T>
void ColumnVector<T>::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnVector<T>>() : nullptr;
    if (!o) {
        throw ValidationError("cannot append a column of type " +
                              (other ? other->Type()->GetName() : std::string("(null)")) +
                              " to a column of type " + type_->GetName());
    }
    data_.insert(data_.end(), o->data_.begin(), o->data_.end());
}

template <typename T>
ColumnRef ColumnVector<T>::Slice(size_t begin, size_t len) const {
    // A begin past the end gives an empty column and len is clipped: of 5 rows, Slice(3, 10) holds
    // the last two.
    return std::make_shared<ColumnVector<T>>(detail::SliceVector(data_, begin, len));
}

template <typename T>
ColumnRef ColumnVector<T>::CloneEmpty() const {
    return std::make_shared<ColumnVector<T>>();
}

template <typename T>
void ColumnVector<T>::LoadBody(wire::WireInput& in, size_t rows) {
    detail::LoadFixed(in, data_, rows);
}

template <typename T>
void ColumnVector<T>::SaveBody(wire::WireOutput& out) const {
    detail::SaveFixed(out, data_);
}

template class ColumnVector<uint8_t>;
template class ColumnVector<uint16_t>;
template class ColumnVector<uint32_t>;
template class ColumnVector<uint64_t>;
template class ColumnVector<int8_t>;
template class ColumnVector<int16_t>;
template class ColumnVector<int32_t>;
template class ColumnVector<int64_t>;
template class ColumnVector<float>;
template class ColumnVector<double>;

}  // namespace clickhouse
