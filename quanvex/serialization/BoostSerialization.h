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
// header before any other boost serialization header, except access.hpp and
// split_member.hpp, which the host classes' declarations include through
// Access.h with the same visibility.
//
// Reading. A damaged or hostile archive may hold any length or count. The
// helpers below read what boost's own forms read, byte for byte, and check
// every read: a string of a text or binary archive is read here from the
// archive's stream (boost's own text form does not check that its bytes
// arrived), into an emptied string, and a length or count larger than the
// data left is refused with boost's input stream error before anything is
// allocated. Where the stream cannot tell what is left (a stream that cannot
// seek, an XML archive) the target grows only as the data arrives. A bool of
// a binary archive is read as its byte and refused unless it is 0 or 1 (boost
// would load any byte into a bool).
//
// Class and object ids. boost 1.74 follows the class id of a pointer and the
// object id of a tracked object without checking them against its own
// tables; the checking input archives of ArchiveInput.h refuse ids the
// archive has not declared. They learn what boost registers from the reads
// boost makes and from the notes the bodies below make before they load a
// base object or a pointer (ArchiveClassTable); the notes cost nothing with
// boost's own archives.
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
#include <optional>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::archive {
class binary_iarchive;
class text_iarchive;
}  // namespace boost::archive

namespace boost::serialization {
class extended_type_info;
}

namespace qvx {
class Datetime;
class Stock;
}  // namespace qvx

namespace qvx::serialization {

template <class Archive>
constexpr bool isBinaryInput = std::is_same_v<Archive, boost::archive::binary_iarchive>;
template <class Archive>
constexpr bool isTextInput = std::is_same_v<Archive, boost::archive::text_iarchive>;

// Pieces in which the helpers grow what they read when the data left is not known.
constexpr size_t kReadPiece = size_t(1) << 16;

// boost's error for data that ends before what it must hold.
[[noreturn]] QVX_API void throwInputStreamError();

// The stream buffer a text or binary input archive reads from.
QVX_API std::streambuf& inputBuffer(boost::archive::text_iarchive& ar);
QVX_API std::streambuf& inputBuffer(boost::archive::binary_iarchive& ar);

// The bytes left in a stream buffer, when it can tell (it can seek).
QVX_API std::optional<size_t> bytesLeft(std::streambuf& buffer);

// Reads len bytes of a string from the buffer into s (emptied first); fewer
// bytes left than len is the input stream error, before s grows.
QVX_API void readStringBytes(std::streambuf& buffer, size_t len, std::string& s);

// The bytes left in the archive's data, when known (text and binary archives
// over a stream that can seek).
template <class Archive>
std::optional<size_t> bytesLeft(Archive& ar) {
    if constexpr (isTextInput<Archive> || isBinaryInput<Archive>) {
        return bytesLeft(inputBuffer(ar));
    } else {
        return std::nullopt;
    }
}

// Refuses a count of items that the data left cannot hold, each item taking
// at least item_bytes.
template <class Archive>
void checkCount(Archive& ar, size_t count, size_t item_bytes = 1) {
    const std::optional<size_t> left = bytesLeft(ar);
    if (left && count > *left / item_bytes) throwInputStreamError();
}

// What an input archive has declared of its classes and objects, as far as
// the checks need it; kept as a helper of the archive. Class ids count from
// 0 in the order boost registers the classes: a class that has class
// information is registered and its information read at its first object
// ("preamble"), the static class of a pointer is registered before the
// pointer is read (its information follows with its first object), and a new
// class of a pointer is declared by its export key. Only the classes that can
// stand behind a pointer are kept by name (`named`); the others are counted.
struct QVX_API ArchiveClassTable {
    struct Named {
        const boost::serialization::extended_type_info* type;
        size_t id;
        bool initialized;
    };
    size_t declared = 0;
    size_t objects = 0;
    std::vector<Named> named;
    // The named class whose information the next preamble holds.
    const boost::serialization::extended_type_info* pending = nullptr;
    // Whether the preamble being read is of a named class.
    bool namedPreamble = false;

    // A base object of this class is loaded next.
    void baseFollows(const boost::serialization::extended_type_info* type);
    // A pointer of this static class is loaded next.
    void pointerFollows(const boost::serialization::extended_type_info* type);
    // boost reads the class information of a class's first object.
    void preamble();
    // The tracking level of that preamble: only a class that can stand
    // behind a pointer may be tracked (a reference to an object of any other
    // class would hand a pointer an object that is not an indicator).
    void trackingLevel(bool tracked);
    // The first object of a class without class information (a vector of
    // numbers) is being read: boost registered the class without a preamble.
    void uninformedClass(const boost::serialization::extended_type_info* type);
    // The class id of a pointer; refused unless null (-1), declared, or the next id.
    void pointerClassId(int cid);
    // The export key of the new class of a pointer, found as `type` (null for
    // a key no library registered); refused when the class is declared already.
    void newClassKey(const char* key, const boost::serialization::extended_type_info* type);
    // The object id of a tracked object; refused beyond the next id.
    void objectId(size_t oid);

private:
    Named* find(const boost::serialization::extended_type_info* type);
};

// The helper's key: one address for every library of the process.
QVX_API extern char archiveClassTableKey;

template <class Archive>
ArchiveClassTable& archiveClassTable(Archive& ar) {
    return ar.template get_helper<ArchiveClassTable>(&archiveClassTableKey);
}

template <class T>
const boost::serialization::extended_type_info* typeInfoOf() {
    return &boost::serialization::type_info_implementation<T>::type::get_const_instance();
}

// A base object item of a body that serializes in one function for both ways
// (boost's base-object form), noted first when loading.
template <class Base, class Archive, class Derived>
void serializeBase(Archive& ar, const char* name, Derived& self) {
    if constexpr (Archive::is_loading::value) archiveClassTable(ar).baseFollows(typeInfoOf<Base>());
    ar& boost::serialization::make_nvp(name, boost::serialization::base_object<Base>(self));
}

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

// A std::string item, in the archive's own string form, read into s emptied.
template <class Archive>
void loadString(Archive& ar, const char* name, std::string& s) {
    s.clear();
    if constexpr (isBinaryInput<Archive>) {
        // The binary form: the length as a raw std::size_t, then the bytes.
        std::size_t len = 0;
        ar.load_binary(&len, sizeof(len));
        readStringBytes(inputBuffer(ar), len, s);
    } else if constexpr (isTextInput<Archive>) {
        // The text form: the length as a number, one blank, then the bytes.
        std::size_t len = 0;
        ar >> len;
        std::streambuf& buffer = inputBuffer(ar);
        if (buffer.sbumpc() != ' ') throwInputStreamError();
        readStringBytes(buffer, len, s);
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
    if constexpr (bs::implementation_level<std::vector<U>>::value < bs::object_class_info) {
        archiveClassTable(ar).uninformedClass(typeInfoOf<std::vector<U>>());
    }
    t.clear();
    bs::collection_size_type count(0);
    ar >> bs::make_nvp("count", count);
    const size_t n = count;
    // An item takes at least one byte (in a binary block, its own size).
    if constexpr (bs::use_array_optimization<Archive>::template apply<U>::type::value) {
        checkCount(ar, n, sizeof(U));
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
        checkCount(ar, n);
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
