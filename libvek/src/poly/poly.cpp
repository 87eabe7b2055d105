// libvek::Poly: construction, queries, arithmetic with numbers and polynomials, equality, and
// the hash-ahead insertion of term streams (AddTerms, TermPipeline); the read-only questions
// about a polynomial's terms; and the logical operators on polynomials.
#include "libvek/poly/poly.hpp"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/poly/poly_logic.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {
namespace {

using detail::IsZeroCoefficient;
using detail::PolyMapType;
using detail::QuadCsr;

// Cursors over a term source for the insertion pipeline: Hash() of the current term,
// InsertInto(map, hash) merges it, Next() moves on.
template <bool MoveKeys>
struct EntryCursor {
    std::conditional_t<MoveKeys, Term*, const Term*> entry;
    std::uint64_t Hash() const noexcept { return SymbolsHash{}(entry->first); }
    void InsertInto(PolyMapType& map, std::uint64_t hash) const {
        if constexpr (MoveKeys) {
            map.Merge(std::move(entry->first), entry->second, hash);
        } else {
            map.Merge(entry->first, entry->second, hash);
        }
    }
    void Next() noexcept { ++entry; }
};

struct FormCursor {
    const QuadCsr* form;
    std::size_t row = 0;
    std::uint64_t position = 0;

    FormCursor(const QuadCsr& f) noexcept : form(&f) { SettleRow(); }
    void SettleRow() noexcept {
        const std::size_t rows = form->row_variables.size();
        while (row + 1 < rows && form->row_offsets[row + 1] <= position) ++row;
    }
    std::uint64_t Hash() const noexcept {
        return form->HashOf(form->row_variables[row], form->column_variables[position]);
    }
    void InsertInto(PolyMapType& map, std::uint64_t hash) const {
        map.Merge(form->TermOf(form->row_variables[row], form->column_variables[position]), form->values[position],
                  hash);
    }
    void Next() noexcept {
        ++position;
        SettleRow();
    }
};

// The term map of a large form, into an empty map, in the form's order: the entries and their
// hashes are written by chunks of entries on the pool, then this thread places each entry's slot
// with the home slots of the entries 32 ahead asked for. The slots of a large table lie anywhere
// in memory: an insertion per entry waited for its slot's line each time, and claims by
// compare-and-swap on the pool's threads took as long.
void AssignLargeForm(PolyMapType& map, const QuadCsr& form) {
    constexpr std::uint64_t Ahead = 32;
    const std::uint64_t n = form.size();
    PolyMapType::EntryVector entries;
    detail::ResizeWithPagesFaultedOnPool(entries, n);
    MiPodVector<std::uint64_t> hashes;
    detail::ResizeOnHugePages(hashes, n);
    const std::uint64_t* offsets = form.row_offsets.data();
    const std::size_t rows = form.row_variables.size();
    map.AssignWritten(std::move(entries), [&](Term* data, PolyMapType::WrittenIndex& index) {
        ParallelFor<std::uint64_t>(0, n, StandardChunkCount(n), [&](std::uint64_t first, std::uint64_t last) {
            // The row that holds entry `first`: the last one that starts at or before it.
            auto i = static_cast<std::size_t>(std::upper_bound(offsets, offsets + rows, first) - offsets) - 1;
            for (std::uint64_t k = first; k < last; ++i) {
                const IndexType r = form.row_variables[i];
                const std::uint64_t end = std::min(last, offsets[i + 1]);
                for (; k < end; ++k) {
                    const IndexType c = form.column_variables[k];
                    data[k].first = form.TermOf(r, c);
                    data[k].second = form.values[k];
                    hashes[k] = form.HashOf(r, c);
                }
            }
        });
        for (std::uint64_t k = 0; k < std::min(Ahead, n); ++k) index.Prefetch(hashes[k]);
        for (std::uint64_t k = 0; k < n; ++k) {
            if (k + Ahead < n) index.Prefetch(hashes[k + Ahead]);
            index.Place(hashes[k], k);
        }
        return false;
    });
}

// Each term is hashed 32 terms before its insertion, and the home slot of the hash prefetched
// then, so that the insertion finds its slot in cache.
template <class Cursor>
void InsertPipelined(PolyMapType& map, Cursor trail, Cursor lead, std::uint64_t n) {
    constexpr std::uint64_t Depth = 32;
    std::uint64_t ring[Depth];
    const std::uint64_t primed = std::min(Depth, n);
    for (std::uint64_t k = 0; k < primed; ++k) {
        ring[k] = lead.Hash();
        if (!map.empty()) map.PrefetchHome(ring[k]);
        lead.Next();
    }
    std::uint64_t slot = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t hash = ring[slot];
        if (k + Depth < n) {
            ring[slot] = lead.Hash();
            if (!map.empty()) map.PrefetchHome(ring[slot]);
            lead.Next();
        }
        trail.InsertInto(map, hash);
        trail.Next();
        slot = (slot + 1) % Depth;
    }
}

void InsertForm(PolyMapType& map, const QuadCsr& form) {
    InsertPipelined(map, FormCursor(form), FormCursor(form), form.size());
}

template <bool MoveKeys>
void InsertEntries(PolyMapType& map, std::conditional_t<MoveKeys, Term*, const Term*> entries, std::size_t n) {
    using Cursor = EntryCursor<MoveKeys>;
    InsertPipelined(map, Cursor{entries}, Cursor{entries}, n);
}

}  // namespace

// --- construction and queries --------------------------------------------------------------------

Poly& Poly::operator=(double c) {
    sparse_form.reset();
    terms.clear();
    return *this += c;
}

std::size_t Poly::VariableCount() const noexcept { return allocator ? allocator->records.size() : 0; }

bool Poly::IsConstant() const noexcept {
    if (sparse_form) {
        const QuadCsr& form = *sparse_form;
        return form.size() == 0 || (form.size() == 1 && form.column_variables[0] == form.no_variable);
    }
    return terms.empty() || (terms.size() == 1 && terms[0].first.empty());
}

std::int32_t Poly::Degree() const noexcept {
    if (sparse_form) {
        const QuadCsr& form = *sparse_form;
        if (form.size() == 0) return -1;
        if (form.row_variables.size() > 1) return 2;
        return form.column_variables[0] == form.no_variable ? 0 : 1;
    }
    if (terms.empty()) return -1;
    std::uint32_t degree = 0;
    for (const auto& [key, c] : terms) degree = std::max(degree, key.size());
    return static_cast<std::int32_t>(degree);
}

Term Poly::FirstTerm() const {
    if (sparse_form) return *begin();
    return terms[0];
}

double Poly::ConstantTerm() const noexcept {
    if (sparse_form) {
        const QuadCsr& form = *sparse_form;
        const std::uint64_t constant = form.ConstantEntry();
        return constant < form.size() ? form.values[constant] : 0.0;
    }
    const Term* constant = terms.Find(Symbols(), 0);
    return constant == nullptr ? 0.0 : constant->second;
}

Poly::operator double() const {
    if (size() == 0) return 0.0;
    if (!IsConstant()) throw std::bad_cast();
    return ConstantTerm();
}

detail::PolyMapType& Poly::Expression() {
    if (sparse_form) LeaveSparseForm(std::source_location::current());
    return terms;
}

// --- term insertion -----------------------------------------------------------------------------

void Poly::AddTerms(detail::PolyMapType&& source) {
    if (sparse_form && AddLowDegreeToSparseForm(source.begin(), source.size())) {
        source.clear();
        return;
    }
    if (sparse_form) LeaveSparseForm(std::source_location::current());
    // Taken whole first: the source is left empty, and its keys are moved out of the local.
    PolyMapType taken = std::move(source);
    InsertEntries<true>(terms, taken.begin(), taken.size());
}

void Poly::AddTerms(const Poly& source) {
    if (sparse_form && !source.sparse_form && AddLowDegreeToSparseForm(source.terms.begin(), source.terms.size())) return;
    if (sparse_form) LeaveSparseForm(std::source_location::current());
    if (source.sparse_form) {
        InsertForm(terms, *source.sparse_form);
    } else {
        InsertEntries<false>(terms, source.terms.begin(), source.terms.size());
    }
}

void Poly::AddTerms(const std::vector<Term>& source) {
    if (sparse_form) LeaveSparseForm(std::source_location::current());
    InsertEntries<false>(terms, source.data(), source.size());
}

void Poly::AddTerms(std::vector<Term>&& source) {
    if (sparse_form) LeaveSparseForm(std::source_location::current());
    InsertEntries<true>(terms, source.data(), source.size());
}

Poly::TermPipeline::TermPipeline(Poly& target) : target_(&target) {
    if (target.sparse_form) target.LeaveSparseForm(std::source_location::current());
}

void Poly::TermPipeline::Flush() {
    std::uint32_t s = (head_ + Depth - count_) % Depth;
    for (std::uint32_t k = 0; k < count_; ++k) {
        target_->terms.Merge(std::move(slots_[s].first), slots_[s].second, hashes_[s]);
        s = (s + 1) % Depth;
    }
    count_ = 0;
    head_ = 0;
}

void Poly::LeaveSparseForm(std::source_location where) {
    const std::shared_ptr<const QuadCsr> form = std::move(sparse_form);
    sparse_form.reset();
    // A form in term order stands for a term map: nothing to trace.
    if (!form->in_term_order) TraceLeaveSparseForm(form->size(), where);
    // A form's keys are distinct and non-zero: each goes straight to an empty slot.
    if (terms.empty() && StandardChunkCount(form->size() / 4) > 1) {
        AssignLargeForm(terms, *form);
        return;
    }
    terms.reserve(terms.size() + form->size());
    if (terms.empty()) {
        form->ForEachEntry([&](IndexType r, IndexType c, double x) { terms.EmplaceUnique(form->TermOf(r, c), x, form->HashOf(r, c)); });
    } else {
        InsertForm(terms, *form);
    }
}

// --- sums ---------------------------------------------------------------------------------------

void Poly::UnifyAllocator(const Poly& other) {
    if (!other.allocator) return;
    if (!allocator) {
        allocator = other.allocator;
    } else if (allocator != other.allocator) {
        throw std::invalid_argument(DifferentAllocatorMessage);
    }
}

Poly& Poly::operator+=(double c) {
    if (IsZeroCoefficient(c)) return *this;
    if (sparse_form) {
        const Term constant(Symbols(), c);
        if (AddLowDegreeToSparseForm(&constant, 1)) return *this;
    }
    Expression().Merge(Symbols(), c, 0);
    return *this;
}

Poly& Poly::operator+=(const Poly& other) {
    UnifyAllocator(other);
    if (other.sparse_form && AddSparseForm(other)) return *this;
    const std::size_t n = size();
    const std::size_t m = other.size();
    if (m > n + m / 8) {
        // This side is much smaller: add it into a copy of the other.
        Poly copy(other);
        copy.UnifyAllocator(*this);
        if (n > 0) copy.AddTerms(std::move(Expression()));
        *this = std::move(copy);
    } else {
        AddTerms(other);
    }
    return *this;
}

Poly& Poly::operator+=(Poly&& other) {
    UnifyAllocator(other);
    if (other.sparse_form && AddSparseForm(other)) return *this;
    if (size() >= other.size()) {
        AddTerms(std::move(other.Expression()));
    } else {
        other.UnifyAllocator(*this);
        if (size() != 0) other.AddTerms(std::move(Expression()));
        *this = std::move(other);
    }
    return *this;
}

Poly operator+(const Poly& a, const Poly& b) {
    if (b.size() > a.size()) {
        Poly result(b);
        result += a;
        return result;
    }
    Poly result(a);
    result += b;
    return result;
}

Poly operator-(const Poly& a, const Poly& b) {
    Poly result(a);
    result += -b;
    return result;
}

Poly operator-(const Poly& a) { return -Poly(a); }

Poly operator-(Poly&& a) {
    if (!a.NegateSparseForm()) {
        for (auto& entry : a.Expression()) entry.second = -entry.second;
    }
    return std::move(a);
}

// --- products and scaling -----------------------------------------------------------------------

namespace {
bool ActsAsNumber(const Poly& p) noexcept { return p.IsConstant(); }

void ScaleTerms(PolyMapType& terms, double f, bool divide) {
    for (std::size_t i = 0; i < terms.size();) {
        const double x = divide ? terms[i].second / f : terms[i].second * f;
        if (IsZeroCoefficient(x)) {
            terms.EraseAt(i);  // the last entry moves here and is examined next
        } else {
            terms[i].second = x;
            ++i;
        }
    }
}
}  // namespace

Poly ScaledCopy(const Poly& p, double f) {
    if (!p.sparse_form && !IsZeroCoefficient(f)) {
        Poly result;
        result.allocator = p.allocator;
        if (result.terms.AssignScaled(p.terms, f)) return result;
    }
    Poly result(p);
    result *= f;
    return result;
}

Poly& Poly::operator*=(double f) {
    if (IsZeroCoefficient(f)) {
        sparse_form.reset();
        terms.clear();
        return *this;
    }
    if (sparse_form && ScaleSparseForm(f)) return *this;
    ScaleTerms(Expression(), f, false);
    return *this;
}

namespace {

// The product of two polynomials of allocator a's, as MultiplyPolys forms it. Two term maps of
// one term each (the elements of most arrays) give the one product term directly, with the same
// key, coefficient and zero rule, rather than through a builder; a traced run keeps the builder,
// whose choice of form it reports.
Poly Product(const Poly& a, const Poly& b) {
    if (a.size() == 1 && b.size() == 1 && !a.sparse_form && !b.sparse_form && !PolyTraceEnabled()) {
        const Term& x = a.terms[0];
        const Term& y = b.terms[0];
        Poly result;
        result.allocator = a.allocator;
        const double c = x.second * y.second;
        if (!IsZeroCoefficient(c)) result.terms.Merge(detail::MultiplySymbols(x.first, y.first, a), c);
        return result;
    }
    return detail::MultiplyPolys(a, b);
}

// A number on either side scales the other one (taking it over when this side is the number);
// otherwise the allocators must match and the general product runs.
template <class Other>
Poly& MultiplyInPlace(Poly& self, Other&& other) {
    if (ActsAsNumber(other)) return self *= static_cast<double>(other);
    if (ActsAsNumber(self)) {
        const double value = static_cast<double>(self);
        self = std::forward<Other>(other);
        return self *= value;
    }
    if (self.allocator != other.allocator) throw std::invalid_argument(DifferentAllocatorMessage);
    self = Product(self, other);
    return self;
}

}  // namespace

Poly& Poly::operator*=(const Poly& other) { return MultiplyInPlace(*this, other); }
Poly& Poly::operator*=(Poly&& other) { return MultiplyInPlace(*this, std::move(other)); }

Poly operator*(const Poly& a, const Poly& b) {
    const bool a_number = ActsAsNumber(a);
    const bool b_number = ActsAsNumber(b);
    if (!a_number && !b_number) {
        if (a.allocator != b.allocator) throw std::invalid_argument(DifferentAllocatorMessage);
        return Product(a, b);
    }
    const Poly& number = a_number ? a : b;
    const Poly& other = a_number ? b : a;
    return ScaledCopy(other, static_cast<double>(number));
}

Poly& Poly::operator/=(double f) {
    if (sparse_form && DivideSparseForm(f)) return *this;
    ScaleTerms(Expression(), f, true);
    return *this;
}

Poly operator/(const Poly& a, double f) {
    Poly result(a);
    result /= f;
    return result;
}

// --- equality -----------------------------------------------------------------------------------

bool operator==(const Poly& a, const Poly& b) {
    if (a.allocator && b.allocator && a.allocator != b.allocator)
        throw std::invalid_argument(DifferentAllocatorMessage);
    if (a.size() != b.size()) return false;
    // Two forms with the constant in the same place hold the same terms at the same entries.
    if (a.sparse_form && b.sparse_form && a.sparse_form->no_variable == b.sparse_form->no_variable &&
        a.sparse_form->constant_first == b.sparse_form->constant_first) {
        const QuadCsr& x = *a.sparse_form;
        const QuadCsr& y = *b.sparse_form;
        if (x.row_variables != y.row_variables || x.row_offsets != y.row_offsets ||
            x.column_variables != y.column_variables)
            return false;
        for (std::size_t k = 0; k < x.values.size(); ++k)
            if (!detail::NearlyEqual(x.values[k], y.values[k])) return false;
        return true;
    }
    // Look the terms of a up in b; a b in the sparse form is read through a term map of its own.
    PolyMapType converted;
    const PolyMapType* b_terms = &b.terms;
    if (b.sparse_form) {
        converted.reserve(b.size());
        InsertForm(converted, *b.sparse_form);
        b_terms = &converted;
    }
    bool equal = true;
    a.ForEachTerm([&](const Symbols& key, double c) {
        if (!equal) return;
        const Term* found = b_terms->Find(key);
        if (found == nullptr || !detail::NearlyEqual(c, found->second)) equal = false;
    });
    return equal;
}

bool operator==(const Poly& a, double x) {
    if (a.size() == 0) return IsZeroCoefficient(x);
    if (a.size() == 1 && a.IsConstant()) return detail::NearlyEqual(x, a.ConstantTerm());
    return false;
}

bool IsNumber(const Poly& p) noexcept { return p.IsConstant(); }

bool IsLinear(const Poly& p) noexcept {
    // The sparse form keeps constant and linear terms in its one row of the no-variable marker.
    if (p.sparse_form) return p.sparse_form->row_variables.size() <= 1;
    for (const auto& [key, c] : p.terms) {
        if (key.size() >= 2) return false;
    }
    return true;
}

bool IsQuadratic(const Poly& p) noexcept {
    if (p.sparse_form) return true;
    for (const auto& [key, c] : p.terms) {
        if (key.size() >= 3) return false;
    }
    return true;
}

std::vector<const VariableRecord*> CollectVariableIds(const Poly& p) {
    boost::unordered_flat_set<IndexType> seen;
    seen.reserve(2 * p.size());
    std::vector<const VariableRecord*> records;
    records.reserve(p.size());
    // Written out first, so that no later reference moves the records.
    if (p.allocator) p.allocator->records.ExpandedData();
    p.ForEachTerm([&](const Symbols& key, double) {
        for (IndexType id : key) {
            if (seen.insert(id).second) records.push_back(&p.allocator->records.Expanded(id));
        }
    });
    return records;
}

namespace {

Poly ZeroWithAllocatorOf(const Poly& p) {
    Poly zero;
    zero.allocator = p.allocator;
    return zero;
}

Poly OneWithAllocatorOf(const Poly& p) {
    Poly one = ZeroWithAllocatorOf(p);
    one += 1.0;
    return one;
}

}  // namespace

Poly operator&(const Poly& p, bool b) { return b ? p : ZeroWithAllocatorOf(p); }
Poly operator&(bool b, const Poly& p) { return p & b; }

Poly operator|(const Poly& a, const Poly& q) {
    Poly s = a + q;
    Poly p = a * q;
    s += -std::move(p);
    return s;
}
Poly operator|(const Poly& p, bool b) { return b ? OneWithAllocatorOf(p) : p; }
Poly operator|(bool b, const Poly& p) { return p | b; }

Poly& operator|=(Poly& a, const Poly& q) {
    Poly t = -a;
    t += 1.0;
    t *= q;  // refuses a foreign allocator before `a` changes
    a += std::move(t);
    return a;
}
Poly& operator|=(Poly& a, bool b) {
    if (b) a = OneWithAllocatorOf(a);
    return a;
}

Poly operator^(const Poly& a, const Poly& q) {
    Poly s = a + q;
    Poly d = a;
    d *= 2.0;
    d *= q;
    s += -std::move(d);
    return s;
}
Poly operator^(const Poly& p, bool b) { return b ? LogicalNot(p) : p; }
Poly operator^(bool b, const Poly& p) { return p ^ b; }

Poly& operator^=(Poly& a, const Poly& q) {
    Poly t = a;
    t *= 2.0;
    t = -std::move(t);
    t += 1.0;
    t *= q;
    a += std::move(t);
    return a;
}
Poly& operator^=(Poly& a, bool b) {
    if (b) a = LogicalNot(a);
    return a;
}

Poly LogicalNot(const Poly& p) {
    Poly r = -p;
    r += 1.0;
    return r;
}

bool IsBoolConstant(const Poly& p) noexcept {
    if (p.size() == 0) return true;
    if (p.size() != 1) return false;
    const auto term = p.FirstTerm();
    const double c = term.second;
    return term.first.empty() && c + 1e-10 >= 1.0 && c <= 1.0000000001;
}

}  // namespace libvek
