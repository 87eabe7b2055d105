// Integer and Real encodings: the images of single variables and the expansion of polynomials
// over them. Both conversions make every image first (in the order the variables are first met,
// which fixes the ids of the new variables) and then multiply out each term into one builder
// reserved for the exact number of expanded terms; the polynomials of a stage expand on the pool.
#include "libvek/model/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <source_location>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek::detail {
namespace {

constexpr double TwoToThe64 = 18446744073709551616.0;
constexpr std::uint64_t MaxEncodingVariables = 4294967295ULL;
constexpr std::uint64_t WeightRange = 10000;

// Makes the image of the variable `id` from its record (the bounds check is the conversion's).
using Encoder = Poly (*)(const VariableRecord& record, const std::shared_ptr<VariableAllocator>& allocator,
                         std::uint32_t method);

Poly EncodeIntegerVariable(const VariableRecord& record, const std::shared_ptr<VariableAllocator>& allocator,
                           std::uint32_t method) {
    if (!record.lower_bound || !record.upper_bound) throw std::invalid_argument(IntegerInfiniteBoundsMessage);
    const double lower = std::ceil(*record.lower_bound);
    const double upper = std::floor(*record.upper_bound);
    // Bounds such as [0.2, 0.8] leave no integer; their negative range must not wrap into a huge
    // unsigned count below.
    if (lower > upper) {
        throw std::invalid_argument(fmt::format(fmt::runtime(NoIntegerInBoundsMessage), allocator->GetName(record.id),
                                                ShortestDoubleText(*record.lower_bound),
                                                ShortestDoubleText(*record.upper_bound)));
    }
    return EncodeInteger(lower, upper, static_cast<IntegerEncodingMethod>(method), allocator);
}

Poly EncodeRealVariable(const VariableRecord& record, const std::shared_ptr<VariableAllocator>& allocator,
                        std::uint32_t method) {
    if (!record.lower_bound || !record.upper_bound) throw std::invalid_argument(RealInfiniteBoundsMessage);
    return EncodeReal(*record.lower_bound, *record.upper_bound, static_cast<RealEncodingMethod>(method), allocator);
}

// The first pass: images for every variable of `type` not yet in `images`, in the order met.
// Returns the number of terms the expansion yields (before merging).
std::uint64_t PrepareImages(const Poly& p, VariableType type, ImageMap& images, Encoder encode, std::uint32_t method) {
    const VariableAllocator* allocator = p.allocator.get();
    std::uint64_t total = 0;
    p.ForEachTerm([&](const Symbols& ids, double) {
        std::uint64_t product = 1;
        for (IndexType id : ids) {
            if (VariableTypeOf(allocator, id) != type) continue;
            const Poly* image = images.Find(id);
            if (image == nullptr) {
                // The record is copied: encoding appends to the record vector.
                const VariableRecord record = p.allocator->records[id];
                images.TryEmplace(id, encode(record, p.allocator, method));
                image = images.Find(id);
            }
            product *= image->size();
        }
        total += product;
    });
    return total;
}

// The second pass: every term multiplied out over the images of its variables of `type`.
Poly ExpandImages(const Poly& p, VariableType type, const ImageMap& images, std::uint64_t expected,
                  std::source_location location) {
    const VariableAllocator* allocator = p.allocator.get();
    PolyBuilder builder(p.allocator, expected, location);
    boost::container::small_vector<IndexType, 8> ids;
    boost::container::small_vector<const Poly*, 4> factors;
    boost::container::small_vector<Poly::const_iterator, 4> picked;
    p.ForEachTerm([&](const Symbols& term, double c) {
        ids.assign(term.begin(), term.end());
        // Encoded ids last, in the order the partition leaves them.
        const auto split = std::partition(ids.begin(), ids.end(),
                                          [&](IndexType id) { return VariableTypeOf(allocator, id) != type; });
        if (split == ids.end()) {
            builder.AddGeneralTerm(Symbols(term), c);
            return;
        }
        const auto others = static_cast<std::size_t>(split - ids.begin());
        factors.clear();
        for (auto it = split; it != ids.end(); ++it) {
            const Poly* image = images.Find(*it);
            if (image == nullptr) throw std::out_of_range("image of an encoded variable is missing");
            if (!image->HasTerms()) return;  // a zero image zeroes the term
            factors.push_back(image);
        }
        picked.clear();
        for (const Poly* image : factors) picked.push_back(image->begin());
        boost::container::small_vector<IndexType, 8> combined;
        for (;;) {
            double coefficient = c;
            combined.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(others));
            for (const auto& it : picked) {
                coefficient *= it->second;
                combined.insert(combined.end(), it->first.begin(), it->first.end());
            }
            // Products of at most two variables take the builder's typed paths (x x of a Binary x
            // is x); longer ones are sorted and reduced by the same rules.
            switch (combined.size()) {
                case 0:
                    builder.AddConstant(coefficient);
                    break;
                case 1:
                    builder.AddLinearTerm(combined[0], coefficient);
                    break;
                case 2:
                    builder.AddVariableProduct(combined[0], combined[1], coefficient);
                    break;
                default:
                    std::sort(combined.begin(), combined.end());
                    builder.AddGeneralTerm(
                        MultiplySymbols(Symbols::FromSorted(combined.data(), combined.size()), Symbols(), p), coefficient);
                    break;
            }
            // The first image's terms vary fastest.
            std::size_t k = 0;
            for (; k < picked.size(); ++k) {
                if (++picked[k] != factors[k]->end()) break;
                picked[k] = factors[k]->begin();
            }
            if (k == picked.size()) break;
        }
    });
    return builder.Build();
}

std::uint64_t BitLength(std::uint64_t x) noexcept { return x == 0 ? 0 : 64 - static_cast<std::uint64_t>(__builtin_clzll(x)); }

// The method an Integer encoding of range D (upper - lower) uses, Default resolved, and the
// number of Binary variables it takes.
struct IntegerEncodingPlan {
    IntegerEncodingMethod method;
    std::uint64_t variables;
};
IntegerEncodingPlan PlanIntegerEncoding(std::uint64_t range, IntegerEncodingMethod method) {
    const std::uint64_t D = range;
    const std::uint64_t unary = D;
    const auto linear = static_cast<std::uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(D) + 0.25) - 0.5));
    const std::uint64_t binary = BitLength(D);

    IntegerEncodingMethod chosen = method;
    switch (method) {
        case IntegerEncodingMethod::Unary:
        case IntegerEncodingMethod::Linear:
        case IntegerEncodingMethod::Binary:
            break;
        case IntegerEncodingMethod::Default:
            if (binary < linear && binary < unary) {
                chosen = IntegerEncodingMethod::Binary;
            } else if (linear < unary) {
                chosen = IntegerEncodingMethod::Linear;
            } else {
                chosen = IntegerEncodingMethod::Unary;
            }
            break;
        default:
            throw std::logic_error("Unknown IntegerEncodingMethod");
    }
    const std::uint64_t n = chosen == IntegerEncodingMethod::Unary    ? unary
                            : chosen == IntegerEncodingMethod::Linear ? linear
                                                                      : binary;
    return {chosen, n};
}

// Whether the encodings of every variable of `type` in the allocator add at most `room` Binary
// variables (records that cannot be encoded count none: converting them fails).
bool EncodingsFit(const VariableAllocator& allocator, VariableType type, std::uint32_t method, std::uint64_t room) {
    if (type == VariableType::Integer && method > static_cast<std::uint32_t>(IntegerEncodingMethod::Default))
        return false;
    std::uint64_t total = 0;
    for (const VariableRecord& record : allocator.records) {
        if (record.type != type || !record.lower_bound || !record.upper_bound) continue;
        std::uint64_t added = method & 0xffu;
        if (type == VariableType::Integer) {
            const double lower = std::ceil(*record.lower_bound);
            const double upper = std::floor(*record.upper_bound);
            if (lower > upper || !(upper - lower < TwoToThe64)) continue;
            added = PlanIntegerEncoding(static_cast<std::uint64_t>(upper - lower),
                                        static_cast<IntegerEncodingMethod>(method))
                        .variables;
        }
        if (added > room - total) return false;
        total += added;
    }
    return true;
}

// Whether the expansions may wait until every image exists. A PolyBuilder chooses the sparse
// form by the variable count when it starts, and an expansion made right after its own images
// sees fewer variables than one made after all of them; the choice is the same for every count
// from SparseTermCap / 4 (where the term threshold stops growing) to MaxSparseVariables.
bool ExpansionsMayWait(const VariableAllocator& allocator, VariableType type, std::uint32_t method) {
    const std::uint64_t count = allocator.records.size();
    if (count < SparseTermCap / 4 || count > MaxSparseVariables) return false;
    return EncodingsFit(allocator, type, method, MaxSparseVariables - count);
}

// Every polynomial of `polys` replaced by its expansion, as preparing and expanding each in turn
// would give. When the expansions may wait, the images are made first (in the same order) and
// the expansions, which then only read, run on the pool.
void ConvertToBinary(std::span<PolyValRefVariant* const> polys, VariableType type, Encoder encode,
                     std::uint32_t method, ImageMap& images, std::source_location location) {
    // A polynomial without an allocator has no variable to encode: it stays as it is, held by
    // value like every converted one.
    auto expand = [&](PolyValRefVariant& handle, std::uint64_t expected) {
        const Poly& p = PolyOf(handle);
        if (!p.allocator) {
            handle = PolyValRefVariant(std::in_place_index<0>, p);
        } else {
            handle = PolyValRefVariant(std::in_place_index<0>, ExpandImages(p, type, images, expected, location));
        }
    };
    auto prepare = [&](const PolyValRefVariant& handle) {
        const Poly& p = PolyOf(handle);
        return p.allocator ? PrepareImages(p, type, images, encode, method) : 0;
    };
    const VariableAllocator* shared = nullptr;
    bool one_allocator = true;
    for (PolyValRefVariant* handle : polys) {
        const VariableAllocator* allocator = PolyOf(*handle).allocator.get();
        if (allocator == nullptr) continue;
        if (shared == nullptr) shared = allocator;
        one_allocator = one_allocator && allocator == shared;
    }
    if (shared == nullptr || !one_allocator || !ExpansionsMayWait(*shared, type, method)) {
        for (PolyValRefVariant* handle : polys) expand(*handle, prepare(*handle));
        return;
    }
    std::vector<std::uint64_t> expected(polys.size());
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < polys.size(); ++k) total += expected[k] = prepare(*polys[k]);
    ParallelFor<std::size_t>(0, polys.size(), StandardChunkCount(total), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) expand(*polys[k], expected[k]);
    });
}

}  // namespace

void IntegerToBinaryAll(std::span<PolyValRefVariant* const> polys, IntegerEncodingMethod method, ImageMap& images) {
    ConvertToBinary(polys, VariableType::Integer, &EncodeIntegerVariable, static_cast<std::uint32_t>(method), images,
                    std::source_location::current());
}

void RealToBinaryAll(std::span<PolyValRefVariant* const> polys, RealEncodingMethod method, ImageMap& images) {
    const auto value = static_cast<std::uint32_t>(method);
    ConvertToBinary(polys, VariableType::Real, &EncodeRealVariable, value, images, std::source_location::current());
}

Poly EncodeInteger(double lower, double upper, IntegerEncodingMethod method,
                   const std::shared_ptr<VariableAllocator>& allocator) {
    const double r = upper - lower;
    if (!(r < TwoToThe64)) {
        throw std::overflow_error(fmt::format(
            "The range {} of the integer variable is too wide to encode. Narrow its bounds so that the difference is "
            "less than {:.0f}",
            r, TwoToThe64));
    }
    const auto D = static_cast<std::uint64_t>(r);
    const auto [chosen, n] = PlanIntegerEncoding(D, method);
    if (n > MaxEncodingVariables) {
        throw std::overflow_error(fmt::format(
            "Integer encoding by {} requires {} binary variables, which exceeds the maximum number {}. Give "
            "IntegerEncodingMethod.Binary, or narrow the bounds of the variable",
            chosen, n, MaxEncodingVariables));
    }
    if (n == 0) {
        Poly constant;
        constant.allocator = allocator;
        constant += lower;
        return constant;
    }
    const IndexType first = allocator->AppendVariables(VariableType::Binary, n);
    PolyBuilder builder(allocator, n + 1, std::source_location::current());
    builder.AddConstant(lower);
    for (std::uint64_t k = 0; k < n; ++k) {
        double coefficient = 1.0;
        switch (chosen) {
            case IntegerEncodingMethod::Linear:
                coefficient = k + 1 < n ? static_cast<double>(k + 1) : static_cast<double>(D - n * (n - 1) / 2);
                break;
            case IntegerEncodingMethod::Binary:
                coefficient = k + 1 < n ? std::ldexp(1.0, static_cast<int>(k))
                                        : static_cast<double>(D + 1 - (std::uint64_t{1} << (n - 1)));
                break;
            default:
                break;
        }
        builder.AddLinearTerm(static_cast<IndexType>(first + k), coefficient);
    }
    return builder.Build();
}

std::uint64_t DrawEncodingWeight() {
    // Lemire's multiply-and-reject over the generator's 32-bit outputs: the low half of the
    // product is refused below (2^32 - range) mod range, so every weight is equally likely.
    constexpr std::uint64_t threshold = ((std::uint64_t{1} << 32) - WeightRange) % WeightRange;
    Pcg32& generator = RandomGenerator();
    for (;;) {
        const std::uint64_t m = std::uint64_t{generator()} * WeightRange;
        if ((m & 0xffffffffULL) >= threshold) return 1 + (m >> 32);
    }
}

Poly EncodeReal(double lower, double upper, RealEncodingMethod method,
                const std::shared_ptr<VariableAllocator>& allocator) {
    const double r = upper - lower;
    if (r >= -ZeroTolerance && r <= ZeroTolerance) {
        Poly constant;
        constant.allocator = allocator;
        constant += lower;
        return constant;
    }
    const auto value = static_cast<std::uint32_t>(method);
    if ((value & ~0xffu) != 0x100u) throw std::logic_error("Unknown RealEncodingMethodType");
    const std::uint32_t n = value & 0xffu;
    const IndexType first = allocator->AppendVariables(VariableType::Binary, n);
    std::vector<double> weights(n);
    double sum = 0.0;
    for (auto& w : weights) {
        w = static_cast<double>(DrawEncodingWeight());
        sum += w;
    }
    PolyBuilder builder(allocator, std::uint64_t{n} + 1, std::source_location::current());
    builder.AddConstant(lower);
    for (std::uint32_t i = 0; i < n; ++i) builder.AddLinearTerm(first + i, (weights[i] * r) / sum);
    return builder.Build();
}

}  // namespace libvek::detail
