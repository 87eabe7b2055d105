// Evaluation of polynomials at variable values, substitution of numbers and polynomials for
// variables, and the single-variable test.
#include "libvek/poly/evaluate.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/poly/term_map.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

constexpr const char* NotSingleVariableMessage = "Not a single variable but a polynomial or constant";

bool IsUnitCoefficient(double c) noexcept { return c + detail::ZeroTolerance >= 1.0 && c <= 1.0000000001; }

const VariableRecord& RecordOf(const Poly& poly, IndexType id) {
    assert(poly.allocator != nullptr && id < poly.allocator->records.size());
    return poly.allocator->records[id];
}

// Partial evaluation and substitution warn at every use of an out-of-domain value, so each
// warning gets a fresh warned-id set.
void WarnEveryOccurrence(const Poly& poly, IndexType id, double x) {
    boost::unordered_flat_set<IndexType> fresh;
    detail::WarnSubstitutionOutOfBounds(fresh, poly.allocator, id, x);
}

bool HasValue(std::span<const double> values, IndexType id) noexcept {
    return id < values.size() && !std::isnan(values[id]);
}

}  // namespace

namespace {

// The id of the polynomial's only variable, when it is one variable with coefficient 1. Reads the
// term in place (mappings test every key of dictionaries with 10^5 entries).
std::optional<IndexType> SingleVariableId(const Poly& poly) {
    if (poly.size() != 1) return std::nullopt;
    auto of = [](const Term& term) -> std::optional<IndexType> {
        if (term.first.size() == 1 && IsUnitCoefficient(term.second)) return term.first.front();
        return std::nullopt;
    };
    if (!poly.sparse_form) return of(poly.terms[0]);
    return of(poly.FirstTerm());
}

}  // namespace

bool IsVariable(const Poly& poly) { return SingleVariableId(poly).has_value(); }

const VariableRecord& AsVariable(const Poly& poly) {
    const auto id = SingleVariableId(poly);
    if (!id || poly.allocator == nullptr) throw std::runtime_error(NotSingleVariableMessage);
    return poly.allocator->records.at(*id);
}

Poly MakeTermPoly(std::shared_ptr<VariableAllocator> allocator, std::pair<Symbols, double> term) {
    Poly p;
    p.allocator = std::move(allocator);
    if (!detail::IsZeroCoefficient(term.second)) p.terms.Merge(std::move(term.first), term.second);
    return p;
}

namespace detail {

bool IsValueInDomain(const VariableRecord& record, double x) noexcept {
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

double DefaultVariableValue(const VariableRecord& record) noexcept {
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

// The inputs of one EvaluatePoly call and the ids it has warned about.
struct EvaluationCall {
    const Poly& poly;
    std::span<const double> values;
    std::optional<double> default_value;
    boost::unordered_flat_set<IndexType> warned;
};

double ResolveVariableValue(EvaluationCall& call, IndexType id) {
    const VariableRecord& record = RecordOf(call.poly, id);
    double x;
    if (HasValue(call.values, id)) {
        x = call.values[id];
    } else if (call.default_value) {
        x = *call.default_value;
    } else {
        x = DefaultVariableValue(record);
    }
    if (!IsValueInDomain(record, x)) WarnSubstitutionOutOfBounds(call.warned, call.poly.allocator, id, x);
    return x;
}

}  // namespace detail

namespace detail {

namespace {

// Cursors that give the products of a polynomial's terms one after another from a position on,
// exactly as SumTerms forms them, so that four blocks can be summed side by side: four
// accumulators hide the latency of the additions, and each block keeps its own order.
struct TermCursor {
    const Term* entry;
    const double* value;

    double Next() noexcept {
        const Term& term = *entry++;
        double product = term.second;
        for (const IndexType id : term.first) product *= value[id];
        return product;
    }
};

class FormCursor {
public:
    FormCursor(const QuadCsr& form, std::size_t position, const double* value) noexcept
        : form_(form), value_(value), k_(position) {
        const auto& offsets = form.row_offsets;
        row_ = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), position) - offsets.begin()) - 1;
        EnterRow();
    }

    double Next() noexcept {
        if (k_ == row_end_) {
            ++row_;
            EnterRow();
        }
        const IndexType c = form_.column_variables[k_];
        const double a = form_.values[k_];
        ++k_;
        if (!in_marker_row_) return a * row_value_ * value_[c];
        return c == form_.no_variable ? a : a * value_[c];
    }

private:
    void EnterRow() noexcept {
        row_end_ = form_.row_offsets[row_ + 1];
        const IndexType r = form_.row_variables[row_];
        in_marker_row_ = r == form_.no_variable;
        if (!in_marker_row_) row_value_ = value_[r];
    }

    const QuadCsr& form_;
    const double* value_;
    std::size_t k_;
    std::size_t row_ = 0;
    std::size_t row_end_ = 0;
    bool in_marker_row_ = false;
    double row_value_ = 0.0;
};

// The sums of the full blocks [first, last) into sums[first..last), four at a time.
template <class MakeCursor>
void SumFullBlocks(std::size_t first, std::size_t last, double* sums, MakeCursor&& make_cursor) {
    constexpr std::size_t n = EvaluationBlockTerms;
    std::size_t b = first;
    for (; b + 4 <= last; b += 4) {
        auto c0 = make_cursor(b * n);
        auto c1 = make_cursor((b + 1) * n);
        auto c2 = make_cursor((b + 2) * n);
        auto c3 = make_cursor((b + 3) * n);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            s0 += c0.Next();
            s1 += c1.Next();
            s2 += c2.Next();
            s3 += c3.Next();
        }
        sums[b] = s0;
        sums[b + 1] = s1;
        sums[b + 2] = s2;
        sums[b + 3] = s3;
    }
    for (; b < last; ++b) {
        auto c = make_cursor(b * n);
        double s = 0.0;
        for (std::size_t k = 0; k < n; ++k) s += c.Next();
        sums[b] = s;
    }
}

}  // namespace

double EvaluateResolved(const Poly& poly, std::span<const double> value, bool on_pool) {
    const double* data = value.data();
    const std::size_t size = poly.size();
    if (size <= EvaluationBlockTerms) {
        auto value_of = [data](IndexType id) { return data[id]; };
        return SumTerms(poly, 0, size, value_of);
    }
    // Every block but a short last one is full; the short one is summed on its own.
    const std::size_t full = size / EvaluationBlockTerms;
    const std::size_t blocks = full + (size % EvaluationBlockTerms != 0 ? 1 : 0);
    std::vector<double> block_sums(blocks);
    const auto sum_blocks = [&](std::size_t first, std::size_t last) {
        if (poly.sparse_form) {
            const QuadCsr& form = *poly.sparse_form;
            SumFullBlocks(first, last, block_sums.data(),
                          [&](std::size_t position) { return FormCursor(form, position, data); });
        } else {
            const Term* entries = poly.terms.Entries().data();
            SumFullBlocks(first, last, block_sums.data(),
                          [&](std::size_t position) { return TermCursor{entries + position, data}; });
        }
    };
    const std::uint64_t chunks = on_pool ? StandardChunkCount(size) : 1;
    ParallelFor(std::size_t{0}, full, chunks, sum_blocks);
    if (blocks > full) {
        auto value_of = [data](IndexType id) { return data[id]; };
        block_sums[full] = SumTerms(poly, full * EvaluationBlockTerms, size, value_of);
    }
    double sum = 0.0;
    for (const double block_sum : block_sums) sum += block_sum;
    return sum;
}

void ResolveValues(const VariableAllocator& allocator, std::span<const double> values,
                   std::optional<double> default_value, std::vector<double>& value) {
    const auto& records = allocator.records;
    const std::size_t count = records.size();
    value.resize(count);
    const auto resolve = [&](std::size_t first, std::size_t last) {
        for (std::size_t id = first; id < last; ++id) {
            const VariableRecord& record = records[id];
            double x;
            if (id < values.size() && !std::isnan(values[id])) {
                x = values[id];
            } else if (default_value) {
                x = *default_value;
            } else {
                x = DefaultVariableValue(record);
            }
            value[id] = IsValueInDomain(record, x) ? x : std::numeric_limits<double>::quiet_NaN();
        }
    };
    ParallelFor(std::size_t{0}, count, StandardChunkCount(count / 4), resolve);
}

namespace {

thread_local std::vector<double> spare_resolved_values;

}  // namespace

ResolvedValues::ResolvedValues() noexcept : value_(std::move(spare_resolved_values)) {}

ResolvedValues::~ResolvedValues() {
    // Kept up to 16 M values (128 MB), so that a thread does not hold more memory for long.
    if (value_.capacity() > spare_resolved_values.capacity() && value_.capacity() <= (std::size_t{1} << 24))
        spare_resolved_values = std::move(value_);
}

}  // namespace detail

double EvaluatePoly(const Poly& poly, std::span<const double> values, std::optional<double> default_value) {
    // Every value read once into a dense array, then the kernel on the pool; a NaN means that the
    // polynomial met a value outside its domain (or a true NaN), which the warning path below
    // computes again, with its warnings and the same order of summation.
    if (poly.allocator && detail::PrefersResolvedValues(poly.size(), poly.allocator->records.size())) {
        detail::ResolvedValues resolved;
        detail::ResolveValues(*poly.allocator, values, default_value, resolved.Vector());
        const double sum = detail::EvaluateResolved(poly, resolved.Vector(), true);
        if (!std::isnan(sum)) return sum;
    }
    detail::EvaluationCall call{poly, values, default_value, {}};
    return detail::EvaluateWith(poly, [&](IndexType id) { return detail::ResolveVariableValue(call, id); });
}

Poly EvaluatePolyPartially(const Poly& poly, std::span<const double> values) {
    if (values.empty()) return poly;
    Poly result;
    result.allocator = poly.allocator;
    Symbols remaining;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        bool zero = detail::IsZeroCoefficient(c);
        remaining.clear();
        for (const IndexType id : ids) {
            if (!HasValue(values, id)) {
                remaining.push_back(id);
                continue;
            }
            const double x = values[id];
            if (!detail::IsValueInDomain(RecordOf(poly, id), x)) WarnEveryOccurrence(poly, id, x);
            // Once the term is zero it stays zero, whatever later values are (NaN included).
            if (detail::IsZeroCoefficient(x)) {
                zero = true;
            } else if (!zero) {
                c *= x;
                zero = detail::IsZeroCoefficient(c);
            }
        }
        if (!zero) result.terms.Merge(Symbols(std::span<const IndexType>(remaining.begin(), remaining.size())), c);
    });
    return result;
}

Poly SubstituteValues(const Poly& poly, const ValueTable& values) {
    if (values.empty()) return poly;
    Poly result;
    result.allocator = poly.allocator;
    Symbols remaining;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        remaining.clear();
        for (const IndexType id : ids) {
            const auto found = values.find(id);
            if (found == values.end()) {
                remaining.push_back(id);
                continue;
            }
            const double v = found->second;
            if (!detail::IsValueInDomain(RecordOf(poly, id), v)) WarnEveryOccurrence(poly, id, v);
            c *= v;
        }
        // The one-term polynomial of (remaining, c) added into the result: the zero rule on the
        // coefficient, then like terms merge.
        result.terms.Merge(Symbols(std::span<const IndexType>(remaining.begin(), remaining.size())), c);
    });
    return result;
}

Poly Substitute(const Poly& poly, const PolyTable& polys, std::shared_ptr<VariableAllocator> allocator) {
    if (polys.empty()) return poly;
    if (!allocator) allocator = poly.allocator;
    auto lookup = [&](IndexType id) -> const Poly* {
        const auto found = polys.find(id);
        const std::shared_ptr<VariableAllocator>& owner = found != polys.end() ? found->second.allocator : poly.allocator;
        if (owner && allocator && owner != allocator) throw std::invalid_argument(DifferentAllocatorMessage);
        return found != polys.end() ? &found->second : nullptr;
    };
    return detail::SubstitutePolys(poly, allocator, lookup);
}

}  // namespace libvek
