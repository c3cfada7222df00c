// One object in a boost text archive (opened with no flags, its standard
// header first) and back: how the factor store keeps a formula (an Indicator)
// and a block in its meta table. The library that includes this carries the
// text-archive bodies itself. Reading an Indicator finds each implementation
// class by its export key, so a formula that holds a plug-in's indicator can
// be read only while that plug-in is loaded (else boost's "unregistered
// class" archive_exception). Reading takes the whole text: a text with
// anything missing or added fails. Failures are the archive's exceptions and
// the checks' qvx::exception.
#pragma once

#include "quanvex/serialization/TextArchives.h"

#include "quanvex/serialization/ArchiveInput.h"
#include "quanvex/serialization/ArchiveStream.h"
#include "quanvex/serialization/IndicatorArchive.h"

#include <sstream>
#include <string>

namespace qvx::serialization {

template <class T>
std::string saveTextArchive(const T& value) {
    std::ostringstream os;
    prepareArchiveStream(os);
    {
        boost::archive::text_oarchive oa(os);
        oa << value;
    }
    return os.str();
}

template <class T>
void loadTextArchive(const std::string& text, T& value) {
    std::istringstream is(text);
    prepareArchiveStream(is);
    loadWholeArchive<boost::archive::text_iarchive>(is, value, ArchiveEnd::Text);
}

}  // namespace qvx::serialization
