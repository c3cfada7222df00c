// Archive body of Parameter: "count", then one "Item" (a ParamItemRecord) per
// entry in name order. Loading merges into the parameters the object already
// holds: an entry the archive names replaces the held one, whatever its
// type; entries it does not name keep their values (an indicator keeps the
// defaults its constructor set for parameters an older archive lacks).
#pragma once

#include "quanvex/serialization/ParamItemRecord.h"

#include "quanvex/Parameter.h"

#include <cstddef>
#include <cstdint>
#include <iostream>

namespace qvx {

template <class Archive>
void Parameter::save(Archive& ar, const unsigned int) const {
    std::size_t count = m_params.size();
    ar << boost::serialization::make_nvp("count", count);
    for (const auto& [name, value] : m_params) {
        const ParamItemRecord record(name, value);
        ar << boost::serialization::make_nvp("Item", record);
    }
}

template <class Archive>
void Parameter::load(Archive& ar, const unsigned int version) {
    serialization::checkClassVersion(version, 0, "qvx::Parameter");
    std::size_t count = 0;
    ar >> boost::serialization::make_nvp("count", count);
    serialization::checkCount(ar, count);
    for (std::size_t i = 0; i < count; ++i) {
        // A fresh record per entry: nothing of one entry reaches the next.
        ParamItemRecord record;
        ar >> boost::serialization::make_nvp("Item", record);
        boost::any value = record.heldValue();
        if (value.empty()) {
            std::cout << "Unknown type! [Parameter::load]" << std::endl;
            continue;
        }
        m_params[record.name] = std::move(value);
    }
}

}  // namespace qvx
