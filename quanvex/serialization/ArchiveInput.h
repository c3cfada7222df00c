// The input archives that every reader of the system opens: boost's text,
// binary and XML input archives with checks of what boost itself follows
// unchecked, and the reading of one object from a whole archive.
//
// CheckedInputArchive<boost's archive> is boost's archive (every body and
// export key of that archive kind serves it unchanged) that also refuses,
// with a qvx::exception, before boost uses them:
// - a pointer's class id other than the null id, a class the archive has
//   declared, or the next new one (boost would index its tables with it);
// - the export key of a new class that the archive has declared already
//   (boost would register it under its old id and write past its tables);
// - an export key that names no pointer loader of this archive kind;
// - an object id beyond the next new one;
// - a tracking level that tracks the objects of a class that cannot stand
//   behind a pointer (boost would hand a pointer that refers to one of them
//   an object of another class, or one on the stack);
// and reads the export keys of text and binary archives as the bodies read
// their strings (boost's read allocates what a key's length says).
// It follows boost's registration of classes through ArchiveClassTable
// (quanvex/serialization/BoostSerialization.h), so it reads the archives of
// the host types and of indicators, whose bodies keep that table informed.
//
// XML archives are read only from trusted places (the tests' own files):
// boost's XML parser is not made for hostile input.
#pragma once

#include "quanvex/serialization/ArchiveStream.h"
#include "quanvex/serialization/BoostSerialization.h"

#pragma GCC visibility push(default)
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/serialization/extended_type_info.hpp>
#pragma GCC visibility pop

#include <cstring>
#include <istream>
#include <streambuf>
#include <string>

namespace qvx::serialization {

// What an archive's writer puts after its object.
enum class ArchiveEnd { Text, Binary, Xml };

// Refuses, with boost's input stream error, anything in the buffer but the
// end that the writer of that archive kind puts after the object.
QVX_API void checkArchiveEnd(std::streambuf& buffer, ArchiveEnd end);

// Refuses, with boost's invalid signature error, a text or binary archive
// whose header does not begin with the length of boost's signature (boost
// would allocate what that length says); the buffer is left where it was.
// A buffer that cannot seek is left to boost.
QVX_API std::istream& checkArchiveHeader(std::istream& is, ArchiveEnd kind);

template <class Base>
class CheckedInputArchive : public Base {
public:
    CheckedInputArchive(std::istream& is, ArchiveEnd kind)
        : Base(checkArchiveHeader(is, kind)), m_buffer(*is.rdbuf()) {}

    // Called after the object was read: the rest of the data must be the
    // archive's own end.
    void checkEnd(ArchiveEnd end) { checkArchiveEnd(m_buffer, end); }

private:
    ArchiveClassTable& table() { return archiveClassTable(static_cast<Base&>(*this)); }

    void vload(boost::archive::class_id_type& t) override {
        static_cast<Base&>(*this) >> t;
        table().pointerClassId(int(t));
    }
    void vload(boost::archive::class_id_optional_type& t) override {
        static_cast<Base&>(*this) >> t;
        table().preamble();
    }
    void vload(boost::archive::class_name_type& t) override {
        if constexpr (isTextInput<Base> || isBinaryInput<Base>) {
            // boost's own read of the key allocates what its length says.
            std::string name;
            loadString(static_cast<Base&>(*this), "class_name", name);
            if (name.size() > BOOST_SERIALIZATION_MAX_KEY_SIZE - 1) {
                boost::serialization::throw_exception(boost::archive::archive_exception(
                    boost::archive::archive_exception::invalid_class_name));
            }
            char* buffer = t;
            std::memcpy(buffer, name.data(), name.size());
            buffer[name.size()] = '\0';
        } else {
            static_cast<Base&>(*this) >> t;
        }
        const char* key = t;
        const boost::serialization::extended_type_info* type =
            boost::serialization::extended_type_info::find(key);
        QVX_CHECK(!type || boost::archive::detail::archive_serializer_map<Base>::find(*type),
                  "the archive names the class {}, which this kind of archive cannot load", key);
        table().newClassKey(key, type);
    }
    void vload(boost::archive::tracking_type& t) override {
        if constexpr (isBinaryInput<Base>) {
            // boost would load the byte into a bool as it is.
            unsigned char byte = 0;
            this->load_binary(&byte, 1);
            QVX_CHECK(byte <= 1, "the archive gives a tracking level of {}", unsigned(byte));
            t = boost::archive::tracking_type(byte == 1);
        } else {
            static_cast<Base&>(*this) >> t;
        }
        table().trackingLevel(bool(t));
    }
    void vload(boost::archive::object_id_type& t) override {
        static_cast<Base&>(*this) >> t;
        table().objectId(size_t(t));
    }

    std::streambuf& m_buffer;
};

// Reads the one object of a whole archive from is (prepared with
// prepareArchiveStream for text and XML): boost's header, the object through
// a checking archive of kind Base, then the archive's end and nothing more.
template <class Base, class T>
void loadWholeArchive(std::istream& is, T&& item, ArchiveEnd end) {
    CheckedInputArchive<Base> ia(is, end);
    ia >> std::forward<T>(item);
    ia.checkEnd(end);
}

}  // namespace qvx::serialization
