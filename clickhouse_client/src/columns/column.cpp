// Shared parts of the Column base class.
#include "clickhouse/columns/column.h"

#include "clickhouse/exceptions.h"

namespace clickhouse {

// Guards appends by comparing full types, not just column classes, and throws ValidationError
// naming both types.
void Column::CheckSameType(const Column& other) const {
    if (!type_->IsEqual(*other.type_)) {
        throw ValidationError("cannot append a column of type " + other.type_->GetName() +
                              " to a column of type " + type_->GetName());
    }
}

// Always throws, so control never returns to the caller; wanted completes the message.
void Column::ThrowBadCast(const char* wanted) const {
    throw ValidationError("column of type " + type_->GetName() + " is not a " + wanted);
}

}  // namespace clickhouse
