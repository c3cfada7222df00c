// Helpers of the archive tests: saving and loading one object in each of the
// three archive kinds, and the golden files' folder.
#pragma once

#include "quanvex/serialization/Archives.h"
#include "quanvex/serialization/IndicatorArchive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qvx_test {

enum class ArchiveKind { Text, Xml, Binary };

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

template <class T>
void loadArchive(ArchiveKind kind, const std::string& text, T& value, const char* name = "item") {
    std::istringstream is(text);
    switch (kind) {
        case ArchiveKind::Text: {
            boost::archive::text_iarchive ia(is);
            ia >> boost::serialization::make_nvp(name, value);
            break;
        }
        case ArchiveKind::Xml: {
            boost::archive::xml_iarchive ia(is);
            ia >> boost::serialization::make_nvp(name, value);
            break;
        }
        case ArchiveKind::Binary: {
            boost::archive::binary_iarchive ia(is);
            ia >> boost::serialization::make_nvp(name, value);
            break;
        }
    }
}

template <class T>
T roundTrip(ArchiveKind kind, const T& value) {
    T out;
    loadArchive(kind, saveArchive(kind, value), out);
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

}  // namespace qvx_test
