// Conditional: construction, the relation test, evaluation at mapped values and the text forms.
#include "libvek/constraint/conditional.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek {
namespace {

// Holds a relation between a polynomial and one or two constants, tests numbers against it and
// prints it. The left side is either stored at construction or starts as shared terms, which
// MakeSharedLeft copies into left_ once, under made_mutex_, with made_ recording that it is done.
// Copying takes the source's mutex because that step may be running on another thread. EvaluateAt
// yields the left side's value, and HoldsAt judges such a value with one common tolerance. Each
// constructor that takes a left side first rejects a BW relation whose lower value exceeds its
// bound.
void CheckBwBounds(Conditional::Kind kind, double lower, double bound) {
    if (kind == Conditional::Kind::BW && lower > bound) throw std::invalid_argument(detail::InvalidBwBoundsMessage);
}

}  // namespace

Conditional::Conditional(const Poly& left, Kind kind_, double lower_, double bound_)
    : kind(kind_), lower(lower_), bound(bound_) {
    CheckBwBounds(kind_, lower_, bound_);
    left_ = left;
}

Conditional::Conditional(Poly&& left, Kind kind_, double lower_, double bound_)
    : kind(kind_), lower(lower_), bound(bound_) {
    // Checked before the move, so a throw leaves the caller's polynomial untouched.
    CheckBwBounds(kind_, lower_, bound_);
    left_ = std::move(left);
}

Conditional::Conditional(std::shared_ptr<const detail::SharedLeftSide> left, Kind kind_, double lower_, double bound_)
    : kind(kind_), lower(lower_), bound(bound_) {
    CheckBwBounds(kind_, lower_, bound_);
    // Only the pointer to the terms and the allocator are taken. Until MakeSharedLeft runs, left_
    // has its allocator but no terms of its own.
    shared_terms_ = left->Terms();
    left_.allocator = left->Allocator();
}

Conditional::Conditional(const Conditional& other) : kind(other.kind), lower(other.lower), bound(other.bound) {
    // The left side is copied here and not in the initialiser list, because Assign must hold the
    // other's mutex while it reads.
    Assign(other);
}

// Takes no lock, so no other thread may be using the source during the move.
Conditional::Conditional(Conditional&& other) noexcept
    : kind(other.kind),
      lower(other.lower),
      bound(other.bound),
      left_(std::move(other.left_)),
      shared_terms_(std::move(other.shared_terms_)),
      made_(other.made_.load(std::memory_order_relaxed)) {}

Conditional& Conditional::operator=(const Conditional& other) {
    if (this == &other) return *this;
    kind = other.kind;
    lower = other.lower;
    bound = other.bound;
    Assign(other);
    return *this;
}

Conditional& Conditional::operator=(Conditional&& other) noexcept {
    kind = other.kind;
    lower = other.lower;
    bound = other.bound;
    left_ = std::move(other.left_);
    shared_terms_ = std::move(other.shared_terms_);
    made_.store(other.made_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

void Conditional::Assign(const Conditional& other) {
    // The other's left side may be being made on another thread.
    const std::lock_guard lock(other.made_mutex_);
    left_ = other.left_;
    shared_terms_ = other.shared_terms_;
    // Relaxed order is enough under the mutex that MakeSharedLeft also holds while it writes. A
    // copy taken before that step gets the shared terms with the flag still false and can make its
    // own left side later.
    made_.store(other.made_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void Conditional::MakeSharedLeft() const {
    const std::lock_guard lock(made_mutex_);
    // A thread that waited for the mutex may find the work already done, and must not write terms
    // that others are now reading.
    if (made_.load(std::memory_order_relaxed)) return;
    // The allocator stays: readers of LeftAllocator() may read it meanwhile.
    left_.terms = shared_terms_->terms;
    left_.sparse_form = shared_terms_->sparse_form;
    // Must stay last: the release order lets a thread that sees the flag through an acquire load
    // also see the finished terms.
    made_.store(true, std::memory_order_release);
}

bool Conditional::IsLinear() const noexcept { return libvek::IsLinear(LeftTerms()); }

// The tolerance widens EQ, LE, GE and BW and narrows LT and GT, so LE and GT never both hold for
// the same value. With bound 3, the value 3 meets LE and GE but neither LT nor GT. NaN fails each
// comparison and so meets no relation.
bool Conditional::HoldsAt(double y) const noexcept {
    constexpr double tolerance = detail::ZeroTolerance;
    switch (kind) {
        case Kind::EQ:
            return std::abs(y - bound) <= tolerance;
        case Kind::LE:
            return y <= bound + tolerance;
        case Kind::GE:
            return y >= bound - tolerance;
        case Kind::LT:
            return y < bound - tolerance;
        case Kind::GT:
            return y > bound + tolerance;
        case Kind::BW:
            return y >= lower - tolerance && y <= bound + tolerance;
    }
    return false;
}

double Conditional::EvaluateAt(const ValueTable& values) const {
    boost::unordered_flat_set<IndexType> warned;
    const Poly& left = Left();
    return detail::EvaluateWith(left, [&](IndexType id) {
        const auto found = values.find(id);
        // A NaN entry counts as missing and throws, just like an absent one.
        if (found == values.end() || std::isnan(found->second)) {
            throw std::invalid_argument(fmt::format("Variable {} is not found in the map", left.allocator->GetName(id)));
        }
        const double x = found->second;
        // A value outside the variable's domain brings a warning but is still used. The warned set
        // starts empty on each call.
        if (!detail::IsValueInDomain(left.allocator->records[id], x))
            detail::WarnSubstitutionOutOfBounds(warned, left.allocator, id, x);
        return x;
    });
}

std::string_view KindName(Conditional::Kind kind) noexcept {
    switch (kind) {
        case Conditional::Kind::EQ:
            return "EQ";
        case Conditional::Kind::LE:
            return "LE";
        case Conditional::Kind::GE:
            return "GE";
        case Conditional::Kind::LT:
            return "LT";
        case Conditional::Kind::GT:
            return "GT";
        case Conditional::Kind::BW:
            return "BW";
    }
    // Reached only by a value outside the enumerators; the result is an empty view.
    return {};
}

}  // namespace libvek

fmt::format_context::iterator fmt::formatter<libvek::Conditional>::format(const libvek::Conditional& conditional,
                                                                          fmt::format_context& ctx) const {
    using Kind = libvek::Conditional::Kind;
    const int precision = static_cast<int>(libvek::PrintOptions.precision);
    auto out = ctx.out();
    // BW is handled first, as it needs both constants and has no entry in the symbol tables below.
    if (conditional.kind == Kind::BW) {
        const char* le = latex ? "\\le" : "<=";
        if (latex) {
            return fmt::format_to(out, "{:.{}} {} {:l} {} {:.{}}", conditional.lower, precision, le, conditional.Left(),
                                  le, conditional.bound, precision);
        }
        return fmt::format_to(out, "{:.{}} {} {} {} {:.{}}", conditional.lower, precision, le, conditional.Left(), le,
                              conditional.bound, precision);
    }
    static constexpr const char* plain[] = {"==", "<=", ">=", "<", ">"};
    static constexpr const char* tex[] = {"=", "\\le", "\\ge", "\\lt", "\\gt"};
    // The enumerator's number picks the symbol, so both tables must keep the order of the Kind
    // enumerators.
    const auto k = static_cast<std::size_t>(conditional.kind);
    if (latex) return fmt::format_to(out, "{:l} {} {:.{}}", conditional.Left(), tex[k], conditional.bound, precision);
    return fmt::format_to(out, "{} {} {:.{}}", conditional.Left(), plain[k], conditional.bound, precision);
}
