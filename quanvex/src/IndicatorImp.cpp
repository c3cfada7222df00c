// The indicator engine: buffers, the parameter sequence, contexts, full and
// incremental calculation, cloning and the structural queries of IndicatorImp.
#include "quanvex/indicator/IndicatorImp.h"

#include "quanvex/Block.h"
#include "quanvex/indicator/imp/BuiltinIndicators.h"
#include "quanvex/utilities/ParamValue.h"
#include "quanvex/utilities/thread/algorithm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

namespace qvx {

namespace {

// NaN stands for "no value at this position": new positions are filled with it, and updateDiscard
// counts the leading ones.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each constructed node draws a fresh number here; clone() then overwrites the drawn number with
// the source's, so a node and its copies share one id.
std::atomic<uint64_t> g_next_origin_id{1};

// "[1, 2, 3, ..., 8, 9, 10]": all values up to six, else the first and last three.
std::string valueList(const IndicatorImpBuffer& buf) {
    std::ostringstream os;
    os << "[";
    const size_t n = buf.size();
    const double* v = buf.data();
    if (n <= 6) {
        for (size_t i = 0; i < n; ++i) os << (i ? ", " : "") << v[i];
    } else {
        // With at least seven values the two groups can not overlap: for n = 7 the indexes printed
        // are 0, 1, 2 and 4, 5, 6.
        os << v[0] << ", " << v[1] << ", " << v[2] << ", ..., " << v[n - 3] << ", " << v[n - 2]
           << ", " << v[n - 1];
    }
    os << "]";
    return os.str();
}

}  // namespace

// ---- IndicatorImpBuffer ----------------------------------------------------------

IndicatorImpBuffer::IndicatorImpBuffer(size_t len) { assignNaN(len); }

// Only the values in use are copied; spare capacity of the source is not carried over.
IndicatorImpBuffer::IndicatorImpBuffer(const IndicatorImpBuffer& other) {
    resizeForOverwrite(other.m_size);
    std::copy(other.data(), other.data() + other.m_size, data());
}

// Grows to exactly n without headroom, and shrinking keeps the allocation. Values below the old
// size survive, but positions above it hold uninitialised or stale numbers, so the caller must
// write them before anything reads them.
void IndicatorImpBuffer::resizeForOverwrite(size_t n) {
    if (n > m_capacity) {
        // new double[] leaves the values uninitialised.
        std::unique_ptr<double[]> grown(new double[n]);
        std::copy(data(), data() + m_size, grown.get());
        m_values = std::move(grown);
        m_capacity = n;
    }
    m_size = n;
}

// Unlike resizeForOverwrite, this gives every added position NaN: going from 3 to 5 values keeps 0
// to 2 and clears 3 and 4. Stale values left by an earlier shrink therefore never reappear.
void IndicatorImpBuffer::resize(size_t n) {
    const size_t old = m_size;
    resizeForOverwrite(n);
    if (n > old) std::fill(data() + old, data() + n, kNaN);
}

void IndicatorImpBuffer::assignNaN(size_t n) {
    // Dropping the size to zero first makes resize treat all n positions as new, and spares
    // copying old values when the buffer has to grow.
    m_size = 0;
    resize(n);
}

// ---- construction ----------------------------------------------------------------

IndicatorImp::IndicatorImp() : IndicatorImp("IndicatorImp", 1) {}

IndicatorImp::IndicatorImp(const std::string& name) : IndicatorImp(name, 1) {}

// The buffers start with length zero; they get their real length when the node is calculated.
// Relaxed ordering is enough for the id, since it only has to be unique and orders no other
// memory.
IndicatorImp::IndicatorImp(const std::string& name, size_t result_num)
    : m_name(name), m_origin_id(g_next_origin_id.fetch_add(1, std::memory_order_relaxed)) {
    _readyBuffer(0, result_num);
}

IndicatorImp::~IndicatorImp() { freeBuffers(); }

// The node owns its buffers through raw pointers. Nulling each slot makes a second call harmless,
// but m_result_num is left as it was, so a caller that goes on using the node must set it again.
void IndicatorImp::freeBuffers() {
    for (auto& b : m_pBuffer) {
        delete b;
        b = nullptr;
    }
}

// ---- default virtual slots -------------------------------------------------------

void IndicatorImp::_checkParam(const std::string&) const {}

// Builds the text recursively from the children; a missing child gives an empty string. With
// leaves A and B, an OP node X over their sum reads "X((A() + B()))". The brackets around a binary
// node keep nested sums and quotients unambiguous.
std::string IndicatorImp::formula() const {
    auto text = [](const IndicatorImpPtr& p) { return p ? p->formula() : std::string(); };
    switch (m_optype) {
        case OP:
            return m_name + "(" + text(m_right) + ")";
        case ADD:
            return "(" + text(m_left) + " + " + text(m_right) + ")";
        case DIV:
            return "(" + text(m_left) + " / " + text(m_right) + ")";
        default:
            return m_name + "()";
    }
}

std::string IndicatorImp::str() const {
    std::ostringstream os;
    os << "Indicator{\n  name: " << m_name << "\n  size: " << size() << "\n  discard: " << m_discard
       << "\n  result sets: " << m_result_num << "\n  params: " << m_params
       << "\n  formula: " << formula();
    for (size_t r = 0; r < m_result_num && r < MAX_RESULT_NUM; ++r) {
        if (m_pBuffer[r]) os << "\n  values" << r << ": " << valueList(*m_pBuffer[r]);
    }
    os << "\n}";
    return os.str();
}

// Only a leaf has to size its buffers here, from its context. For an OP node execute() has already
// laid them out to the input's length.
void IndicatorImp::_calculate(const Indicator&) {
    // A node that computes nothing: no value at any position.
    if (isLeaf()) _readyBuffer(m_context.size(), m_result_num);
    // A discard equal to the size says that the whole result is without values.
    m_discard = size();
}

// Calculates with a step that differs by position, taken from the indicator parameter "n". Each
// usable position is handed to _dyn_run_one_step, which a node accepting such parameters must
// override, as the default throws.
void IndicatorImp::_dyn_calculate(const Indicator& ind) {
    auto it = m_ind_params.find("n");
    QVX_CHECK(it != m_ind_params.end(), "{} has no indicator parameter \"n\"!", m_name);
    const IndicatorImp& steps = *it->second;
    const size_t total = ind.size();
    const size_t m = steps.size();
    // The parameter is laid on the input's positions from the tail.
    for (size_t i = ind.discard(); i < total; ++i) {
        // Positions before the start of a shorter parameter have no step and keep their NaN. With
        // total = 10 and m = 4, positions 6 to 9 read steps 0 to 3. The test also keeps the
        // unsigned subtraction below from wrapping.
        if (i + m < total) continue;
        const double step = steps.data(0)[i + m - total];
        // A step that is NaN or below 1 leaves the position at NaN. Others are cut to whole
        // numbers, so 3.7 runs as 3.
        if (std::isnan(step) || step < 1.0) continue;
        _dyn_run_one_step(ind, i, static_cast<size_t>(step));
    }
    updateDiscard(true);
}

void IndicatorImp::_dyn_run_one_step(const Indicator&, size_t, size_t) {
    QVX_THROW("{} does not support indicator parameters!", m_name);
}

// Incremental calculation is opt-in: a node that returns true here must also override
// _increment_calculate, because setContext() will then call it whenever incrementStart() agrees.
bool IndicatorImp::supportIncrementCalculate() const { return false; }

// The lowest position from which the node can continue; incrementStart() falls back to a full
// calculation below it, and below 1 in any case.
size_t IndicatorImp::min_increment_start() const { return 0; }

void IndicatorImp::_increment_calculate(const Indicator&, size_t) {
    QVX_THROW("{} does not support incremental calculation!", m_name);
}

// Supplies only the bare object; clone() fills in the base members afterwards. State that a
// derived class adds is not known to clone(), so that class's own _clone() has to carry it.
IndicatorImpPtr IndicatorImp::_clone() { return std::make_shared<IndicatorImp>(); }

// Asked by alike() only when m_need_self_alike_compare is set, for differences that name,
// parameters and children do not show.
bool IndicatorImp::selfAlike(const IndicatorImp&) const noexcept { return true; }

void IndicatorImp::getSelfInnerNodesWithInputConext(std::vector<IndicatorImpPtr>&) const {}

void IndicatorImp::getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>&) const {}

// Works on one clone per context, so this node keeps its own context and values. The clones are
// taken inside the task, which means the node must not be changed while a parallel run is under
// way.
std::vector<IndicatorImpPtr> IndicatorImp::calculateEach(const std::vector<KData>& contexts,
                                                         bool parallel) {
    auto one = [&](size_t i) {
        IndicatorImpPtr p = clone();
        p->setContext(contexts[i]);
        return p;
    };
    if (parallel) return global_parallel_for_index(0, contexts.size(), one);
    std::vector<IndicatorImpPtr> nodes;
    nodes.reserve(contexts.size());
    for (size_t i = 0; i < contexts.size(); ++i) nodes.push_back(one(i));
    return nodes;
}

// ---- values ----------------------------------------------------------------------

double IndicatorImp::get(size_t pos, size_t r) const {
    QVX_CHECK(r < MAX_RESULT_NUM && m_pBuffer[r] && pos < m_pBuffer[r]->size(),
              "{}: no position {} of result {} (size {})", m_name, pos, r, size());
    return m_pBuffer[r]->data()[pos];
}

// Returns null for an absent result instead of throwing; executeBinary() relies on this to skip
// results that one side lacks.
const double* IndicatorImp::data(size_t r) const {
    return r < MAX_RESULT_NUM && m_pBuffer[r] ? m_pBuffer[r]->data() : nullptr;
}

PriceList IndicatorImp::getResultAsPriceList(size_t r) const {
    if (r >= MAX_RESULT_NUM || !m_pBuffer[r]) return {};
    return PriceList(m_pBuffer[r]->data(), m_pBuffer[r]->data() + m_pBuffer[r]->size());
}

// Sets up n results of len NaN values, reusing existing buffers and deleting those from n upwards.
// Earlier values are lost, so anything still needed must be set aside first, as rebindHeldValues
// does.
void IndicatorImp::_readyBuffer(size_t len, size_t n) {
    QVX_CHECK(n <= MAX_RESULT_NUM, "result number {} is above the maximum {}!", n, MAX_RESULT_NUM);
    for (size_t r = 0; r < MAX_RESULT_NUM; ++r) {
        if (r < n) {
            if (!m_pBuffer[r]) m_pBuffer[r] = new IndicatorImpBuffer();
            m_pBuffer[r]->assignNaN(len);
        } else {
            delete m_pBuffer[r];
            m_pBuffer[r] = nullptr;
        }
    }
    m_result_num = n;
    // The values are being made anew; the engine marks its own calculations
    // once they are done, so values filled in from outside count as given.
    m_calculated = false;
}

// Skips the NaN fill for a node that declares it writes every position. Indicator parameters rule
// this out, because _dyn_calculate leaves out positions without a usable step and those would
// expose uninitialised values.
void IndicatorImp::readyResults(size_t len, size_t n) {
    if (!m_writes_every_position || !m_ind_params.empty()) {
        _readyBuffer(len, n);
        return;
    }
    QVX_CHECK(n <= MAX_RESULT_NUM, "result number {} is above the maximum {}!", n, MAX_RESULT_NUM);
    for (size_t r = 0; r < MAX_RESULT_NUM; ++r) {
        if (r < n) {
            if (!m_pBuffer[r]) m_pBuffer[r] = new IndicatorImpBuffer();
            m_pBuffer[r]->resizeForOverwrite(len);
        } else {
            delete m_pBuffer[r];
            m_pBuffer[r] = nullptr;
        }
    }
    m_result_num = n;
    m_calculated = false;
}

void IndicatorImp::_set(double value, size_t pos, size_t r) {
    QVX_CHECK(r < MAX_RESULT_NUM && m_pBuffer[r] && pos < m_pBuffer[r]->size(),
              "{}: no position {} of result {} (size {})", m_name, pos, r, size());
    m_pBuffer[r]->data()[pos] = value;
}

// Moves the discard to the first non-NaN value of result 0; other results are not looked at.
// Without force the current discard is a lower bound. For NaN, NaN, 5, NaN a forced call gives 2,
// while an unforced one starting at 3 gives 4, the full size.
void IndicatorImp::updateDiscard(bool force) {
    const size_t n = size();
    size_t i = force ? 0 : std::min(m_discard, n);
    const double* v = data(0);
    while (i < n && std::isnan(v[i])) ++i;
    m_discard = i;
}

// Exchanges the buffers themselves, not their values, so it costs the same at any length. The
// discards and result counts of both nodes stay as they are, even if the buffers differ in length.
void IndicatorImp::swap(IndicatorImp* other, size_t r_this, size_t r_other) {
    QVX_CHECK(other && r_this < MAX_RESULT_NUM && r_other < MAX_RESULT_NUM && m_pBuffer[r_this] &&
                  other->m_pBuffer[r_other],
              "{}: cannot swap result {} with result {}", m_name, r_this, r_other);
    std::swap(m_pBuffer[r_this], other->m_pBuffer[r_other]);
}

// A need anywhere below counts: the search goes through the children and the indicator parameters
// and stops at the first node that has it.
bool IndicatorImp::isNeedContext() const {
    if (m_need_context) return true;
    for (const auto* child : {&m_left, &m_right, &m_three}) {
        if (*child && (*child)->isNeedContext()) return true;
    }
    for (const auto& kv : m_ind_params) {
        if (kv.second->isNeedContext()) return true;
    }
    return false;
}

// ---- parameters ------------------------------------------------------------------

void IndicatorImp::baseCheckParam(const std::string&) const {}

// Only marks the node; the new value takes effect at the next calculate() or setContext().
void IndicatorImp::paramChanged() {
    m_param_changed = true;
    m_need_calculate = true;
}

// Passes the entries one by one to setParam with their concrete type. If one has an unsupported
// type the call throws, and the entries handled before it stay set.
void IndicatorImp::setParameter(const Parameter& p) {
    for (const auto& [name, value] : p) {
        visitParamValue(
            value, [this, &name = name](const auto& x) { setParam(name, x); },
            [&value = value] {
                throw std::logic_error("Unsuport Type! input valut type: " +
                                       demangledTypeName(value.type()));
            });
    }
}

bool IndicatorImp::haveIndParam(const std::string& name) const {
    return m_ind_params.count(name) > 0;
}

Indicator IndicatorImp::getIndParam(const std::string& name) const {
    auto it = m_ind_params.find(name);
    QVX_CHECK(it != m_ind_params.end(), "{} has no indicator parameter {}!", m_name, name);
    return Indicator(it->second);
}

void IndicatorImp::setIndParam(const std::string& name, const Indicator& ind) {
    QVX_CHECK(!ind.empty(), "indicator parameter {} is empty!", name);
    // The parameter is cloned, so later changes to the caller's indicator do not reach this node.
    // An earlier parameter of the same name is replaced.
    m_ind_params[name] = ind.getImp()->clone();
    m_need_calculate = true;
}

// ---- calculation -----------------------------------------------------------------

Indicator IndicatorImp::input() const {
    // Leaves and binary nodes get an empty indicator; a binary node's operands are read directly
    // in executeBinary().
    return m_optype == OP && m_right ? Indicator(m_right) : Indicator();
}

// Setting m_calculated separates values the engine made from values filled in from outside, which
// setContext() treats differently.
void IndicatorImp::markCalculated() {
    m_need_calculate = false;
    m_param_changed = false;
    m_calculated = true;
}

// Runs the parameter checks once, before the first calculation that needs them. The flag is
// cleared last, so a check that throws is repeated on the next attempt.
void IndicatorImp::checkLoadedParams() {
    if (!m_params_unchecked) return;
    for (const auto& entry : m_params) {
        baseCheckParam(entry.first);
        _checkParam(entry.first);
    }
    m_params_unchecked = false;
}

void IndicatorImp::execute() {
    // A full calculation on a context that extends the last one gives the
    // earlier bars their earlier values, as the engine takes it, unless the
    // node reads other bars than its context's, which may have changed, or
    // a node it reads changed its earlier values.
    const size_t held = size();
    // m_changed_from is the first position whose earlier value may differ from the last
    // calculation: SIZE_MAX means none and 0 means all of them. Parent nodes read it to decide
    // where they can continue.
    m_changed_from = m_reads_other_bars ? 0 : SIZE_MAX;
    checkLoadedParams();
    // A context read back from an archive whose recover type is not
    // computed has no bars: its values can not be computed.
    m_context.checkPrices();
    if (m_optype == ADD || m_optype == DIV) {
        executeBinary();
    } else {
        Indicator in = input();
        // The buffers must have the input's length before the calculation below writes to them. A
        // leaf has no input and sizes its own.
        if (m_optype == OP) readyResults(in.size(), m_result_num);
        if (m_ind_params.empty()) {
            _calculate(in);
        } else {
            _dyn_calculate(in);
        }
    }
    // At 0 everything already counts as changed and the inputs can add nothing. Otherwise a change
    // in an input is passed on to this node's positions.
    if (m_changed_from > 0) valuesChangedFrom(inputsChangedFrom(held));
}

// Finds the lowest position of this node that a changed input can affect, or SIZE_MAX if no input
// changed. held is the size before the calculation, so changes from held onwards concern new bars
// only.
size_t IndicatorImp::inputsChangedFrom(size_t held) const {
    const size_t n = size();
    size_t from = SIZE_MAX;
    auto take = [&](const IndicatorImpPtr& node) {
        // Leaving SIZE_MAX out here also keeps the sum below from overflowing.
        if (!node || node->m_changed_from == SIZE_MAX) return;
        // The positions of a shorter or longer input are laid on this
        // node's from the tail.
        const size_t m = node->size();
        const size_t p = node->m_changed_from;
        // With n = 10, an input of 8 changed from 5 maps to 7. With n = 8, an input of 10 changed
        // from 5 maps to 3, and one changed from 1 maps to 0, as its position lies before this
        // node's first.
        from = std::min(from, m <= n ? p + (n - m) : (p > m - n ? p - (m - n) : 0));
    };
    for (const auto* child : {&m_left, &m_right, &m_three}) take(*child);
    for (const auto& kv : m_ind_params) take(kv.second);
    // ALIGN and SLICE lay their values on positions of their own, and a
    // Python indicator may read any position of its input: a change before
    // the new bars may move any of their earlier values.
    if (from < held && (m_is_python_object || dynamic_cast<const IAlign*>(this) ||
                        dynamic_cast<const ISlice*>(this))) {
        return 0;
    }
    return from;
}

void IndicatorImp::executeBinary() {
    QVX_CHECK(m_left && m_right, "{} lacks an operand!", m_name);
    const IndicatorImp& a = *m_left;
    const IndicatorImp& b = *m_right;
    const size_t n = std::max(a.size(), b.size());
    const size_t results = std::max(a.m_result_num, b.m_result_num);
    // The node takes the larger result count of the two sides, so one result combined with three
    // gives three.
    _readyBuffer(n, std::min(results, MAX_RESULT_NUM));
    // The shorter side is laid on the tail of the longer. With sizes 10 and 7, sa is 0 and sb is
    // 3, and positions 0 to 2 stay NaN.
    const size_t sa = n - a.size(), sb = n - b.size();
    for (size_t r = 0; r < m_result_num; ++r) {
        // A side with a single result takes part in every result with it.
        const double* x = a.data(a.m_result_num == 1 ? 0 : r);
        const double* y = b.data(b.m_result_num == 1 ? 0 : r);
        double* out = m_pBuffer[r]->data();
        // When sides have, say, two and three results, the third has no partner and stays NaN
        // throughout.
        if (!x || !y) continue;
        for (size_t i = std::max(sa, sb); i < n; ++i) {
            const double u = x[i - sa], v = y[i - sb];
            // A zero divisor is not special-cased: the quotient is infinite, or NaN for 0 / 0.
            out[i] = m_optype == ADD ? u + v : u / v;
        }
    }
    // Each side's discard is shifted to this node's positions first: discards 2 and 1 with offsets
    // 0 and 3 give max(2, 4) = 4. updateDiscard then only moves it forward, past NaN values such
    // as those from 0 / 0.
    m_discard = std::min(n, std::max(a.m_discard + sa, b.m_discard + sb));
    updateDiscard(false);
}

// Brings the children up to date before this node reads them, then calculates it; without a
// pending change it just returns the held values. If execute() throws, the node stays marked and
// the next call tries again. The node must already be held by a shared pointer, because of
// shared_from_this().
Indicator IndicatorImp::calculate() {
    if (m_need_calculate) {
        const bool own = hasContext();
        auto prepare = [&](const IndicatorImpPtr& child) {
            if (!child) return;
            // A child on another context is moved to this node's, which calculates it as well. The
            // second branch serves a child that already has the right context, or a node without a
            // context of its own.
            if (own && child->m_context != m_context) {
                child->setContext(m_context);
            } else if (child->m_need_calculate) {
                child->calculate();
            }
        };
        prepare(m_left);
        prepare(m_right);
        prepare(m_three);
        for (auto& kv : m_ind_params) prepare(kv.second);
        execute();
        markCalculated();
    }
    return Indicator(shared_from_this());
}

// Decides whether the held values can be extended instead of recalculated, and from which
// position. It must run after the context and the children are updated but before the buffers are
// resized. start may be written even when the answer is false.
bool IndicatorImp::incrementStart(const KData& old, size_t& start) const {
    if (!supportIncrementCalculate() || !m_ind_params.empty()) return false;
    if (m_optype != LEAF && m_optype != OP) return false;
    const KData& k = m_context;
    if (old.empty() || old.getStock().isNull() || old.getStock() != k.getStock()) return false;
    if (old.getQuery().kType() != k.getQuery().kType() ||
        old.getQuery().recoverType() != k.getQuery().recoverType()) {
        return false;
    }
    // m_context is already the new one here, while size() still belongs to the held values, so
    // they must match the old context exactly.
    if (k.size() < old.size() || size() != old.size()) return false;
    if (m_optype == OP && (!m_right || m_right->size() != k.size())) return false;
    for (size_t i = 0; i < old.size(); ++i) {
        // One differing bar in the old range would make the held values wrong, so every old bar is
        // compared.
        if (old[i] != k[i]) return false;
    }
    start = old.size();
    // The input, given the same context just before, may have changed
    // values before its new bars (an aggregation whose newest bar got finer
    // bars): continue from there.
    if (m_optype == OP) start = std::min(start, m_right->m_changed_from);
    return start >= std::max<size_t>(1, min_increment_start());
}

void IndicatorImp::rebindHeldValues(const KData& old) {
    // Keep the held results aside, calculate on the new context, then put the
    // held values back at the dates the old context had.
    IndicatorImpBuffer* held[MAX_RESULT_NUM] = {};
    const size_t held_num = m_result_num;
    const size_t held_size = size();
    // This leaves the node's slots null, so the calculation below gets buffers of its own and can
    // not overwrite the held ones.
    std::swap(held, m_pBuffer);
    // Deletes the buffers set aside on every way out, including an exception from execute().
    struct Restore {
        IndicatorImpBuffer** slots;
        ~Restore() {
            for (size_t r = 0; r < MAX_RESULT_NUM; ++r) delete slots[r];
        }
    } restore{held};
    _readyBuffer(0, held_num);
    execute();

    const DatetimeList from = old.getDatetimeList();
    const DatetimeList to = m_context.getDatetimeList();
    // Values can be matched by date only if every position on both sides has one; otherwise the
    // calculated values stand.
    if (from.size() == held_size && to.size() == size()) {
        const size_t results = std::min(held_num, m_result_num);
        size_t i = 0;
        // Walks both date lists in one pass, which needs them in ascending order. For held dates
        // d1, d2, d3 and new dates d2, d3, d4, the first two positions take held values and the
        // last keeps its calculated one.
        for (size_t j = 0; j < to.size(); ++j) {
            while (i < from.size() && from[i] < to[j]) ++i;
            if (i == from.size()) break;
            if (from[i] != to[j]) continue;
            for (size_t r = 0; r < results; ++r) {
                if (held[r] && m_pBuffer[r]) m_pBuffer[r]->data()[j] = held[r]->data()[i];
            }
        }
    }
    // The restored values may begin with a different run of NaN than the calculated ones, so the
    // count starts again from zero.
    updateDiscard(true);
}

void IndicatorImp::setContext(const KData& k) {
    // Both flags describe the values before this change, so they are taken before anything is
    // updated. given means that the values are current but did not come from the engine.
    const bool held = !m_need_calculate;
    const bool given = held && !m_calculated;
    const KData old = m_context;
    m_old_context = m_context;
    m_context = k;
    // The children go first: incrementStart() reads the input's new size and change position, and
    // both kinds of calculation read its new values.
    for (const auto* child : {&m_left, &m_right, &m_three}) {
        if (*child) (*child)->setContext(k);
    }
    for (auto& kv : m_ind_params) kv.second->setContext(k);

    // Setting the same context again must not wipe values filled in from outside. m_calculated
    // stays false here, so they still count as given next time.
    if (given && old == k) {
        rebindHeldValues(old);
        m_need_calculate = false;
        m_param_changed = false;
        return;
    }
    size_t start = 0;
    if (held && incrementStart(old, start)) {
        const size_t len = m_optype == OP ? m_right->size() : k.size();
        checkLoadedParams();
        for (size_t r = 0; r < m_result_num; ++r) {
            // Keeps the held values and adds NaN for the new bars; _readyBuffer would erase the
            // values the increment builds on.
            if (m_pBuffer[r]) m_pBuffer[r]->resize(len);
        }
        // execute() is bypassed on this path, so the change position that parents read has to be
        // set here.
        m_changed_from = start;
        _increment_calculate(input(), start);
    } else {
        execute();
    }
    markCalculated();
}

// Makes a deep copy: children, indicator parameters and values are all duplicated, so the copy can
// take another context without touching this node. A node reached from two parents becomes two
// separate nodes in the copy.
IndicatorImpPtr IndicatorImp::clone() {
    IndicatorImpPtr p = _clone();
    p->m_name = m_name;
    p->m_params = m_params;
    p->m_discard = m_discard;
    p->m_context = m_context;
    p->m_old_context = m_old_context;
    p->m_need_context = m_need_context;
    p->m_is_python_object = m_is_python_object;
    p->m_need_self_alike_compare = m_need_self_alike_compare;
    p->m_is_serial = m_is_serial;
    p->m_need_calculate = m_need_calculate;
    p->m_param_changed = m_param_changed;
    p->m_optype = m_optype;
    p->m_calculated = m_calculated;
    p->m_params_unchecked = m_params_unchecked;
    p->m_origin_id = m_origin_id;
    p->m_left = m_left ? m_left->clone() : nullptr;
    p->m_right = m_right ? m_right->clone() : nullptr;
    p->m_three = m_three ? m_three->clone() : nullptr;
    p->m_ind_params.clear();
    for (const auto& kv : m_ind_params) p->m_ind_params[kv.first] = kv.second->clone();
    // The new object's constructor has already made buffers; they must be freed before the slots
    // are overwritten, or they would leak.
    p->freeBuffers();
    for (size_t r = 0; r < MAX_RESULT_NUM; ++r) {
        if (m_pBuffer[r]) p->m_pBuffer[r] = new IndicatorImpBuffer(*m_pBuffer[r]);
    }
    p->m_result_num = m_result_num;
    return p;
}

// Turns a leaf into an OP node, or replaces the input of an existing one, and calculates at once.
// The input is cloned, so the caller's indicator stays independent.
void IndicatorImp::applyTo(const Indicator& ind) {
    QVX_CHECK(!ind.empty(), "{}: the input indicator is empty!", m_name);
    QVX_CHECK(m_optype == LEAF || m_optype == OP, "{}: a binary node takes no input!", m_name);
    m_optype = OP;
    m_right = ind.getImp()->clone();
    m_need_calculate = true;
    calculate();
}

// Clones both operands and returns the node already calculated. The order matters for division: a
// is the dividend and b the divisor.
IndicatorImpPtr IndicatorImp::makeBinary(OPType op, const Indicator& a, const Indicator& b) {
    QVX_CHECK(!a.empty() && !b.empty(), "an operand of {} is empty!", op == ADD ? "+" : "/");
    auto p = std::make_shared<IndicatorImp>(op == ADD ? "ADD" : "DIV", 1);
    p->m_optype = op;
    p->m_left = a.getImp()->clone();
    p->m_right = b.getImp()->clone();
    p->calculate();
    return p;
}

DatetimeList IndicatorImp::getDatetimeList() const {
    // ALIGN and SLICE lay their values on dates of their own.
    if (auto align = dynamic_cast<const IAlign*>(this)) return align->alignDates();
    if (m_optype == LEAF) {
        // A leaf laid on its bars has their dates. A result taken out of an
        // ALIGN (IPriceList::fromResult) keeps the K data it was calculated
        // on, but its values stand on the aligned dates it carries.
        if (hasContext() && m_context.size() == size()) return m_context.getDatetimeList();
        if (m_params.have("align_date_list")) {
            DatetimeList dates = m_params.get<DatetimeList>("align_date_list");
            // The carried dates are used if there is one for each value, or if there is no context
            // to fall back on.
            if (dates.size() == size() || !hasContext()) return dates;
        }
        if (hasContext()) return m_context.getDatetimeList();
        return {};
    }
    if (m_optype == OP) {
        DatetimeList dates = m_right ? m_right->getDatetimeList() : DatetimeList();
        if (auto slice = dynamic_cast<const ISlice*>(this)) return slice->sliceDates(dates);
        // Dates are returned only when they match the values one to one: the input's first, then
        // those of the node's own context, else an empty list.
        if (dates.size() == size()) return dates;
        if (m_context.size() == size() && !m_context.empty()) return m_context.getDatetimeList();
        return {};
    }
    // Binary: the positions of the longer side.
    for (const auto* side : {&m_left, &m_right}) {
        // With equal sizes the left side is asked first, and the right one serves if the left has
        // no matching dates.
        if (*side && (*side)->size() == size()) {
            DatetimeList dates = (*side)->getDatetimeList();
            if (dates.size() == size()) return dates;
        }
    }
    return {};
}

// ---- structure -------------------------------------------------------------------

void IndicatorImp::getAllSubNodes(std::vector<IndicatorImpPtr>& nodes) const {
    // Lists the node before its children, then the indicator parameters. The cast is needed
    // because shared_from_this() yields a pointer to const in a const method.
    nodes.push_back(std::const_pointer_cast<IndicatorImp>(shared_from_this()));
    for (const auto* child : {&m_left, &m_right, &m_three}) {
        if (*child) (*child)->getAllSubNodes(nodes);
    }
    for (const auto& kv : m_ind_params) kv.second->getAllSubNodes(nodes);
}

// Compares how two trees are built, not their values or contexts. Operand order counts, so a + b
// is not alike b + a.
bool IndicatorImp::alike(const IndicatorImp& other) const {
    if (this == &other) return true;
    if (m_name != other.m_name || m_optype != other.m_optype || m_params != other.m_params ||
        m_ind_params.size() != other.m_ind_params.size()) {
        return false;
    }
    auto same = [](const IndicatorImpPtr& x, const IndicatorImpPtr& y) {
        return x && y ? x->alike(*y) : !x && !y;
    };
    if (!same(m_left, other.m_left) || !same(m_right, other.m_right) ||
        !same(m_three, other.m_three)) {
        return false;
    }
    // The two maps are walked in step; their sizes were found equal above, so j can not run past
    // its end.
    for (auto i = m_ind_params.begin(), j = other.m_ind_params.begin(); i != m_ind_params.end();
         ++i, ++j) {
        if (i->first != j->first || !i->second->alike(*j->second)) return false;
    }
    return m_need_self_alike_compare ? selfAlike(other) : true;
}

}  // namespace qvx
