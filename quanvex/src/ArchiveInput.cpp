// The reading checks of the archives: the stream under boost's text and
// binary input archives, bounded string reads, the table of declared classes
// and objects, and the end of a whole archive.
#include "quanvex/serialization/ArchiveInput.h"

#include "quanvex/serialization/Archives.h"

#include <boost/serialization/extended_type_info.hpp>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace qvx::serialization {
struct InputBufferProbe {
    std::streambuf* buffer = nullptr;
};
}  // namespace qvx::serialization

// boost keeps the stream of an input archive to itself, but lets its
// load_access read an archive's primitives; these two specialisations of
// load_access's one member, for a type of ours that no archive ever loads,
// hand out the stream buffer instead. Nothing else instantiates them.
namespace boost::archive {
template <>
void load_access::load_primitive<text_iarchive, qvx::serialization::InputBufferProbe>(
    text_iarchive& ar, qvx::serialization::InputBufferProbe& probe) {
    // The text archive keeps its stream, the binary one the stream buffer itself, which is why the
    // two specialisations reach the buffer differently. Either way the pointer is borrowed.
    probe.buffer = ar.is.rdbuf();
}
template <>
void load_access::load_primitive<binary_iarchive, qvx::serialization::InputBufferProbe>(
    binary_iarchive& ar, qvx::serialization::InputBufferProbe& probe) {
    probe.buffer = &ar.m_sb;
}
}  // namespace boost::archive

namespace qvx::serialization {

char archiveClassTableKey = 0;

void throwInputStreamError() {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

std::streambuf& inputBuffer(boost::archive::text_iarchive& ar) {
    InputBufferProbe probe;
    boost::archive::load_access::load_primitive(ar, probe);
    return *probe.buffer;
}

std::streambuf& inputBuffer(boost::archive::binary_iarchive& ar) {
    InputBufferProbe probe;
    boost::archive::load_access::load_primitive(ar, probe);
    return *probe.buffer;
}

// Measures the rest by seeking to the end and back: position 10 and end 50 give 40. A buffer that
// cannot seek gives nullopt, which callers must take as "unknown", not as zero.
std::optional<size_t> bytesLeft(std::streambuf& buffer) {
    const std::streampos at = buffer.pubseekoff(0, std::ios::cur, std::ios::in);
    if (at == std::streampos(-1)) return std::nullopt;
    const std::streampos end = buffer.pubseekoff(0, std::ios::end, std::ios::in);
    // Restored before the end is judged, so a failed measurement also leaves the reading position
    // where it was.
    buffer.pubseekpos(at, std::ios::in);
    if (end == std::streampos(-1) || end < at) return std::nullopt;
    return size_t(end - at);
}

void readStringBytes(std::streambuf& buffer, size_t len, std::string& s) {
    s.clear();
    const std::optional<size_t> left = bytesLeft(buffer);
    // Checked before any memory is taken, so a corrupt length fails here and not in a huge resize.
    if (left && len > *left) throwInputStreamError();
    while (s.size() < len) {
        const size_t at = s.size();
        // With a known remainder the string is read in one piece. Otherwise it grows by at most
        // kReadPiece a round, so memory use follows the bytes that really arrive.
        const size_t n = left ? len : std::min(kReadPiece, len - at);
        s.resize(at + n);
        if (buffer.sgetn(&s[at], std::streamsize(n)) != std::streamsize(n)) {
            s.clear();
            throwInputStreamError();
        }
    }
}

// ---- classes and objects --------------------------------------------------------

ArchiveClassTable::Named* ArchiveClassTable::find(
    const boost::serialization::extended_type_info* type) {
    for (auto& n : named) {
        if (n.type == type) return &n;
    }
    return nullptr;
}

// A class seen for the first time takes the next id. While its preamble has not been read it
// becomes pending, so that the next preamble() call is credited to it; an initialized class has no
// preamble to come.
void ArchiveClassTable::baseFollows(const boost::serialization::extended_type_info* type) {
    Named* n = find(type);
    if (!n) {
        named.push_back({type, declared++, false});
        pending = type;
    } else if (!n->initialized) {
        pending = type;
    }
}

// Only reserves the id. The preamble is expected later, when pointerClassId() meets that id.
void ArchiveClassTable::pointerFollows(const boost::serialization::extended_type_info* type) {
    if (!find(type)) named.push_back({type, declared++, false});
}

// Must run before trackingLevel(), which reads namedPreamble. A pending class was counted when it
// was named; a preamble with nothing pending belongs to an unnamed class, which takes up an id
// here.
void ArchiveClassTable::preamble() {
    namedPreamble = pending != nullptr;
    if (pending) {
        if (Named* n = find(pending)) n->initialized = true;
        pending = nullptr;
    } else {
        ++declared;
    }
}

void ArchiveClassTable::trackingLevel(bool tracked) {
    QVX_CHECK(!tracked || namedPreamble,
              "the archive tracks the objects of a class that no pointer stands for");
}

// Entered as initialized from the start, so neither a base nor a pointer of this class makes a
// preamble pending.
void ArchiveClassTable::uninformedClass(const boost::serialization::extended_type_info* type) {
    if (!find(type)) named.push_back({type, declared++, true});
}

// Ids are dense. With 3 classes declared, 0 to 2 name known ones, 3 announces a new one whose key
// goes to newClassKey(), and 4 is refused; -1 is boost's mark for a null pointer.
void ArchiveClassTable::pointerClassId(int cid) {
    if (cid == -1) return;
    QVX_CHECK(cid >= 0 && size_t(cid) <= declared,
              "the archive gives a pointer the class id {}, it has declared {} classes", cid,
              declared);
    for (const auto& n : named) {
        if (n.id == size_t(cid) && !n.initialized) pending = n.type;
    }
}

void ArchiveClassTable::newClassKey(const char* key,
                                    const boost::serialization::extended_type_info* type) {
    // boost refuses a key that no library registered.
    if (!type) return;
    QVX_CHECK(!find(type), "the archive declares the class {} a second time", key);
    named.push_back({type, declared++, false});
    pending = type;
}

// The same dense numbering for objects: with 5 declared, 0 to 4 refer back, 5 declares the next
// and raises the count to 6, and 6 is refused.
void ArchiveClassTable::objectId(size_t oid) {
    QVX_CHECK(oid <= objects, "the archive gives the object id {}, it has declared {} objects", oid,
              objects);
    if (oid == objects) ++objects;
}

// ---- the ends of an archive -------------------------------------------------------

std::istream& checkArchiveHeader(std::istream& is, ArchiveEnd kind) {
    if (kind == ArchiveEnd::Xml) return is;
    std::streambuf& buffer = *is.rdbuf();
    const std::streampos at = buffer.pubseekoff(0, std::ios::cur, std::ios::in);
    // Without seeking, the bytes peeked at could not be put back for boost, so such a stream goes
    // on unchecked.
    if (at == std::streampos(-1)) return is;
    const size_t expected = std::strlen(boost::archive::BOOST_ARCHIVE_SIGNATURE());
    size_t len = 0;
    bool read = false;
    if (kind == ArchiveEnd::Binary) {
        uint64_t raw = 0;
        read = buffer.sgetn(reinterpret_cast<char*>(&raw), 8) == 8;
        len = size_t(raw);
    } else {
        using traits = std::streambuf::traits_type;
        auto c = buffer.sgetc();
        while (c != traits::eof() && std::isspace(c)) c = buffer.snextc();
        // At most four digits are taken, which keeps len from overflowing. A fifth digit right
        // after them makes the header invalid below.
        for (int digits = 0; c != traits::eof() && std::isdigit(c) && digits < 4; ++digits) {
            len = len * 10 + size_t(c - '0');
            read = true;
            c = buffer.snextc();
        }
        read = read && (c == traits::eof() || !std::isdigit(c));
    }
    // Rewound before the verdict, since boost reads the signature again from its start.
    buffer.pubseekpos(at, std::ios::in);
    if (!read || len != expected) {
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::invalid_signature));
    }
    return is;
}

void checkArchiveEnd(std::streambuf& buffer, ArchiveEnd end) {
    auto next = [&]() { return buffer.sbumpc(); };
    using traits = std::streambuf::traits_type;
    bool whole = true;
    switch (end) {
        case ArchiveEnd::Text:
            // text_oarchive ends its data with one line feed.
            whole = next() == '\n' && next() == traits::eof();
            break;
        case ArchiveEnd::Binary:
            whole = next() == traits::eof();
            break;
        case ArchiveEnd::Xml: {
            // The end tag of the document, between layout white space; left
            // in place, since boost's XML archive reads it when it closes.
            const std::streampos at = buffer.pubseekoff(0, std::ios::cur, std::ios::in);
            // A stream that cannot seek counts as whole, because the end tag could not be put
            // back.
            if (at == std::streampos(-1)) break;
            auto c = next();
            while (c != traits::eof() && std::isspace(c)) c = next();
            // The step reads one character ahead, so after the last tag character c already holds
            // what follows the tag, ready for the white space loop.
            for (const char* tag = "</boost_serialization>"; *tag && whole; ++tag, c = next()) {
                whole = c == *tag;
            }
            while (whole && c != traits::eof() && std::isspace(c)) c = next();
            whole = whole && c == traits::eof();
            buffer.pubseekpos(at, std::ios::in);
            break;
        }
    }
    if (!whole) throwInputStreamError();
}

}  // namespace qvx::serialization
