// Range estimation and the degree profile by variable type.
#include "libvek/constraint/range.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {
namespace {

using Range = std::pair<double, double>;

constexpr double Infinity = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::size_t TypeIndex(const VariableAllocator* allocator, IndexType id) noexcept {
    return static_cast<std::size_t>(VariableTypeOf(allocator, id));
}

// A product with an exact zero factor is zero, also against an infinity.
double Mul(double x, double y) noexcept { return x == 0.0 || y == 0.0 ? 0.0 : x * y; }

// Smallest and largest of the values, NaN when any is NaN.
template <std::size_t N>
Range Extremes(const std::array<double, N>& values) noexcept {
    Range r{values[0], values[0]};
    for (const double x : values) {
        if (std::isnan(x)) return {NaN, NaN};
        r.first = std::min(r.first, x);
        r.second = std::max(r.second, x);
    }
    return r;
}

Range VariableInterval(const VariableAllocator* allocator, IndexType id) noexcept {
    if (allocator == nullptr || id >= allocator->records.size()) return {-Infinity, Infinity};
    const VariableRecord& record = allocator->records[id];
    switch (record.type) {
        case VariableType::Binary:
            return {0.0, 1.0};
        case VariableType::Ising:
            return {-1.0, 1.0};
        case VariableType::Integer:
            return {record.lower_bound ? std::ceil(*record.lower_bound) : -Infinity,
                    record.upper_bound ? std::floor(*record.upper_bound) : Infinity};
        case VariableType::Real:
            return {record.lower_bound.value_or(-Infinity), record.upper_bound.value_or(Infinity)};
    }
    return {-Infinity, Infinity};
}

std::optional<Range> Present(double low, double high) {
    if (std::isnan(low) || std::isnan(high)) return std::nullopt;
    return Range{low, high};
}

std::optional<Range> IsingRange(const Poly& p) {
    double low = 0.0;
    double high = 0.0;
    p.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.empty()) {
            low += c;
            high += c;
        } else {
            low -= std::abs(c);
            high += std::abs(c);
        }
    });
    return Present(low, high);
}

// Interval arithmetic term by term; a term of three or more variables ends it without estimate.
std::optional<Range> IntervalRange(const Poly& p) {
    const VariableAllocator* allocator = p.allocator.get();
    double low = 0.0;
    double high = 0.0;
    bool high_order = false;
    p.ForEachTerm([&](const Symbols& ids, double c) {
        if (high_order) return;
        Range term;
        switch (ids.size()) {
            case 0:
                term = {c, c};
                break;
            case 1: {
                const auto [a, b] = VariableInterval(allocator, ids[0]);
                term = Extremes(std::array{Mul(c, a), Mul(c, b)});
                break;
            }
            case 2:
                if (ids[0] == ids[1]) {
                    const auto [a, b] = VariableInterval(allocator, ids[0]);
                    const auto [low_square, high_square] = Extremes(std::array{Mul(a, a), Mul(b, b)});
                    const double smallest = a <= 0.0 && 0.0 <= b ? 0.0 : low_square;
                    term = Extremes(std::array{Mul(c, smallest), Mul(c, high_square)});
                } else {
                    const auto [a, b] = VariableInterval(allocator, ids[0]);
                    const auto [d, e] = VariableInterval(allocator, ids[1]);
                    term = Extremes(
                        std::array{Mul(Mul(c, a), d), Mul(Mul(c, a), e), Mul(Mul(c, b), d), Mul(Mul(c, b), e)});
                }
                break;
            default:
                high_order = true;
                return;
        }
        low += term.first;
        high += term.second;
    });
    if (high_order) {
        Warn(HighOrderRangeWarning);
        return std::nullopt;
    }
    return Present(low, high);
}

// NaN sorts last in both directions, so the order stays strict and weak.
bool Before(double x, double y, bool ascending) noexcept {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return ascending ? x < y : y < x;
}

// The beam search behind EstimateBinaryMin (ascending) and EstimateBinaryMax (descending). A
// candidate's variable set is a chain of arena nodes, each naming the term whose variables it
// added, so extending a candidate copies nothing.
double BeamSearch(const Poly& p, std::size_t width, bool ascending) {
    const ContiguousTerms contiguous(p);
    const auto terms = contiguous.Terms();
    struct Node {
        std::int64_t parent;  // -1: the empty set
        std::size_t term;
    };
    struct Candidate {
        std::int64_t node;
        double value;
    };
    std::vector<Node> nodes;
    std::vector<Candidate> candidates;
    candidates.reserve(2 * width + 1);
    candidates.push_back({-1, 0.0});
    double constant = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const auto& [ids, c] = terms[t];
        if (ids.empty()) {
            constant = c;
            continue;
        }
        const std::size_t present = candidates.size();
        for (std::size_t k = 0; k < present; ++k) {
            nodes.push_back({candidates[k].node, t});
            candidates.push_back({static_cast<std::int64_t>(nodes.size()) - 1, candidates[k].value + c});
        }
        std::stable_sort(candidates.begin(), candidates.end(), [ascending](const Candidate& x, const Candidate& y) {
            return Before(x.value, y.value, ascending);
        });
        if (candidates.size() > width) candidates.resize(width);
    }

    // The terms' variables numbered densely in order of appearance (term t's are
    // slots[offsets[t] .. offsets[t + 1])), so that the membership table is as long as the
    // polynomial's variables, not as its largest id: a small constraint over the newest
    // variables of a large allocator costs what its terms do.
    std::vector<std::size_t> offsets;
    offsets.reserve(terms.size() + 1);
    std::vector<IndexType> slots;
    boost::unordered_flat_map<IndexType, IndexType> slot_of;
    offsets.push_back(0);
    for (const auto& [ids, c] : terms) {
        for (const IndexType id : ids)
            slots.push_back(slot_of.try_emplace(id, static_cast<IndexType>(slot_of.size())).first->second);
        offsets.push_back(slots.size());
    }
    const auto term_slots = [&](std::size_t t) {
        return std::span<const IndexType>(slots.data() + offsets[t], offsets[t + 1] - offsets[t]);
    };
    std::vector<std::uint8_t> in_set(slot_of.size(), 0);
    std::vector<IndexType> marked;
    double w = NaN;
    for (const Candidate& candidate : candidates) {
        for (std::int64_t n = candidate.node; n >= 0; n = nodes[static_cast<std::size_t>(n)].parent) {
            for (const IndexType slot : term_slots(nodes[static_cast<std::size_t>(n)].term)) {
                if (in_set[slot] == 0) {
                    in_set[slot] = 1;
                    marked.push_back(slot);
                }
            }
        }
        w = candidate.value + constant;
        double z = constant;
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const auto& [ids, c] = terms[t];
            if (ids.empty()) continue;
            const auto own = term_slots(t);
            const bool inside = std::all_of(own.begin(), own.end(), [&](IndexType slot) { return in_set[slot] != 0; });
            if (inside) {
                z += c;
            } else if (!std::isfinite(c)) {
                return NaN;
            }
        }
        if (std::isnan(z)) return NaN;
        if (NearlyEqual(w, z)) return w;
        for (const IndexType slot : marked) in_set[slot] = 0;
        marked.clear();
    }
    return w;
}

}  // namespace

DegreeProfile SparseFormDegreeByVariableType(const Poly& p) {
    DegreeProfile profile{};
    const QuadCsr& form = *p.sparse_form;
    const std::size_t rows = form.row_variables.size();
    if (rows == 0) return profile;
    const VariableAllocator* allocator = p.allocator.get();

    // With at least as many entries as variables, the allocator's types are cheap to list, and a
    // chunk stops once every type present has reached degree 2 (the allocator may hold types that
    // the form lacks, such as the partners of earlier conversions: then every chunk reads on).
    std::array<bool, VariableTypeCount> present{};
    const bool may_stop = allocator != nullptr && form.size() >= allocator->records.size();
    if (may_stop)
        for (const VariableRecord& record : allocator->records) present[static_cast<std::size_t>(record.type)] = true;
    auto saturated = [&](const DegreeProfile& part) {
        for (std::size_t t = 0; t < VariableTypeCount; ++t)
            if (present[t] && part[t] < 2) return false;
        return true;
    };

    // Every entry of a real row is a product, of degree 2 for both its variables; those of the
    // last row are linear terms and the constant. Chunks of entries on the pool: each entry looks
    // up its column's record.
    const std::uint64_t* offsets = form.row_offsets.data();
    const std::uint64_t entries = offsets[rows];
    const auto parts =
        ParallelFor(std::uint64_t{0}, entries, StandardChunkCount(entries), [&](std::uint64_t first, std::uint64_t last) {
            DegreeProfile part{};
            auto r = static_cast<std::size_t>(std::upper_bound(offsets, offsets + rows, first) - offsets) - 1;
            for (std::uint64_t k = first; k < last; ++r) {
                const std::uint64_t end = std::min(last, offsets[r + 1]);
                if (k == end) continue;
                if (r + 1 == rows) {
                    for (; k < end; ++k) {
                        const IndexType column = form.column_variables[k];
                        if (column == form.no_variable) continue;
                        auto& entry = part[TypeIndex(allocator, column)];
                        entry = std::max(entry, 1);
                    }
                    break;
                }
                part[TypeIndex(allocator, form.row_variables[r])] = 2;
                for (; k < end; ++k) part[TypeIndex(allocator, form.column_variables[k])] = 2;
                if (may_stop && saturated(part)) break;
            }
            return part;
        });
    for (const DegreeProfile& part : parts) {
        for (std::size_t t = 0; t < profile.size(); ++t) profile[t] = std::max(profile[t], part[t]);
    }
    return profile;
}

DegreeProfile DegreeByVariableType(const Poly& p) {
    if (p.sparse_form) return SparseFormDegreeByVariableType(p);
    return TermMapDegreeByVariableType(p, 0, VariableType::Binary);
}

DegreeProfile TermMapDegreeByVariableType(const Poly& p, std::size_t known_count, VariableType known_type) {
    const VariableAllocator* allocator = p.allocator.get();
    const Term* entries = p.terms.Entries().data();
    const std::uint64_t count = p.terms.size();
    const auto known = static_cast<std::size_t>(known_type);
    // Every id lies below the allocator's count: when all of its variables are known, a chunk reads
    // the lengths of its keys alone.
    const bool all_known = allocator != nullptr && known_count >= allocator->records.size();
    // Large polynomials are walked on the pool: each term past the known ids looks up its
    // variables' records.
    auto read = [&](std::uint64_t begin, std::uint64_t end) {
        DegreeProfile profile{};
        if (all_known) {
            std::size_t longest = 0;
            for (std::uint64_t k = begin; k < end; ++k) longest = std::max<std::size_t>(longest, entries[k].first.size());
            if (longest != 0) profile[known] = static_cast<std::int32_t>(std::min<std::size_t>(longest, 5));
            return profile;
        }
        // A chunk whose ids all lie below the known count is read for the lengths and last ids of
        // its keys alone, with no branch per term; one that reaches past it is read again below.
        std::size_t longest = 0;
        IndexType largest = 0;
        for (std::uint64_t k = begin; k < end; ++k) {
            const Symbols& ids = entries[k].first;
            const std::size_t n = ids.size();
            if (n == 0) continue;
            longest = std::max(longest, n);
            largest = std::max(largest, ids.back());
        }
        if (longest == 0) return profile;
        if (largest < known_count) {
            profile[known] = static_cast<std::int32_t>(std::min<std::size_t>(longest, 5));
            return profile;
        }
        std::int32_t known_degree = 0;
        for (std::uint64_t k = begin; k < end; ++k) {
            const Symbols& ids = entries[k].first;
            if (ids.empty()) continue;
            const auto degree = static_cast<std::int32_t>(std::min<std::size_t>(ids.size(), 5));
            if (ids.back() < known_count) {
                known_degree = std::max(known_degree, degree);
                continue;
            }
            for (const IndexType id : ids) {
                auto& entry = profile[TypeIndex(allocator, id)];
                entry = std::max(entry, degree);
            }
        }
        profile[known] = std::max(profile[known], known_degree);
        return profile;
    };
    // Most polynomials here are a constraint's few terms: one chunk is read here, with no parts.
    const std::uint64_t chunks = StandardChunkCount(count);
    if (chunks <= 1) return read(0, count);
    DegreeProfile profile{};
    for (const DegreeProfile& part : ParallelFor(std::uint64_t{0}, count, chunks, read)) {
        for (std::size_t t = 0; t < profile.size(); ++t) profile[t] = std::max(profile[t], part[t]);
    }
    return profile;
}

std::optional<std::pair<double, double>> EstimateLinearBinaryRange(const Poly& p) {
    double low = 0.0;
    double high = 0.0;
    bool finite = true;
    p.ForEachTerm([&](const Symbols& ids, double c) {
        if (!std::isfinite(c)) finite = false;
        if (ids.empty()) {
            low += c;
            high += c;
        } else if (c < 0.0) {
            low += c;
        } else {
            high += c;
        }
    });
    if (!finite) return std::nullopt;
    return Range{low, high};
}

double EstimateBinaryMin(const Poly& p, std::size_t width) { return BeamSearch(p, width, true); }
double EstimateBinaryMax(const Poly& p, std::size_t width) { return BeamSearch(p, width, false); }

std::optional<std::pair<double, double>> EstimateRange(const Poly& p) {
    const DegreeProfile degrees = DegreeByVariableType(p);
    const auto binary = degrees[static_cast<std::size_t>(VariableType::Binary)];
    const auto ising = degrees[static_cast<std::size_t>(VariableType::Ising)];
    const auto integer = degrees[static_cast<std::size_t>(VariableType::Integer)];
    const auto real = degrees[static_cast<std::size_t>(VariableType::Real)];
    if (binary > 0 && ising == 0 && integer == 0 && real == 0) {
        if (binary == 1) {
            if (auto range = EstimateLinearBinaryRange(p)) return range;
        }
        return Present(EstimateBinaryMin(p, RangeBeamWidth), EstimateBinaryMax(p, RangeBeamWidth));
    }
    if (ising > 0 && binary == 0 && integer == 0 && real == 0) return IsingRange(p);
    return IntervalRange(p);
}

}  // namespace libvek::detail
