// The archive bodies of curvepack's indicator classes and their export keys.
//
// Every class keeps its settings in the parameters of its IndicatorImp part,
// so a body is that part, and for the classes that hold a reference
// indicator "m_ref_ind" (and the aggregation family's "m_need_align"). A leaf
// of a family writes two base items, "IndicatorImp" and its family base
// ("IndicatorAggImp" or "IndicatorGroupImp"), whose own first item
// "IndicatorImp" is then a reference to the first. Each class with a key
// ("qvx::" and its class name) is registered for the six archive kinds while
// the library is loaded: the keys, savers and loaders and the casts to the
// bases are static objects of this library, so unloading it withdraws them.
// IndicatorGroupImp has no key (it never stands alone); IAggFunc and
// IGroupFunc, which hold a caller's function, have no archive form, and
// saving a tree that holds one fails with boost's "unregistered class". The
// rank indicator's result cache is not archived: a loaded rank builds its
// engine again when it is calculated.
#include "quanvex/serialization/Archives.h"
#include "quanvex/serialization/IndicatorArchive.h"

#include "IndicatorAggImp.h"
#include "IndicatorGroupImp.h"
#include "imp/IAggCount.h"
#include "imp/IAggMad.h"
#include "imp/IAggMax.h"
#include "imp/IAggMean.h"
#include "imp/IAggMedian.h"
#include "imp/IAggMin.h"
#include "imp/IAggProd.h"
#include "imp/IAggQuantile.h"
#include "imp/IAggSample.h"
#include "imp/IAggSampleMax.h"
#include "imp/IAggSampleMean.h"
#include "imp/IAggSampleMin.h"
#include "imp/IAggStd.h"
#include "imp/IAggSum.h"
#include "imp/IAggVar.h"
#include "imp/IAggVwap.h"
#include "imp/IFixedStartDate.h"
#include "imp/IFixedStartIndex.h"
#include "imp/IGroupCount.h"
#include "imp/IGroupMax.h"
#include "imp/IGroupMean.h"
#include "imp/IGroupMin.h"
#include "imp/IGroupProd.h"
#include "imp/IGroupSum.h"
#include "imp/IRank.h"
#include "imp/IWithKType.h"

namespace qvx {

template <class Archive>
void IndicatorAggImp::serialize(Archive& ar, const unsigned int version) {
    serialization::beginIndicatorBody(ar, this, version, 0, "qvx::IndicatorAggImp");
    serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this);
    ar& BOOST_SERIALIZATION_NVP(m_ref_ind);
    serialization::serializeFlag(ar, "m_need_align", m_need_align);
}

template <class Archive>
void IndicatorGroupImp::serialize(Archive& ar, const unsigned int version) {
    serialization::beginIndicatorBody(ar, this, version, 0, "qvx::IndicatorGroupImp");
    serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this);
    ar& BOOST_SERIALIZATION_NVP(m_ref_ind);
}

template <class Archive>
void IWithKType::serialize(Archive& ar, const unsigned int version) {
    serialization::beginIndicatorBody(ar, this, version, 0, "qvx::IWithKType");
    serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this);
    ar& BOOST_SERIALIZATION_NVP(m_ref_ind);
}

// A class whose body is its IndicatorImp part.
#define QVX_CURVEPACK_BODY(cls)                                                \
    template <class Archive>                                                   \
    void cls::serialize(Archive& ar, const unsigned int version) {             \
        serialization::beginIndicatorBody(ar, this, version, 0, "qvx::" #cls); \
        serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this); \
    }

// A leaf of a family: the IndicatorImp part, then the family base.
#define QVX_CURVEPACK_LEAF_BODY(cls, family)                                   \
    template <class Archive>                                                   \
    void cls::serialize(Archive& ar, const unsigned int version) {             \
        serialization::beginIndicatorBody(ar, this, version, 0, "qvx::" #cls); \
        serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this); \
        serialization::serializeBase<family>(ar, #family, *this);              \
    }

QVX_CURVEPACK_BODY(IFixedStartDate)
QVX_CURVEPACK_BODY(IFixedStartIndex)
QVX_CURVEPACK_BODY(IRank)
QVX_CURVEPACK_LEAF_BODY(IAggCount, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggMad, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggMax, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggMean, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggMedian, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggMin, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggProd, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggQuantile, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggSample, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggSampleMax, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggSampleMean, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggSampleMin, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggStd, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggSum, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggVar, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IAggVwap, IndicatorAggImp)
QVX_CURVEPACK_LEAF_BODY(IGroupCount, IndicatorGroupImp)
QVX_CURVEPACK_LEAF_BODY(IGroupMax, IndicatorGroupImp)
QVX_CURVEPACK_LEAF_BODY(IGroupMean, IndicatorGroupImp)
QVX_CURVEPACK_LEAF_BODY(IGroupMin, IndicatorGroupImp)
QVX_CURVEPACK_LEAF_BODY(IGroupProd, IndicatorGroupImp)
QVX_CURVEPACK_LEAF_BODY(IGroupSum, IndicatorGroupImp)

#undef QVX_CURVEPACK_LEAF_BODY
#undef QVX_CURVEPACK_BODY

}  // namespace qvx

BOOST_CLASS_EXPORT_GUID(qvx::IFixedStartDate, "qvx::IFixedStartDate")
BOOST_CLASS_EXPORT_GUID(qvx::IFixedStartIndex, "qvx::IFixedStartIndex")
BOOST_CLASS_EXPORT_GUID(qvx::IRank, "qvx::IRank")
BOOST_CLASS_EXPORT_GUID(qvx::IWithKType, "qvx::IWithKType")
BOOST_CLASS_EXPORT_GUID(qvx::IndicatorAggImp, "qvx::IndicatorAggImp")
BOOST_CLASS_EXPORT_GUID(qvx::IAggCount, "qvx::IAggCount")
BOOST_CLASS_EXPORT_GUID(qvx::IAggMad, "qvx::IAggMad")
BOOST_CLASS_EXPORT_GUID(qvx::IAggMax, "qvx::IAggMax")
BOOST_CLASS_EXPORT_GUID(qvx::IAggMean, "qvx::IAggMean")
BOOST_CLASS_EXPORT_GUID(qvx::IAggMedian, "qvx::IAggMedian")
BOOST_CLASS_EXPORT_GUID(qvx::IAggMin, "qvx::IAggMin")
BOOST_CLASS_EXPORT_GUID(qvx::IAggProd, "qvx::IAggProd")
BOOST_CLASS_EXPORT_GUID(qvx::IAggQuantile, "qvx::IAggQuantile")
BOOST_CLASS_EXPORT_GUID(qvx::IAggSample, "qvx::IAggSample")
BOOST_CLASS_EXPORT_GUID(qvx::IAggSampleMax, "qvx::IAggSampleMax")
BOOST_CLASS_EXPORT_GUID(qvx::IAggSampleMean, "qvx::IAggSampleMean")
BOOST_CLASS_EXPORT_GUID(qvx::IAggSampleMin, "qvx::IAggSampleMin")
BOOST_CLASS_EXPORT_GUID(qvx::IAggStd, "qvx::IAggStd")
BOOST_CLASS_EXPORT_GUID(qvx::IAggSum, "qvx::IAggSum")
BOOST_CLASS_EXPORT_GUID(qvx::IAggVar, "qvx::IAggVar")
BOOST_CLASS_EXPORT_GUID(qvx::IAggVwap, "qvx::IAggVwap")
BOOST_CLASS_EXPORT_GUID(qvx::IGroupCount, "qvx::IGroupCount")
BOOST_CLASS_EXPORT_GUID(qvx::IGroupMax, "qvx::IGroupMax")
BOOST_CLASS_EXPORT_GUID(qvx::IGroupMean, "qvx::IGroupMean")
BOOST_CLASS_EXPORT_GUID(qvx::IGroupMin, "qvx::IGroupMin")
BOOST_CLASS_EXPORT_GUID(qvx::IGroupProd, "qvx::IGroupProd")
BOOST_CLASS_EXPORT_GUID(qvx::IGroupSum, "qvx::IGroupSum")
