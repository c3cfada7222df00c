// The one entry to Boost.Serialization for the archive bodies of the host
// types, and the few reading helpers they share.
//
// Visibility. The plug-ins are built with hidden symbols. A plug-in that kept
// hidden copies of boost's per-type records of the host types (their
// extended_type_info, serializers and singletons) would register them beside
// the host's, and boost 1.74, when the plug-in unloads, withdraws every
// typeid record of such a type, the host's included: after curvepack was
// unloaded the host could no longer save its own indicators. So boost's
// templates are declared here with default visibility: their instances for
// host types (all of default visibility) are one per process, the host's,
// while the instances for a plug-in's own hidden classes stay in the plug-in
// and leave with it. Every library that carries archive bodies includes this
// header before any other boost serialization header (except access.hpp and
// split_member.hpp, which the host classes' declarations include and which
// hold no such templates).
//
// Reading. A damaged or hostile archive may hold any length or count. The
// helpers below read what boost's own forms read, byte for byte, but grow
// their target only as the data arrives, so a huge count ends in an input
// stream error at the end of the data instead of one huge allocation; and a
// bool of a binary archive is read as its byte and refused unless it is 0 or
// 1 (boost would load any byte into a bool).
#pragma once

#pragma GCC visibility push(default)
#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/access.hpp>
#include <boost/serialization/array_optimization.hpp>
#include <boost/serialization/array_wrapper.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#pragma GCC visibility pop

#include "quanvex/exception.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace boost::archive {
class binary_iarchive;
}

namespace qvx {
class Datetime;
class Stock;
}  // namespace qvx

namespace qvx::serialization {

template <class Archive>
constexpr bool isBinaryInput = std::is_same_v<Archive, boost::archive::binary_iarchive>;

// Pieces in which the helpers grow what they read.
constexpr size_t kReadPiece = size_t(1) << 16;

// boost 1.74 no longer compares the class version an archive gives a class
// with the class's own (that check is compiled out), so every load body of
// these archives makes it first: an archive of a newer version of the class
// fails before any of its items is read.
inline void checkClassVersion(unsigned int stored, unsigned int declared, const char* cls) {
    if (stored > declared) {
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::unsupported_class_version, cls));
    }
}

// A std::string item, in the archive's own string form.
template <class Archive>
void loadString(Archive& ar, const char* name, std::string& s) {
    if constexpr (isBinaryInput<Archive>) {
        // The binary form: the length as a raw std::size_t, then the bytes.
        std::size_t len = 0;
        ar.load_binary(&len, sizeof(len));
        s.clear();
        while (s.size() < len) {
            const size_t at = s.size();
            const size_t n = std::min(kReadPiece, len - at);
            s.resize(at + n);
            ar.load_binary(&s[at], n);
        }
    } else {
        ar >> boost::serialization::make_nvp(name, s);
    }
}

// A bool item.
template <class Archive>
void loadFlag(Archive& ar, const char* name, bool& b) {
    if constexpr (isBinaryInput<Archive>) {
        unsigned char byte = 0;
        ar.load_binary(&byte, 1);
        QVX_CHECK(byte <= 1, "the bool item {} of the archive holds the byte {}", name,
                  unsigned(byte));
        b = byte == 1;
    } else {
        ar >> boost::serialization::make_nvp(name, b);
    }
}

// A bool member of a body that serializes in one function for both ways.
template <class Archive>
void serializeFlag(Archive& ar, const char* name, bool& b) {
    if constexpr (Archive::is_loading::value) {
        loadFlag(ar, name, b);
    } else {
        ar << boost::serialization::make_nvp(name, b);
    }
}

// A std::vector in boost's form ("count", "item_version" for vectors of class
// objects, then the items; a vector of doubles in a binary archive is its
// count and then the values as one block).
template <class Archive, class U>
void loadVector(Archive& ar, std::vector<U>& t) {
    namespace bs = boost::serialization;
    t.clear();
    bs::collection_size_type count(0);
    ar >> bs::make_nvp("count", count);
    const size_t n = count;
    if constexpr (bs::use_array_optimization<Archive>::template apply<U>::type::value) {
        // As boost's vector: archives of library versions 4 and 5 carry an
        // item version here.
        const auto lv = ar.get_library_version();
        if (lv == bs::library_version_type(4) || lv == bs::library_version_type(5)) {
            unsigned int item_version = 0;
            ar >> bs::make_nvp("item_version", item_version);
        }
        while (t.size() < n) {
            const size_t at = t.size();
            const size_t piece = std::min(kReadPiece, n - at);
            t.resize(at + piece);
            ar >> bs::make_array<U, bs::collection_size_type>(t.data() + at,
                                                              bs::collection_size_type(piece));
        }
    } else {
        bs::item_version_type item_version(0);
        if (bs::library_version_type(3) < ar.get_library_version()) {
            ar >> bs::make_nvp("item_version", item_version);
        }
        for (size_t i = 0; i < n; ++i) {
            U item{};
            ar >> bs::make_nvp("item", item);
            t.push_back(std::move(item));
        }
    }
}

}  // namespace qvx::serialization

namespace boost::serialization {

// The vectors the host archives carry read through loadVector; they are
// written by boost's own vector form. These overloads are more specialised
// than boost's vector load, so every body that includes this header uses them.
template <class Archive>
void load(Archive& ar, std::vector<double>& t, const unsigned int) {
    qvx::serialization::loadVector(ar, t);
}

template <class Archive>
void load(Archive& ar, std::vector<qvx::Datetime>& t, const unsigned int) {
    qvx::serialization::loadVector(ar, t);
}

template <class Archive>
void load(Archive& ar, std::vector<qvx::Stock>& t, const unsigned int) {
    qvx::serialization::loadVector(ar, t);
}

}  // namespace boost::serialization
