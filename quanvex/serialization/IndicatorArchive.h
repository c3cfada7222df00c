// Archive bodies of IndicatorImp and Indicator, for every archive kind; the
// one header to include for saving or loading indicators (with the archive
// headers in quanvex/serialization/Archives.h or TextArchives.h first).
//
// IndicatorImp items, in order: "m_name", "m_params", "m_discard",
// "m_result_num", "m_context", "m_old_context", the flags "m_need_context",
// "m_is_python_object", "m_need_self_alike_compare", "m_is_serial",
// "m_need_calculate", "m_param_changed", "m_optype" (an int holding the node
// kind's byte), the nodes "m_left", "m_right", "m_three" (shared pointers,
// possibly null), "m_ind_params" (a map of shared pointers by name), then
// "act_result_num" and per result a "count" and that many "item" value texts
// (quanvex/serialization/ValueText.h). Indicator writes its implementation as
// the one item "m_imp": boost's shared pointer, whose "px" names the class by
// its export key the first time the class occurs, so one implementation that
// several handles share is written once and read back as one object.
//
// Loading fills the object that exists (the default-constructed one boost
// made for a pointer): the archive's members replace its values, its
// parameters are merged (entries the archive does not name keep the
// constructor's values), contexts are built again from stock and query
// through the host, and nothing is recalculated: the results are the stored
// ones and count as given values. A load refuses, with a qvx::exception, an
// archive that would corrupt the indicator: more than six result sets, a
// result length that no buffer can hold (a negative count read as unsigned),
// results of different lengths, a null indicator parameter, and a node that
// refers back to a node whose loading has not finished (a cycle). A length
// larger than the data that follows fails with boost's input stream error
// before the buffer grows (where the data left is not known, at the end of
// the data; the buffer grows only as values arrive). An object that fails to
// load keeps what was read into it before. The merged parameters skip the
// class's checks, so a loaded node runs baseCheckParam and _checkParam over
// all of them at its first calculation, which fails with the check's message
// if one refuses its value.
#pragma once

#include "quanvex/serialization/ParameterArchive.h"

#include "quanvex/indicator/Indicator.h"
#include "quanvex/indicator/IndicatorImp.h"
#include "quanvex/serialization/ValueText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qvx::serialization {

// The indicator objects of one input archive whose loading has begun and not
// finished, innermost last. Kept as a helper of the archive.
struct QVX_API IndicatorLoadTrail {
    std::vector<IndicatorImp*> open;
};

// The archive helper's key: one address for every library of the process.
QVX_API extern char indicatorLoadTrailKey;

template <class Archive>
IndicatorLoadTrail& indicatorLoadTrail(Archive& ar) {
    return ar.template get_helper<IndicatorLoadTrail>(&indicatorLoadTrailKey);
}

// Every indicator body calls this first when it loads, before anything that
// can fail (the IndicatorImp body does): until the pointer that loads the
// object has it, pointers of the archive may not refer to it, and if its
// loading fails that pointer frees it.
template <class Archive>
void markIndicatorLoading(Archive& ar, IndicatorImp* imp) {
    indicatorLoadTrail(ar).open.push_back(imp);
}

// The first step of the body of an indicator class: when loading, marks the
// object (markIndicatorLoading) and then checks the class version the archive
// gives the class against its own.
template <class Archive>
void beginIndicatorBody(Archive& ar, IndicatorImp* imp, unsigned int version, unsigned int declared,
                        const char* cls) {
    if constexpr (Archive::is_loading::value) {
        markIndicatorLoading(ar, imp);
        checkClassVersion(version, declared, cls);
    }
}

// How deep indicator pointers may nest in an archive: the pointer of an
// Indicator handle is at depth 1, the node pointers of its node (children,
// indicator parameters, the reference of an extended indicator), null or
// not, at depth 2, and so on; so a tree's nodes may lie at most 499 deep.
// Archives are written and read by recursion, and a deeper nesting would
// overflow the stack. In an optimised build a level takes about 1.5 KB of
// stack to read and 0.8 KB to write (the members beside the node pointers
// are read and written in frames of their own, which no deeper level
// holds), so an archive nested to the bound takes about 740 KiB to read:
// it fits a thread of kIndicatorArchiveStack (the 1 MiB default of a
// Windows thread, the smallest a user's thread is likely to have; threads
// of glibc take 8 MiB), with more than 250 KiB left for the caller
// (test_archive_stack.cpp measures it). Unoptimised sanitizer builds take up
// to about 7 KB a level, 4 MB at the bound, within the 8 MB of a main
// thread. Both ways check it, at each indicator pointer
// (IndicatorNestingLevel): saving a deeper tree fails, and so does loading a
// deeper archive, with a qvx::exception that names the bound, before the
// level beyond it is entered. So whatever the system writes it reads back.
constexpr size_t kMaxIndicatorNesting = 500;
// The smallest thread stack on which an archive nested to the bound is
// written and read in an optimised build.
constexpr size_t kIndicatorArchiveStack = size_t(1) << 20;

// The number of indicator pointers this thread is writing or reading now,
// one inside the other (one count for every archive of the thread).
QVX_API size_t& indicatorNesting();

// One level of indicator nesting for the lifetime of the object; refuses a
// level beyond kMaxIndicatorNesting.
class IndicatorNestingLevel {
public:
    explicit IndicatorNestingLevel(bool loading) : m_depth(indicatorNesting()) {
        if (m_depth >= kMaxIndicatorNesting) {
            if (loading) {
                QVX_THROW("the archive nests indicators deeper than {} levels",
                          kMaxIndicatorNesting);
            }
            QVX_THROW("an indicator nested deeper than {} levels cannot be archived",
                      kMaxIndicatorNesting);
        }
        ++m_depth;
    }
    ~IndicatorNestingLevel() { --m_depth; }
    IndicatorNestingLevel(const IndicatorNestingLevel&) = delete;
    IndicatorNestingLevel& operator=(const IndicatorNestingLevel&) = delete;

private:
    size_t& m_depth;
};

// The longest result a buffer can hold.
constexpr size_t kMaxResultLength =
    size_t(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);

}  // namespace qvx::serialization

namespace boost::serialization {

// Loading a shared pointer to an indicator: boost's form ("px", shared
// ownership of objects several pointers name), with two additions.
// - A "px" that refers to an object still being loaded (the node itself or
//   one that contains it) would make a cycle, and give a shared pointer an
//   object that is not finished; it is refused before any shared pointer
//   takes it.
// - boost 1.74 leaves an object whose loading through a pointer fails to
//   nobody (it is neither freed nor handed out); the object this pointer
//   began to load is freed here before the failure goes on.
template <class Archive>
void load(Archive& ar, std::shared_ptr<qvx::IndicatorImp>& t, const unsigned int version) {
    qvx::serialization::checkClassVersion(version, 1, "std::shared_ptr<qvx::IndicatorImp>");
    const qvx::serialization::IndicatorNestingLevel level(true);
    auto& trail = qvx::serialization::indicatorLoadTrail(ar).open;
    const size_t depth = trail.size();
    qvx::IndicatorImp* r = nullptr;
    try {
        qvx::serialization::archiveClassTable(ar).pointerFollows(
            qvx::serialization::typeInfoOf<qvx::IndicatorImp>());
        ar >> make_nvp("px", r);
    } catch (...) {
        if (trail.size() > depth) {
            qvx::IndicatorImp* unfinished = trail[depth];
            trail.resize(depth);
            delete unfinished;
        }
        throw;
    }
    if (trail.size() > depth) {
        // A new object was loaded here and is complete.
        trail.resize(depth);
    } else {
        QVX_CHECK(!r || std::find(trail.begin(), trail.end(), r) == trail.end(),
                  "the archive makes the indicator {} refer to itself or to a node that "
                  "holds it",
                  r->name());
    }
    auto& helper = ar.template get_helper<shared_ptr_helper<std::shared_ptr>>(shared_ptr_helper_id);
    helper.reset(t, r);
}

// Saving a shared pointer to an indicator: boost's form, within the bound of
// nesting that loading has.
template <class Archive>
void save(Archive& ar, const std::shared_ptr<qvx::IndicatorImp>& t, const unsigned int) {
    const qvx::serialization::IndicatorNestingLevel level(false);
    const qvx::IndicatorImp* p = t.get();
    ar << make_nvp("px", p);
}

// An entry of "m_ind_params": boost's pair form, "first" (the name) then
// "second"; the name is read as the other strings are (loadString), not by
// boost's string load, which allocates what the length says.
template <class Archive>
void serialize(Archive& ar, std::pair<const std::string, std::shared_ptr<qvx::IndicatorImp>>& p,
               const unsigned int) {
    if constexpr (Archive::is_loading::value) {
        qvx::serialization::loadString(ar, "first", const_cast<std::string&>(p.first));
    } else {
        ar << make_nvp("first", p.first);
    }
    ar& make_nvp("second", p.second);
}

}  // namespace boost::serialization

namespace qvx {

template <class Archive>
[[gnu::noinline]] void IndicatorImp::saveHead(Archive& ar) const {
    namespace bs = boost::serialization;
    ar << bs::make_nvp("m_name", m_name);
    ar << bs::make_nvp("m_params", m_params);
    ar << bs::make_nvp("m_discard", m_discard);
    ar << bs::make_nvp("m_result_num", m_result_num);
    ar << bs::make_nvp("m_context", m_context);
    ar << bs::make_nvp("m_old_context", m_old_context);
    ar << bs::make_nvp("m_need_context", m_need_context);
    ar << bs::make_nvp("m_is_python_object", m_is_python_object);
    ar << bs::make_nvp("m_need_self_alike_compare", m_need_self_alike_compare);
    ar << bs::make_nvp("m_is_serial", m_is_serial);
    ar << bs::make_nvp("m_need_calculate", m_need_calculate);
    ar << bs::make_nvp("m_param_changed", m_param_changed);
    int optype = static_cast<uint8_t>(m_optype);
    ar << bs::make_nvp("m_optype", optype);
}

template <class Archive>
[[gnu::noinline]] void IndicatorImp::saveResults(Archive& ar) const {
    namespace bs = boost::serialization;
    // The results are the leading filled slots; each is written with the
    // indicator's length (result 0's), a shorter one padded with "nan".
    size_t act_result_num = 0;
    while (act_result_num < std::min(m_result_num, MAX_RESULT_NUM) && m_pBuffer[act_result_num]) {
        ++act_result_num;
    }
    ar << bs::make_nvp("act_result_num", act_result_num);
    size_t count = size();
    std::string text;
    for (size_t r = 0; r < act_result_num; ++r) {
        ar << bs::make_nvp("count", count);
        const IndicatorImpBuffer& buf = *m_pBuffer[r];
        for (size_t i = 0; i < count; ++i) {
            text = serialization::resultValueText(i < buf.size() ? buf.data()[i] : std::nan(""));
            ar << bs::make_nvp("item", text);
        }
    }
}

template <class Archive>
void IndicatorImp::save(Archive& ar, const unsigned int) const {
    namespace bs = boost::serialization;
    saveHead(ar);
    ar << bs::make_nvp("m_left", m_left);
    ar << bs::make_nvp("m_right", m_right);
    ar << bs::make_nvp("m_three", m_three);
    ar << bs::make_nvp("m_ind_params", m_ind_params);
    saveResults(ar);
}

template <class Archive>
[[gnu::noinline]] void IndicatorImp::loadHead(Archive& ar, unsigned int version) {
    namespace bs = boost::serialization;
    serialization::markIndicatorLoading(ar, this);
    serialization::checkClassVersion(version, 0, "qvx::IndicatorImp");
    serialization::loadString(ar, "m_name", m_name);
    ar >> bs::make_nvp("m_params", m_params);
    // Merged without the checks: the first calculation runs them.
    m_params_unchecked = true;
    ar >> bs::make_nvp("m_discard", m_discard);
    size_t result_num = 0;
    ar >> bs::make_nvp("m_result_num", result_num);
    QVX_CHECK(result_num <= MAX_RESULT_NUM,
              "the archive gives {} {} result sets, an indicator holds at most {}", m_name,
              result_num, MAX_RESULT_NUM);
    m_result_num = result_num;
    ar >> bs::make_nvp("m_context", m_context);
    ar >> bs::make_nvp("m_old_context", m_old_context);
    serialization::loadFlag(ar, "m_need_context", m_need_context);
    serialization::loadFlag(ar, "m_is_python_object", m_is_python_object);
    serialization::loadFlag(ar, "m_need_self_alike_compare", m_need_self_alike_compare);
    serialization::loadFlag(ar, "m_is_serial", m_is_serial);
    serialization::loadFlag(ar, "m_need_calculate", m_need_calculate);
    serialization::loadFlag(ar, "m_param_changed", m_param_changed);
    int optype = 0;
    ar >> bs::make_nvp("m_optype", optype);
    m_optype = static_cast<OPType>(static_cast<uint8_t>(optype));
}

template <class Archive>
[[gnu::noinline]] void IndicatorImp::loadResults(Archive& ar) {
    namespace bs = boost::serialization;
    for (auto it = m_ind_params.begin(); it != m_ind_params.end(); ++it) {
        if (!it->second) {
            const std::string name = it->first;
            m_ind_params.erase(it);
            QVX_THROW("the archive gives {} an empty indicator parameter {}", m_name, name);
        }
    }

    // m_result_num holds the stored number of results.
    const size_t result_num = m_result_num;
    size_t act_result_num = 0;
    ar >> bs::make_nvp("act_result_num", act_result_num);
    QVX_CHECK(act_result_num <= MAX_RESULT_NUM,
              "the archive holds {} result sets of {}, an indicator holds at most {}",
              act_result_num, m_name, MAX_RESULT_NUM);
    _readyBuffer(0, act_result_num);
    // _readyBuffer counts the readied results; the stored number stands.
    m_result_num = std::max(result_num, act_result_num);
    size_t length = 0;
    std::string text;
    for (size_t r = 0; r < act_result_num; ++r) {
        size_t count = 0;
        ar >> bs::make_nvp("count", count);
        QVX_CHECK(count <= serialization::kMaxResultLength,
                  "the archive gives result {} of {} {} values, more than a result can hold", r,
                  m_name, count);
        serialization::checkCount(ar, count);
        if (r == 0) length = count;
        QVX_CHECK(count == length, "the archive gives result {} of {} {} values, result 0 has {}",
                  r, m_name, count, length);
        IndicatorImpBuffer& buf = *m_pBuffer[r];
        for (size_t i = 0; i < count; ++i) {
            if (i == buf.size())
                buf.resize(std::min(count, std::max(serialization::kReadPiece, 2 * i)));
            serialization::loadString(ar, "item", text);
            buf.data()[i] = serialization::resultValueFromText(text);
        }
    }
}

template <class Archive>
void IndicatorImp::load(Archive& ar, const unsigned int version) {
    namespace bs = boost::serialization;
    loadHead(ar, version);
    ar >> bs::make_nvp("m_left", m_left);
    ar >> bs::make_nvp("m_right", m_right);
    ar >> bs::make_nvp("m_three", m_three);
    ar >> bs::make_nvp("m_ind_params", m_ind_params);
    loadResults(ar);
}

template <class Archive>
void Indicator::serialize(Archive& ar, const unsigned int version) {
    if constexpr (Archive::is_loading::value) {
        serialization::checkClassVersion(version, 0, "qvx::Indicator");
    }
    ar& boost::serialization::make_nvp("m_imp", m_imp);
}

}  // namespace qvx

// The host's binary nodes (a + b, a / b) are IndicatorImp objects themselves.
BOOST_CLASS_EXPORT_KEY2(qvx::IndicatorImp, "qvx::IndicatorImp")
