// libvek::Poly, the polynomial value type: a sum of terms over the variables of one shared
// VariableAllocator, held either in a term map or, for degree-2 polynomials built in bulk, as a
// shared immutable sparse quadratic form (QuadCsr). Arithmetic with numbers and polynomials,
// the term queries, equality, and the pipelined insertion of term streams.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "libvek/poly/quad_csr.hpp"
#include "libvek/poly/symbols.hpp"
#include "libvek/poly/term_map.hpp"

namespace libvek {

class VariableAllocator;

inline constexpr const char* DifferentAllocatorMessage =
    "arithmetic operation between polynomials with different variable allocator is invalid";

// Invariants: while `sparse_form` is present it holds all terms and `terms` is empty; no
// coefficient that counts as zero is stored in `terms`; a sparse form is never changed in place.
class Poly {
public:
    class TermPipeline;
    class const_iterator;

    std::shared_ptr<VariableAllocator> allocator;
    detail::PolyMapType terms;
    std::shared_ptr<const detail::QuadCsr> sparse_form;

    Poly() noexcept = default;
    explicit Poly(double c) { *this += c; }
    // The monomial of `symbols` with coefficient 1 (inline: the keys of Values views make one per
    // entry).
    Poly(std::shared_ptr<VariableAllocator> allocator_, Symbols symbols) : allocator(std::move(allocator_)) {
        terms.Merge(std::move(symbols), 1.0);
    }

    Poly(const Poly&) = default;
    Poly& operator=(const Poly&) = default;
    Poly(Poly&& other) noexcept
        : allocator(std::move(other.allocator)),
          terms(std::move(other.terms)),
          sparse_form(std::move(other.sparse_form)) {}
    Poly& operator=(Poly&& other) noexcept {
        allocator = std::move(other.allocator);
        terms = std::move(other.terms);
        sparse_form = std::move(other.sparse_form);
        return *this;
    }
    // Keeps the allocator; drops the sparse form without converting it.
    Poly& operator=(double c);

    // --- queries -------------------------------------------------------------------------------
    std::size_t size() const noexcept { return sparse_form ? sparse_form->size() : terms.size(); }
    bool HasTerms() const noexcept { return size() != 0; }
    // No terms, or exactly one term without variables.
    bool IsConstant() const noexcept;
    // -1 without terms, else the largest term degree.
    std::int32_t Degree() const noexcept;
    // The first term in storage order; the caller ensures there is one.
    Term FirstTerm() const;
    double ConstantTerm() const noexcept;
    // 0 without terms, the coefficient of a single constant term; std::bad_cast otherwise.
    explicit operator double() const;

    // The term map for reading and writing; leaves the sparse form first.
    detail::PolyMapType& Expression();

    const_iterator begin() const;
    const_iterator end() const;

    // Calls f(const Symbols&, double) for every term in storage order, from either form.
    template <class F>
    void ForEachTerm(F&& f) const;
    // Calls f(std::span<const IndexType> ids, double) for the terms [first, last) in storage
    // order (a chunk of a parallel pass), without making a term key for a sparse form's entries.
    template <class F>
    void ForEachTermIn(std::uint64_t first, std::uint64_t last, F&& f) const;

    // --- arithmetic -------------------------------------------------------------------------------
    Poly& operator+=(double c);
    Poly& operator+=(const Poly& other);
    Poly& operator+=(Poly&& other);
    Poly& operator*=(double f);
    // Divides every coefficient; no divisor is refused (IEEE division decides).
    Poly& operator/=(double f);
    Poly& operator*=(const Poly& other);
    Poly& operator*=(Poly&& other);

    // The allocator rule of arithmetic: an operand without allocator combines with any; two
    // different allocator objects are refused before anything changes.
    void UnifyAllocator(const Poly& other);

    // Adds every term of the source through the hash-ahead pipeline.
    void AddTerms(detail::PolyMapType&& source);
    void AddTerms(const Poly& source);
    void AddTerms(const std::vector<Term>& source);
    void AddTerms(std::vector<Term>&& source);

    // --- sparse form ----------------------------------------------------------------------------
    bool AddSparseForm(const Poly& other);
    // Adds `count` distinct terms, in order, to the sparse form, keeping it, where they are all of
    // degree at most 1 and the term map that leaving the form and merging them would make holds
    // its terms in a form's own order; false, and nothing changed, otherwise.
    bool AddLowDegreeToSparseForm(const Term* entries, std::size_t count);
    void LeaveSparseForm(std::source_location where);
    bool ScaleSparseForm(double factor);
    bool DivideSparseForm(double divisor);
    bool NegateSparseForm();

    // Number of variables of the allocator (0 without one).
    std::size_t VariableCount() const noexcept;
};

Poly operator+(const Poly& a, const Poly& b);
Poly operator-(const Poly& a, const Poly& b);
Poly operator-(const Poly& a);
Poly operator-(Poly&& a);
Poly operator*(const Poly& a, const Poly& b);
Poly operator/(const Poly& a, double f);
bool operator==(const Poly& a, const Poly& b);
bool operator==(const Poly& a, double x);

// The polynomial times a number, as a copy followed by *= would make it, in one pass where no
// coefficient falls into the zero band.
Poly ScaledCopy(const Poly& p, double f);

Poly Square(const Poly& p);
Poly Pow(const Poly& p, std::uint64_t n);

namespace detail {
Poly MultiplyPolys(const Poly& a, const Poly& b);
}  // namespace detail

// Takes terms one at a time and inserts each into the target's term map 32 pushes later, with
// its hash computed (and its home slot prefetched) at push time. Queued terms are not yet in the
// map: Flush (or the destructor) inserts them.
class Poly::TermPipeline {
public:
    static constexpr std::uint32_t Depth = 32;

    explicit TermPipeline(Poly& target);
    ~TermPipeline() { Flush(); }
    TermPipeline(const TermPipeline&) = delete;
    TermPipeline& operator=(const TermPipeline&) = delete;

    void Push(Term&& term) {
        const std::uint32_t s = head_;
        if (count_ == Depth) {
            target_->terms.Merge(std::move(slots_[s].first), slots_[s].second, hashes_[s]);
        } else {
            ++count_;
        }
        hashes_[s] = SymbolsHash{}(term.first);
        if (!target_->terms.empty()) target_->terms.PrefetchHome(hashes_[s]);
        slots_[s].first = std::move(term.first);
        slots_[s].second = term.second;
        head_ = (s + 1) % Depth;
    }
    void Push(Symbols&& key, double c) {
        Term term{std::move(key), c};
        Push(std::move(term));
    }

    void Flush();

    // Used when the owner of the pipeline moves its target.
    void Rebind(Poly& target) noexcept { target_ = &target; }
    std::uint32_t QueuedCount() const noexcept { return count_; }
    std::uint32_t Head() const noexcept { return head_; }

private:
    Poly* target_;
    std::array<Term, Depth> slots_;
    std::array<std::uint64_t, Depth> hashes_{};
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
};

// Forward iteration over the terms in storage order, dereferencing to (Symbols, coefficient).
// In the sparse form the term is decoded into the iterator, so a reference stays valid only
// until the iterator moves.
class Poly::const_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Term;
    using difference_type = std::ptrdiff_t;
    using pointer = const Term*;
    using reference = const Term&;

    const_iterator() = default;
    reference operator*() const noexcept { return form_ != nullptr ? current_ : *entry_; }
    pointer operator->() const noexcept { return &**this; }
    const_iterator& operator++() noexcept {
        if (form_ != nullptr) {
            ++position_;
            Decode();
        } else {
            ++entry_;
        }
        return *this;
    }
    const_iterator operator++(int) {
        const_iterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
        return a.form_ != nullptr ? a.position_ == b.position_ : a.entry_ == b.entry_;
    }

private:
    friend class Poly;
    const_iterator(const Term* entry) noexcept : entry_(entry) {}
    const_iterator(const detail::QuadCsr* form, std::uint64_t position) noexcept : form_(form), position_(position) {
        Decode();
    }
    void Decode() noexcept {
        if (position_ >= form_->size()) return;
        while (form_->row_offsets[row_ + 1] <= position_) ++row_;
        const IndexType r = form_->row_variables[row_];
        current_.first = form_->TermOf(r, form_->column_variables[position_]);
        current_.second = form_->values[position_];
    }

    const Term* entry_ = nullptr;
    const detail::QuadCsr* form_ = nullptr;
    std::uint64_t position_ = 0;
    std::size_t row_ = 0;
    Term current_;
};

inline Poly::const_iterator Poly::begin() const {
    if (sparse_form) return const_iterator(sparse_form.get(), 0);
    return const_iterator(terms.Entries().data());
}
inline Poly::const_iterator Poly::end() const {
    if (sparse_form) {
        const_iterator it;
        it.form_ = sparse_form.get();
        it.position_ = sparse_form->size();
        return it;
    }
    return const_iterator(terms.Entries().data() + terms.size());
}

template <class F>
void Poly::ForEachTerm(F&& f) const {
    if (sparse_form) {
        const detail::QuadCsr& form = *sparse_form;
        form.ForEachEntry([&](IndexType r, IndexType c, double x) { f(form.TermOf(r, c), x); });
    } else {
        for (const auto& [key, c] : terms) f(key, c);
    }
}

template <class F>
void Poly::ForEachTermIn(std::uint64_t first, std::uint64_t last, F&& f) const {
    if (first >= last) return;
    if (!sparse_form) {
        for (std::uint64_t k = first; k < last; ++k) {
            const Term& term = terms[k];
            f(std::span<const IndexType>(term.first.data(), term.first.size()), term.second);
        }
        return;
    }
    const detail::QuadCsr& form = *sparse_form;
    const IndexType none = form.no_variable;
    std::size_t row = static_cast<std::size_t>(std::upper_bound(form.row_offsets.begin(), form.row_offsets.end(), first) -
                                               form.row_offsets.begin()) -
                      1;
    IndexType pair[2];
    for (std::uint64_t k = first; k < last; ++k) {
        while (form.row_offsets[row + 1] <= k) ++row;
        const IndexType r = form.row_variables[row];
        const IndexType c = form.column_variables[k];
        std::size_t size = 0;
        if (r != none) {
            pair[0] = std::min(r, c);
            pair[1] = std::max(r, c);
            size = 2;
        } else if (c != none) {
            pair[0] = c;
            size = 1;
        }
        f(std::span<const IndexType>(pair, size), form.values[k]);
    }
}

}  // namespace libvek

// A Poly iterates over its terms, but its text is the polynomial's own (poly_format.hpp), never
// fmt's range form: a file that formats a Poly without that header must fail to compile, not
// pick the range formatter.
template <>
struct fmt::is_range<libvek::Poly, char> : std::false_type {};
