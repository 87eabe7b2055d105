// Evaluation of a polynomial at variable values, and substitution of numbers or polynomials for
// its variables; also the test whether a polynomial is exactly one variable.
//
// Values come as a vector of doubles indexed by variable id, where NaN (and an id past the end)
// means "no value". A value outside its variable's domain is never an error: it is warned about
// and used. Type and bounds of a variable are always read from the polynomial's own allocator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/value_table.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// One term, coefficient within 1e-10 of 1, exactly one variable id (so x·x is not a variable).
bool IsVariable(const Poly& poly);
// The id of that variable when IsVariable holds, else nothing.
std::optional<IndexType> VariableId(const Poly& poly);
// The record of that variable; std::runtime_error when the polynomial is not one variable.
VariableRecord AsVariable(const Poly& poly);

// The polynomial of one term (ids, coefficient) over `allocator`; empty when the coefficient
// counts as zero.
Poly MakeTermPoly(std::shared_ptr<VariableAllocator> allocator, std::pair<Symbols, double> term);

// The value of the polynomial. A variable without a value takes `default_value` when given, else
// the fallback of its type and bounds; each variable outside its domain is warned once per call.
double EvaluatePoly(const Poly& poly, std::span<const double> values, std::optional<double> default_value);

// The polynomial with every variable that has a value replaced by it; the others stay. Warns at
// every occurrence of an out-of-domain value.
Poly EvaluatePolyPartially(const Poly& poly, std::span<const double> values);

// Variables replaced by numbers; warns at every occurrence of an out-of-domain value.
Poly SubstituteValues(const Poly& poly, const ValueTable& values);

// Variables replaced by polynomials, fully expanded. An empty `allocator` means the polynomial's
// own. Throws std::invalid_argument when a replacement, or the polynomial itself, belongs to
// another allocator than the result's.
Poly Substitute(const Poly& poly, const PolyTable& polys, std::shared_ptr<VariableAllocator> allocator = {});

namespace detail {

// Whether the value fits the variable's type and bounds (with the 1e-10 tolerance of each type).
// Inline, as DefaultVariableValue: ResolveValues asks both for every variable of an allocator.
inline bool IsValueInDomain(const VariableRecord& record, double x) noexcept;

// The value a variable without a value takes when no default is given: 0 for Binary, -1 for
// Ising, and for Integer and Real 0 when the bounds allow it, else the nearer bound's side.
inline double DefaultVariableValue(const VariableRecord& record) noexcept;

// The saturating product used to count expansion terms.
inline std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The value of the polynomial with value_of(id) for each variable. Large quadratic forms (more
// entries than variables) ask for every variable once, in ascending id order, and sum over flat
// arrays; otherwise each occurrence of a variable asks again.
template <class ValueOf>
double EvaluateWith(const Poly& poly, ValueOf&& value_of);

// The value of the polynomial with value[id] for each variable id (every id of the polynomial
// must index `value`): one running sum over the terms in storage order, as EvaluateWith forms
// it, the one kernel behind every evaluation of resolved values. `values_finite` tells that
// every value is finite (a solution's resolved slots, resolved values without a NaN or an
// infinity): a sparse form whose coefficients are all finite then passes over the rows whose
// variable is 0, which add only zeros, for the same sum bit for bit.
double EvaluateResolved(const Poly& poly, std::span<const double> value, bool values_finite = false);
// The same, inline where most polynomials hold a term or two (the elements of arrays, read once
// each): no call and no loop set-up per element.
inline double EvaluateResolved(const Poly& poly, const double* value, bool values_finite = false);

// Values that are all exactly one of two numbers, the 0 and 1 of Binary variables or the -1 and
// 1 of Ising ones, packed small, so that a large polynomial's reads of its variables' values, met
// in no order, stay in the caches where the doubles would not; the products are made of the same
// doubles, bit for bit. One byte a variable, the index of its value in `of` (a bit a variable
// takes more instructions a read than the smaller footprint saves where ids are met in order).
struct PackedValues {
    std::vector<std::uint8_t> index;
    double of[2] = {0.0, 1.0};

    // The value of a variable, and a request for it ahead of its read (used where the reads
    // come from a flat stream of ids that can be read ahead).
    struct ValueReader {
        const std::uint8_t* index;
        double of[2];
        double operator()(IndexType id) const noexcept { return of[index[id]]; }
        void Prefetch(IndexType id) const noexcept { __builtin_prefetch(index + id); }
    };
    ValueReader Reader() const noexcept { return {index.data(), {of[0], of[1]}}; }
};

// value[0, count) packed, or null when the values are not all 0 and 1, or all -1 and 1 (-0.0
// is neither: its products carry its sign).
std::shared_ptr<const PackedValues> PackValues(const double* value, std::size_t count);

// EvaluateResolved at packed values (every id of the polynomial among those packed): the same
// products in the same order, so the same sum bit for bit.
double EvaluatePacked(const Poly& poly, const PackedValues& packed);
// The same, inline where most polynomials hold a term or two (the elements of arrays).
inline double EvaluatePackedElement(const Poly& poly, const PackedValues& packed);

// Whether a polynomial of `terms` terms over an allocator of `variable_count` variables reads its
// values faster packed: where the doubles outgrow a core's share of the caches and the terms are
// enough to repay packing each record once.
constexpr bool PrefersPackedValues(std::uint64_t terms, std::size_t variable_count) noexcept {
    return variable_count >= (std::size_t{1} << 15) && terms >= variable_count;
}

// Whether the ids of neighbouring terms of the polynomial mostly lie close together (a chain, a
// band, blocks of few variables), judged from 64 pairs of neighbours spread over its terms: the
// caches then take values in order from the doubles, and packing them would only cost
// instructions.
bool MeetsIdsInOrder(const Poly& poly);

// The tally of sampled pairs of neighbouring ids by which MeetsIdsInOrder, and an array's
// evaluation for its elements, judge: ids met in order where at least half the pairs lie within
// 64 of each other (within 8 cache lines of doubles).
class NeighbourIdTally {
public:
    // The pairs sampled over a polynomial's terms or an array's elements.
    static constexpr std::uint64_t Samples = 64;

    void Add(IndexType a, IndexType b) noexcept {
        near_ += (a > b ? a - b : b - a) < Near ? 1 : 0;
        ++pairs_;
    }
    bool InOrder() const noexcept { return 2 * near_ >= pairs_; }

private:
    static constexpr IndexType Near = 64;
    std::uint64_t near_ = 0;
    std::uint64_t pairs_ = 0;
};

// Fills value[id] for every id of `allocator` with the value full evaluation gives the variable
// (its slot, else the default, else the fallback of its type), or NaN when that value lies
// outside the variable's domain: a polynomial that meets such an id evaluates to NaN, and its
// caller evaluates it again with EvaluatePoly's warnings. Warns about nothing. Returns whether
// every value filled is finite (no NaN, no infinity).
bool ResolveValues(const VariableAllocator& allocator, std::span<const double> values,
                   std::optional<double> default_value, std::vector<double>& value);

// Whether reading every variable of an allocator once (ResolveValues) costs less than resolving
// each occurrence of a variable in `terms` terms on its own.
constexpr bool PrefersResolvedValues(std::uint64_t terms, std::size_t variable_count) noexcept {
    // Reading a record costs about a tenth of resolving an occurrence, records and all.
    return terms * 16 >= variable_count;
}

// The vector that ResolveValues fills, kept by each thread between calls, so that a large
// allocator costs no fresh pages per call. Taken out while in use: a call that starts while
// another still holds it (a warning hook that evaluates) makes its own.
class ResolvedValues {
public:
    ResolvedValues() noexcept;
    ~ResolvedValues();
    ResolvedValues(const ResolvedValues&) = delete;
    ResolvedValues& operator=(const ResolvedValues&) = delete;
    std::vector<double>& Vector() noexcept { return value_; }

private:
    std::vector<double> value_;
};

}  // namespace detail

// ---- implementation ---------------------------------------------------------------------------

namespace detail {

inline bool IsValueInDomain(const VariableRecord& record, double x) noexcept {
    switch (record.type) {
        case VariableType::Binary:
            return (x <= ZeroTolerance && x + ZeroTolerance >= 0) || (x + ZeroTolerance >= 1 && x <= 1.0000000001);
        case VariableType::Ising:
            return (x <= -0.9999999999 && x + ZeroTolerance >= -1) || (x + ZeroTolerance >= 1 && x <= 1.0000000001);
        case VariableType::Integer: {
            const double floor = std::floor(x);
            if (!(x <= floor + ZeroTolerance || x + ZeroTolerance >= floor + 1)) return false;
            if (record.lower_bound && !(x >= *record.lower_bound)) return false;
            if (record.upper_bound && !(x <= *record.upper_bound)) return false;
            return true;
        }
        case VariableType::Real:
            if (record.lower_bound && !(x + ZeroTolerance >= *record.lower_bound)) return false;
            if (record.upper_bound && !(x <= *record.upper_bound + ZeroTolerance)) return false;
            return true;
    }
    return false;
}

inline double DefaultVariableValue(const VariableRecord& record) noexcept {
    double low_limit = 0.0;
    double high_limit = 0.0;
    switch (record.type) {
        case VariableType::Binary:
            return 0.0;
        case VariableType::Ising:
            return -1.0;
        case VariableType::Integer:
            break;
        case VariableType::Real:
            low_limit = ZeroTolerance;
            high_limit = -ZeroTolerance;
            break;
    }
    if (record.lower_bound && *record.lower_bound > low_limit) return record.upper_bound.value_or(*record.lower_bound);
    if (record.upper_bound && *record.upper_bound < high_limit) return *record.upper_bound;
    return 0.0;
}

// The sum of the terms in storage order, one after another from 0.0, with value_of(id) for each
// variable: the kernel of every evaluation. A sparse form's row value is asked once per row
// before its entries, and an entry a·r·c is multiplied in that order; the no-variable row gives
// a for the constant and a·c for a linear term.
template <class ValueOf>
double SumTerms(const Poly& poly, ValueOf& value_of);

// A key's length and capacity as one word, as TermValue compares them: an inline key of `size`
// ids (the capacity of a key whose ids are held in place).
constexpr std::uint64_t InlineKeyShape(std::uint32_t size) noexcept {
    return std::uint64_t{Symbols::InlineCapacity} << 32 | size;
}
// A key's length and capacity as that word.
[[gnu::always_inline]] inline std::uint64_t KeyShape(const Symbols& key) noexcept {
    return std::uint64_t{key.capacity()} << 32 | key.size();
}

// The product c·v(id)·v(id')… of a term whose key holds its `Size` ids in place, in id order.
template <std::uint32_t Size, class ValueOf>
[[gnu::always_inline]] inline double InlineKeyProduct(const Term& term, ValueOf& value_of) {
    if (!term.first.IsInline()) __builtin_unreachable();
    const IndexType* ids = term.first.data();
    double product = term.second;
#pragma GCC unroll 4
    for (std::uint32_t k = 0; k < Size; ++k) product *= value_of(ids[k]);
    return product;
}

// The product c·v(id)·v(id')… of one term, in id order. A key of one to three ids held in place
// (nearly every term) is told by one comparison of its length and capacity, the `Common` length
// first, and its product is written out, with no loop set-up and no choice of where its ids are.
template <std::uint32_t Common = 1, class ValueOf>
[[gnu::always_inline]] inline double TermValue(const Term& term, ValueOf& value_of) {
    const Symbols& key = term.first;
    const std::uint64_t shape = KeyShape(key);
    if (shape == InlineKeyShape(Common)) [[likely]]
        return InlineKeyProduct<Common>(term, value_of);
    if (Common != 1 && shape == InlineKeyShape(1)) return InlineKeyProduct<1>(term, value_of);
    if (Common != 2 && shape == InlineKeyShape(2)) return InlineKeyProduct<2>(term, value_of);
    if (Common != 3 && shape == InlineKeyShape(3)) return InlineKeyProduct<3>(term, value_of);
    const IndexType* ids = key.data();
    const std::uint32_t size = key.size();
    double product = term.second;
    for (std::uint32_t k = 0; k < size; ++k) product *= value_of(ids[k]);
    return product;
}

// SumTerms of a polynomial held in its term map, small enough to inline where most polynomials
// hold a term or two (the elements of arrays, read once each). Every product is added to the
// sum from 0.0 (which turns a product of -0.0 into 0.0); the one term of a map that holds it in
// place is read without the loop.
template <class ValueOf>
inline double SumMapTerms(const Poly& poly, ValueOf& value_of) {
    const std::span<const Term> terms = poly.terms.Entries();
    if (terms.size() == 1) return 0.0 + TermValue(terms[0], value_of);
    double sum = 0.0;
    for (const Term& term : terms) sum += TermValue(term, value_of);
    return sum;
}

// The sum of a sparse form's entries in walk order, as SumTerms forms it. With `SkipZeroRows`, a
// row whose variable's value is 0 is passed over: with every coefficient and value finite, each
// of its products c·0·x is a zero, and adding a zero of either sign leaves the running sum as it
// is (from 0.0, in round-to-nearest, the sum is never -0.0).
template <bool SkipZeroRows, class ValueOf>
double SumFormTerms(const QuadCsr& form, ValueOf& value_of);

// Calls out(product) for the products of the form's entries [first, last) in walk order, each
// made as SumFormTerms makes it, so that adding them one after another from 0.0 gives its sum
// bit for bit; with `SkipZeroRows` a row whose variable's value is 0 is passed over as there.
template <bool SkipZeroRows, class ValueOf, class Out>
void ForEachFormProduct(const QuadCsr& form, std::uint64_t first, std::uint64_t last, ValueOf& value_of, Out&& out);

// Whether every coefficient of the form is finite, found on the first call and kept in the form.
bool FormValuesFinite(const QuadCsr& form);

// SumTerms of a sparse form at resolved values, out of line; rows of value 0 are passed over
// when `values_finite` and the form's coefficients are finite.
double SumResolvedFormTerms(const Poly& poly, const double* value, bool values_finite);

// From this many terms on, a term map at resolved values is summed out of line
// (SumResolvedMapTerms), four terms a turn of its loop; smaller maps, most of them an array's
// elements, take the inline loop.
inline constexpr std::size_t ResolvedRunTerms = 8;

// SumMapTerms at resolved values, out of line: the same products added in the same order.
double SumResolvedMapTerms(const Poly& poly, const double* value);

// From this many terms on (8 MiB of entries, more than the caches hold), a term map at resolved
// values is summed by SumLargeMapTerms; below, the fused loop of one thread is faster, since the
// terms stay in cache and the products would cross between cores.
inline constexpr std::size_t LargeMapTerms = std::size_t{1} << 18;

// SumMapTerms at resolved values of a large term map, out of line: the products of the terms
// are made on the pool, block by block as the tasks claim them, and added in storage order on the
// calling thread, so the sum is the one-thread sum bit for bit while the terms are read by every thread.
double SumLargeMapTerms(const Poly& poly, const double* value);

inline double EvaluateResolved(const Poly& poly, const double* value, bool values_finite) {
    auto value_of = [value](IndexType id) { return value[id]; };
    // A sparse form leaves the term map empty: a term held in place is the whole polynomial.
    if (const Term* only = poly.terms.InPlaceEntry()) return 0.0 + TermValue(*only, value_of);
    if (poly.sparse_form) [[unlikely]]
        return SumResolvedFormTerms(poly, value, values_finite);
    const std::size_t size = poly.terms.size();
    if (size >= ResolvedRunTerms) [[unlikely]]
        return size >= LargeMapTerms ? SumLargeMapTerms(poly, value) : SumResolvedMapTerms(poly, value);
    return SumMapTerms(poly, value_of);
}

inline double EvaluatePackedElement(const Poly& poly, const PackedValues& packed) {
    auto value_of = packed.Reader();
    if (const Term* only = poly.terms.InPlaceEntry()) return 0.0 + TermValue(*only, value_of);
    if (poly.sparse_form || poly.terms.size() >= ResolvedRunTerms) [[unlikely]]
        return EvaluatePacked(poly, packed);
    return SumMapTerms(poly, value_of);
}

// Rows of at least this many products are passed over at value 0 (SumFormTerms<true>).
inline constexpr std::size_t SkippedRowTerms = 8;

// Inlined into every caller: out-of-line, a sum that `out` adds to went through memory at every
// product, its address being all the loop knew of it.
template <bool SkipZeroRows, class ValueOf, class Out>
[[gnu::always_inline]] inline void ForEachFormProduct(const QuadCsr& form, std::uint64_t first, std::uint64_t last,
                                                      ValueOf& value_of, Out&& out) {
    const IndexType v = form.no_variable;
    const IndexType* columns = form.column_variables.data();
    const double* coefficients = form.values.data();
    const std::uint64_t* const offsets = form.row_offsets.data();
    const std::size_t rows = form.row_variables.size();
    // The row that holds entry `first`: the last whose first entry is not past it.
    std::size_t row = 0;
    if (first != 0) row = static_cast<std::size_t>(std::upper_bound(offsets, offsets + rows, first) - offsets) - 1;
    for (; row < rows && offsets[row] < last; ++row) {
        const IndexType r = form.row_variables[row];
        const std::uint64_t begin = std::max(offsets[row], first);
        const std::uint64_t end = std::min(offsets[row + 1], last);
        if (r == v) {
            for (std::uint64_t k = begin; k < end; ++k)
                out(columns[k] == v ? coefficients[k] : coefficients[k] * value_of(columns[k]));
        } else {
            const double row_value = value_of(r);
            // Only a row long enough to repay the branch, which values met in no order (0 or 1
            // at random) mispredict half the time: rows of a product or two are summed.
            if (SkipZeroRows && offsets[row + 1] - offsets[row] >= SkippedRowTerms && row_value == 0.0) continue;
            for (std::uint64_t k = begin; k < end; ++k) out(coefficients[k] * row_value * value_of(columns[k]));
        }
    }
}

template <bool SkipZeroRows, class ValueOf>
double SumFormTerms(const QuadCsr& form, ValueOf& value_of) {
    double sum = 0.0;
    ForEachFormProduct<SkipZeroRows>(form, 0, form.values.size(), value_of, [&sum](double product) { sum += product; });
    return sum;
}

template <class ValueOf>
double SumTerms(const Poly& poly, ValueOf& value_of) {
    if (!poly.sparse_form) return SumMapTerms(poly, value_of);
    return SumFormTerms<false>(*poly.sparse_form, value_of);
}

template <class ValueOf>
double EvaluateWith(const Poly& poly, ValueOf&& value_of) {
    if (!poly.sparse_form || poly.sparse_form->column_variables.size() <= poly.sparse_form->no_variable)
        return SumTerms(poly, value_of);
    // Each variable once, in ascending id, before the sum.
    const QuadCsr& form = *poly.sparse_form;
    const IndexType v = form.no_variable;
    std::vector<std::uint8_t> mark(std::size_t{v} + 1, 0);
    for (const IndexType c : form.column_variables) mark[c] = 1;
    for (std::size_t row = 0; row < form.row_variables.size(); ++row) {
        if (form.row_offsets[row + 1] > form.row_offsets[row]) mark[form.row_variables[row]] = 1;
    }
    mark[v] = 0;
    std::vector<double> value(std::size_t{v} + 1, 0.0);
    for (IndexType id = 0; id < v; ++id) {
        if (mark[id] != 0) value[id] = value_of(id);
    }
    return EvaluateResolved(poly, value);
}

}  // namespace detail
}  // namespace libvek
