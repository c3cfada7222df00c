// Helpers of the archive tests: saving and loading one object in each of the
// three archive kinds, and the golden files' folder.
#pragma once

#include "quanvex/serialization/Archives.h"

#include "quanvex/serialization/ArchiveInput.h"
#include "quanvex/serialization/ArchiveStream.h"
#include "quanvex/serialization/IndicatorArchive.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvx_test {

// The three archive kinds, as the system's readers name them.
using ArchiveKind = qvx::serialization::ArchiveEnd;

inline const char* kindName(ArchiveKind k) {
    return k == ArchiveKind::Text ? "text" : k == ArchiveKind::Xml ? "xml" : "binary";
}

inline const std::vector<ArchiveKind>& allKinds() {
    static const std::vector<ArchiveKind> kinds{ArchiveKind::Text, ArchiveKind::Xml,
                                                ArchiveKind::Binary};
    return kinds;
}

// The whole archive of one object, header included; in XML the object is the
// element `name`.
template <class T>
std::string saveArchive(ArchiveKind kind, const T& value, const char* name = "item") {
    std::ostringstream os;
    qvx::serialization::prepareArchiveStream(os);
    {
        switch (kind) {
            case ArchiveKind::Text: {
                boost::archive::text_oarchive oa(os);
                oa << boost::serialization::make_nvp(name, value);
                break;
            }
            case ArchiveKind::Xml: {
                boost::archive::xml_oarchive oa(os);
                oa << boost::serialization::make_nvp(name, value);
                break;
            }
            case ArchiveKind::Binary: {
                boost::archive::binary_oarchive oa(os);
                oa << boost::serialization::make_nvp(name, value);
                break;
            }
        }
    }
    return os.str();
}

// Reads the one object of a whole archive as the system's readers do
// (quanvex/serialization/ArchiveInput.h). The XML read here is of the tests'
// own files and their edits: XML archives are read only from trusted places.
template <class T>
void loadArchive(ArchiveKind kind, const std::string& text, T& value, const char* name = "item") {
    namespace qs = qvx::serialization;
    std::istringstream is(text);
    qs::prepareArchiveStream(is);
    const auto item = boost::serialization::make_nvp(name, value);
    switch (kind) {
        case ArchiveKind::Text:
            qs::loadWholeArchive<boost::archive::text_iarchive>(is, item, kind);
            break;
        case ArchiveKind::Xml:
            qs::loadWholeArchive<boost::archive::xml_iarchive>(is, item, kind);
            break;
        case ArchiveKind::Binary:
            qs::loadWholeArchive<boost::archive::binary_iarchive>(is, item, kind);
            break;
    }
}

// Loads an indicator list saved as "tree"; the text of the exception, or ""
// when it loaded.
inline std::string listLoadFailure(ArchiveKind kind, const std::string& data) {
    try {
        std::vector<qvx::Indicator> got;
        loadArchive(kind, data, got, "tree");
        return "";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return what.empty() ? "exception" : what;
    }
}

template <class T>
T roundTrip(ArchiveKind kind, const T& value) {
    T out;
    loadArchive(kind, saveArchive(kind, value), out);
    return out;
}

// The golden archive <dir>/<stem>.txt, .xml or .bin.
inline std::string goldenPath(const std::string& dir, const std::string& stem, ArchiveKind k) {
    const char* ext = k == ArchiveKind::Text ? "txt" : k == ArchiveKind::Xml ? "xml" : "bin";
    return dir + "/" + stem + "." + ext;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// An element of boost's XML archive: its name, attributes, text and children.
struct XmlNode {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    std::vector<XmlNode> children;

    std::vector<std::string> childNames() const {
        std::vector<std::string> out;
        for (const auto& c : children) out.push_back(c.name);
        return out;
    }
    const XmlNode& child(const std::string& n) const {
        for (const auto& c : children) {
            if (c.name == n) return c;
        }
        throw std::runtime_error("no element " + n + " in " + name);
    }
    // Every element below this one (itself included), in document order.
    void walk(const std::function<void(const XmlNode&)>& f) const {
        f(*this);
        for (const auto& c : children) c.walk(f);
    }
};

// Parses the element tree of an XML archive (the prolog and the DOCTYPE are
// skipped); the root is the "boost_serialization" element.
inline XmlNode parseXml(const std::string& xml) {
    size_t pos = xml.find("<boost_serialization");
    if (pos == std::string::npos) throw std::runtime_error("not an XML archive");
    std::function<XmlNode()> element = [&]() {
        XmlNode n;
        size_t end = xml.find('>', pos);
        std::string tag = xml.substr(pos + 1, end - pos - 1);
        bool closed = !tag.empty() && tag.back() == '/';
        if (closed) tag.pop_back();
        size_t sp = tag.find_first_of(" \t");
        n.name = tag.substr(0, sp);
        while (sp != std::string::npos) {
            size_t eq = tag.find('=', sp);
            if (eq == std::string::npos) break;
            size_t k0 = tag.find_first_not_of(" \t", sp);
            size_t q0 = tag.find('"', eq), q1 = tag.find('"', q0 + 1);
            n.attrs[tag.substr(k0, eq - k0)] = tag.substr(q0 + 1, q1 - q0 - 1);
            sp = tag.find_first_of(" \t", q1);
        }
        pos = end + 1;
        if (closed) return n;
        for (;;) {
            size_t lt = xml.find('<', pos);
            n.text += xml.substr(pos, lt - pos);
            pos = lt;
            if (xml.compare(pos, 2, "</") == 0) {
                pos = xml.find('>', pos) + 1;
                break;
            }
            n.children.push_back(element());
        }
        // Only leaf elements keep their text; layout white space goes.
        if (!n.children.empty()) n.text.clear();
        return n;
    };
    return element();
}

}  // namespace qvx_test
