// IndicatorImp: one node of an indicator tree, the base of every indicator
// class, and IndicatorImpBuffer, the storage of one of its results.
//
// A node is a leaf (its values come from its context K data or its own
// parameters), an operator over one input node (m_right), or an element-wise
// binary node (m_left, m_right). It holds up to six results of one length,
// filled from slot 0, and m_discard, the number of leading positions without a
// value. Setting a context propagates it to the children and the indicator
// parameters (m_ind_params) and recalculates the tree, incrementally where a
// node supports it and the new K data extends the old.
#pragma once

#include "quanvex/indicator/Indicator.h"
#include "quanvex/serialization/Access.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvx {

// The values of one result: contiguous doubles; grown slots hold quiet NaN.
class QVX_API IndicatorImpBuffer {
public:
    IndicatorImpBuffer() = default;
    explicit IndicatorImpBuffer(size_t len);
    IndicatorImpBuffer(const IndicatorImpBuffer& other);
    IndicatorImpBuffer& operator=(const IndicatorImpBuffer&) = delete;

    double* data() { return m_values.get(); }
    const double* data() const { return m_values.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Keeps the first min(n, size()) values; new positions are NaN.
    void resize(size_t n);
    // Sets n positions, all NaN.
    void assignNaN(size_t n);
    // Sets n positions of unspecified value, for a caller that writes every
    // one of them (it saves a pass over long results).
    void resizeForOverwrite(size_t n);

private:
    std::unique_ptr<double[]> m_values;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

class QVX_API IndicatorImp : public std::enable_shared_from_this<IndicatorImp> {
public:
    static constexpr size_t MAX_RESULT_NUM = 6;

    // The node kind; archived as an int whose low byte is kept.
    enum OPType : uint8_t { LEAF = 0, OP = 1, ADD = 2, DIV = 3 };

    IndicatorImp();
    explicit IndicatorImp(const std::string& name);
    IndicatorImp(const std::string& name, size_t result_num);
    IndicatorImp(const IndicatorImp&) = delete;
    IndicatorImp& operator=(const IndicatorImp&) = delete;

    // ---- virtual slots, in this order ------------------------------------------
protected:
    // Checks the parameter just stored under name; throws to refuse it (the
    // value stays stored). The default accepts everything.
    virtual void _checkParam(const std::string& name) const;

public:
    virtual ~IndicatorImp();
    // "NAME()" for a leaf, "NAME(input)" for an operator, "(a + b)", "(a / b)".
    virtual std::string formula() const;
    // "Indicator{\n  name: ...\n  size: ...\n  discard: ...\n  result sets: ...
    // \n  params: ...\n  formula: ...\n  values0: [...]\n}".
    virtual std::string str() const;

protected:
    // Computes the results. A leaf gets an empty input and readies its own
    // buffers; an operator gets its calculated input with result buffers of
    // the input's length already readied. Sets m_discard.
    virtual void _calculate(const Indicator& data);
    // Used in place of _calculate when the node has indicator parameters:
    // calls _dyn_run_one_step for every valued input position with the step
    // read from the indicator parameter "n" at that position.
    virtual void _dyn_calculate(const Indicator& data);
    // One position of a dynamic calculation; the default throws (no support).
    virtual void _dyn_run_one_step(const Indicator& ind, size_t curPos, size_t step);

public:
    // Incremental calculation: when the node's new context extends its old one
    // (same stock, K type and recover type; the old bars are the first bars of
    // the new), the buffers are extended with NaN, keeping the old values, and
    // _increment_calculate(input, start) is called with start = the number of
    // old bars, the first new position. It is used only when
    // start >= max(1, min_increment_start()), so min_increment_start() is the
    // fewest old bars from which the node can continue; otherwise the node is
    // calculated in full. Incremental must give the full calculation's values.
    virtual bool supportIncrementCalculate() const;
    virtual size_t min_increment_start() const;

protected:
    // Computes positions from start_pos on (see supportIncrementCalculate).
    virtual void _increment_calculate(const Indicator& data, size_t start_pos);
    // A fresh object of the same class, made with its default constructor;
    // classes that hold an indicator outside the tree (m_ref_ind) set it here.
    // clone() copies all base state afterwards.
    virtual IndicatorImpPtr _clone();

public:
    // The class's own likeness test, used by alike() when
    // m_need_self_alike_compare is set. The default: alike.
    virtual bool selfAlike(const IndicatorImp& other) const noexcept;
    // Nodes inside this node that carry a context of their own (an IContext's
    // wrapped indicator). The default adds nothing.
    virtual void getSelfInnerNodesWithInputConext(std::vector<IndicatorImpPtr>& nodes) const;
    // Nodes this node calculates on another K type, held outside the tree
    // (a reference indicator). The default adds nothing.
    virtual void getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const;
    // The node bound to each of the contexts and calculated, one node per
    // context in order, each as clone() then setContext(k) makes it. The
    // default does just that, on the global pool with parallel, else one
    // context after another. A node whose calculation repeats, for every
    // context, work that does not depend on it (a rank's ranking of its
    // whole block) overrides it to do that work once per call.
    virtual std::vector<IndicatorImpPtr> calculateEach(const std::vector<KData>& contexts,
                                                       bool parallel);
    // ---- end of the virtual slots ----------------------------------------------

    const std::string& name() const { return m_name; }
    void name(const std::string& n) { m_name = n; }
    size_t discard() const { return m_discard; }
    size_t getResultNumber() const { return m_result_num; }
    // Length of result 0; 0 when there is no result.
    size_t size() const { return m_pBuffer[0] ? m_pBuffer[0]->size() : 0; }
    // Position pos of result r; out of range throws qvx::exception.
    double get(size_t pos, size_t r = 0) const;
    // Result r, or null when r is not a result.
    const double* data(size_t r = 0) const;
    // A copy of result r; empty when r is not a result.
    PriceList getResultAsPriceList(size_t r) const;

    OPType getOpType() const { return m_optype; }
    bool isLeaf() const { return m_optype == LEAF; }
    bool isNeedContext() const;
    const IndicatorImpPtr& getLeftNode() const { return m_left; }
    const IndicatorImpPtr& getRightNode() const { return m_right; }
    const IndicatorImpPtr& getThreeNode() const { return m_three; }

    // The same for a node, its clones and its call-operator copies; unique
    // otherwise. Not archived: a loaded node gets a new one.
    uint64_t originId() const { return m_origin_id; }

    // The first position before the new bars of its last calculation whose
    // values that calculation changed: SIZE_MAX when none did (a full
    // calculation of a node whose values follow its context's own bars and
    // the unchanged earlier values of the nodes it reads), 0 after a full
    // calculation of a node that reads other bars (m_reads_other_bars), the
    // first position a node it reads changed after a full calculation of
    // another node, the start position or less after an incremental step. A
    // node that continues from another's values (its input, or a reference
    // held outside the tree) continues from there, so a change reaches every
    // node above, at any depth.
    size_t changedFrom() const { return m_changed_from; }

    // ---- parameters ------------------------------------------------------------
    const Parameter& getParameter() const { return m_params; }
    bool haveParam(const std::string& name) const { return m_params.have(name); }
    template <typename T>
    T getParam(const std::string& name) const {
        return m_params.get<T>(name);
    }
    // Stores the value (Parameter's typed rules), then baseCheckParam,
    // _checkParam and paramChanged. A check that throws leaves the value stored.
    template <typename T>
    void setParam(const std::string& name, const T& value) {
        m_params.set<T>(name, value);
        baseCheckParam(name);
        _checkParam(name);
        paramChanged();
    }
    // setParam for every entry of p, in p's order; keys the node does not
    // have yet are added like the others.
    void setParameter(const Parameter& p);

    // Indicator parameters: indicators calculated in the node's context whose
    // values drive the calculation per position (_dyn_calculate).
    bool haveIndParam(const std::string& name) const;
    Indicator getIndParam(const std::string& name) const;
    // Stores a clone of ind.
    void setIndParam(const std::string& name, const Indicator& ind);
    const std::map<std::string, IndicatorImpPtr>& getIndParams() const { return m_ind_params; }

    // ---- calculation -----------------------------------------------------------
    const KData& getContext() const { return m_context; }
    // Whether the node has a context: K data other than the default KData()
    // (K data of a stock without bars is a context).
    bool hasContext() const { return !(m_context == KData()); }
    const KData& getOldContext() const { return m_old_context; }
    // m_old_context = m_context, m_context = k; propagates k to the children
    // and the indicator parameters (not to indicators held outside the tree);
    // recalculates, incrementally when possible. Values that were set from
    // outside for this very stock and query (loaded values) stand: they are
    // kept at their dates, and only dates they lack get calculated values.
    void setContext(const KData& k);
    // Calculates the node if it has a pending calculation: its children first,
    // in its context when it has one, else in their own. Returns a handle on it.
    Indicator calculate();
    // A deep copy: _clone(), then the name, parameters, discard, result
    // number, contexts, flags, node kind, results, children and indicator
    // parameters; the same originId.
    IndicatorImpPtr clone();
    // See Indicator::getDatetimeList.
    DatetimeList getDatetimeList() const;

    // ---- structure -------------------------------------------------------------
    // This node, then its subtree in pre-order (left, right, three, indicator
    // parameters in name order); indicators held outside the tree are not
    // visited.
    void getAllSubNodes(std::vector<IndicatorImpPtr>& nodes) const;
    // Structural likeness: name, parameters by value, node kind, children and
    // indicator parameters alike, and selfAlike when the node asks for it.
    bool alike(const IndicatorImp& other) const;
    // Exchanges result r_this of this node with result r_other of other,
    // values and lengths. Both must exist.
    void swap(IndicatorImp* other, size_t r_this, size_t r_other);

protected:
    // Sets len quiet NaNs in results 0..n-1, frees the others and sets
    // m_result_num = n; m_discard is not touched. n above MAX_RESULT_NUM
    // throws qvx::exception.
    void _readyBuffer(size_t len, size_t n);
    // Position pos of result r; out of range throws qvx::exception.
    void _set(double value, size_t pos, size_t r = 0);
    // Recounts the leading positions whose result 0 is NaN: from 0 with
    // force (the discard may fall), else from the current discard.
    void updateDiscard(bool force = false);
    // The host's own check of a parameter just stored: accepts everything.
    void baseCheckParam(const std::string& name) const;
    // Marks the node for recalculation.
    void paramChanged();
    // In an incremental step: values before the step's start position
    // changed too, from pos on (a bar whose inputs changed though its own
    // bar did not). A parent that continues from this node's values then
    // continues from there.
    void valuesChangedFrom(size_t pos) { m_changed_from = std::min(m_changed_from, pos); }

    // The archive bodies are written by the archive code.
    friend class boost::serialization::access;
    template <class Archive>
    void save(Archive& ar, const unsigned int version) const;
    template <class Archive>
    void load(Archive& ar, const unsigned int version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()
    // The members before and after the node pointers, each in a frame of its
    // own: archives recurse through the node pointers, and what these need
    // on the stack is not held at every level of a deep tree.
    template <class Archive>
    void saveHead(Archive& ar) const;
    template <class Archive>
    void saveResults(Archive& ar) const;
    template <class Archive>
    void loadHead(Archive& ar, unsigned int version);
    template <class Archive>
    void loadResults(Archive& ar);

    // Loaded values (the factor store's) are filled in directly (IndicatorData.h).
    friend void setIndicatorData(Indicator& ind, const Stock& stock, const KQuery& query,
                                 const DatetimeList& date_list, const PriceList& value_list);

    std::string m_name;
    size_t m_discard = 0;
    size_t m_result_num = 0;
    Parameter m_params;
    KData m_context;
    KData m_old_context;
    bool m_need_context = false;
    bool m_is_python_object = false;
    bool m_need_self_alike_compare = false;
    bool m_is_serial = false;
    // An operator whose _calculate writes every position of its results:
    // they are readied without being filled with NaN first.
    bool m_writes_every_position = false;
    // The node's values follow more than its context's own bars (other
    // stocks' bars, bars of other K types): K data that extends the last
    // can come with changed values before its new bars, so after a full
    // calculation a parent that continues from this node's values starts
    // over (changedFrom() is 0).
    bool m_reads_other_bars = false;
    bool m_need_calculate = true;
    bool m_param_changed = false;
    OPType m_optype = LEAF;
    IndicatorImpPtr m_left;
    IndicatorImpPtr m_right;
    IndicatorImpPtr m_three;
    std::map<std::string, IndicatorImpPtr> m_ind_params;
    IndicatorImpBuffer* m_pBuffer[MAX_RESULT_NUM] = {};

private:
    // _readyBuffer for an operator's calculation, leaving the values
    // unspecified when m_writes_every_position says _calculate writes them all
    // (never with indicator parameters, whose steps skip positions).
    void readyResults(size_t len, size_t n);

    friend class Indicator;
    friend Indicator operator+(const Indicator& a, const Indicator& b);
    friend Indicator operator/(const Indicator& a, const Indicator& b);
    // Builds the node of a binary operation over clones of a and b.
    static IndicatorImpPtr makeBinary(OPType op, const Indicator& a, const Indicator& b);
    // Makes this node an operator over a clone of ind and calculates it.
    void applyTo(const Indicator& ind);
    // The input of the node's calculation: its calculated right node for an
    // operator, empty otherwise.
    Indicator input() const;
    // Computes the node from its (already calculated) children.
    void execute();
    void executeBinary();
    // The first of this node's positions whose values changed as the nodes
    // it reads (children, indicator parameters) changed theirs in their last
    // calculation, for a full calculation of a node that held `held` values:
    // SIZE_MAX when none did.
    size_t inputsChangedFrom(size_t held) const;
    // Runs the parameter checks (baseCheckParam, _checkParam) over every
    // parameter of a node whose parameters were loaded unchecked.
    void checkLoadedParams();
    void markCalculated();
    // Whether an extension from old to the current context can be calculated
    // incrementally; start = the first new position.
    bool incrementStart(const KData& old, size_t& start) const;
    // Recalculates on the current context and puts back the values held for
    // the old one at the dates both have.
    void rebindHeldValues(const KData& old);
    void freeBuffers();

    uint64_t m_origin_id;
    // The first position before the new bars whose values the last
    // calculation changed: after a full calculation the first one the nodes
    // it reads changed (none: SIZE_MAX), the start position after an
    // incremental one, unless the node said otherwise (valuesChangedFrom).
    // Not archived.
    size_t m_changed_from = SIZE_MAX;
    // The values come from this node's own calculation (false for values set
    // from outside, as the factor store's loads and archives set them).
    bool m_calculated = false;
    // The parameters were loaded from an archive, which merges them without
    // the checks; the first calculation runs them (not archived).
    bool m_params_unchecked = false;
};

template <typename T>
T Indicator::getParam(const std::string& name) const {
    QVX_CHECK(m_imp, "empty indicator!");
    return m_imp->getParam<T>(name);
}

template <typename T>
void Indicator::setParam(const std::string& name, const T& value) {
    QVX_CHECK(m_imp, "empty indicator!");
    m_imp->setParam<T>(name, value);
}

}  // namespace qvx
