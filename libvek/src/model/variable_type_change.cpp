// The rewrites between Binary and Ising variables. Both walk the terms in storage order, move
// the replaced ids of a term to its back (the two-scan partition) and add one term per subset of
// them; partners are resolved in the order the subsets first need them, which fixes the ids of
// new partners.
#include "libvek/model/variable_type_change.hpp"

#include <algorithm>
#include <cmath>
#include <source_location>
#include <stdexcept>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"

namespace libvek::detail {
namespace {

constexpr std::uint32_t MaxChangedVariables = 63;

IndexType PartnerOf(IndexType id, VariableType partner_type, boost::unordered_flat_map<IndexType, IndexType>& forward,
                    boost::unordered_flat_map<IndexType, IndexType>& backward, VariableAllocator& allocator) {
    if (auto it = forward.find(id); it != forward.end()) return it->second;
    const IndexType partner = allocator.AppendVariables(partner_type, 1);
    forward.emplace(id, partner);
    backward.emplace(partner, id);
    return partner;
}

// The image of a replaced variable: factor * partner + constant.
Poly ImageOf(const std::shared_ptr<VariableAllocator>& allocator, IndexType partner, double factor, double constant) {
    Poly image(allocator, Symbols::One(partner));
    image *= factor;
    image += constant;
    return image;
}

// Rewrites every term over the partners of its variables of type `from`; `coefficient(c, k, p)`
// is the coefficient of the subset with p of the k replaced variables.
template <class Coefficient>
PolyValRefVariant ChangeType(const PolyValRefVariant& handle, VariableType from, VariableType to,
                             VariableTypeImages& partners, ImageMap& images, Coefficient coefficient,
                             std::source_location location) {
    const Poly& p = PolyOf(handle);
    if (!p.allocator) return PolyValRefVariant(std::in_place_index<0>, p);
    const std::shared_ptr<VariableAllocator>& allocator = p.allocator;
    const bool to_binary = from == VariableType::Ising;
    const double factor = to_binary ? 2.0 : 0.5;
    const double constant = to_binary ? -1.0 : 0.5;

    // Each replaced variable looks up its partner and writes its image once per call.
    boost::unordered_flat_map<IndexType, IndexType> resolved;
    auto partner = [&](IndexType id) {
        if (auto it = resolved.find(id); it != resolved.end()) return it->second;
        const IndexType q = to_binary ? partners.BinaryPartnerOf(id, *allocator) : partners.IsingPartnerOf(id, *allocator);
        resolved.emplace(id, q);
        images.InsertOrAssign(id, ImageOf(allocator, q, factor, constant));
        return q;
    };

    PolyBuilder builder(allocator, location);
    boost::container::small_vector<IndexType, 8> ids;
    boost::container::small_vector<IndexType, 8> mapped;
    std::vector<IndexType> combined;
    p.ForEachTerm([&](const Symbols& term, double c) {
        ids.assign(term.begin(), term.end());
        const auto split = std::partition(ids.begin(), ids.end(),
                                          [&](IndexType id) { return VariableTypeOf(allocator.get(), id) != from; });
        const auto k = static_cast<std::uint32_t>(ids.end() - split);
        if (k == 0) {
            builder.AddGeneralTerm(Symbols(term), c);
            return;
        }
        if (k > MaxChangedVariables) {
            throw std::invalid_argument(fmt::format(fmt::runtime(TooManyVariablesToChangeMessage), k,
                                                    VariableTypeName(from), VariableTypeName(to)));
        }
        const auto others = static_cast<std::size_t>(split - ids.begin());
        mapped.assign(k, 0);
        const std::uint64_t subsets = std::uint64_t{1} << k;
        for (std::uint64_t mask = 0; mask < subsets; ++mask) {
            combined.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(others));
            std::uint32_t picked = 0;
            for (std::uint32_t i = 0; i < k; ++i) {
                if ((mask >> i & 1u) == 0) continue;
                // Masks run upward, so s_i is first needed at mask 2^i.
                if (mask == (std::uint64_t{1} << i)) mapped[i] = partner(split[i]);
                combined.push_back(mapped[i]);
                ++picked;
            }
            std::sort(combined.begin(), combined.end());
            builder.AddGeneralTerm(MultiplySymbols(Symbols::FromSorted(combined.data(), combined.size()), Symbols(), p),
                                   coefficient(c, k, picked));
        }
    });
    return PolyValRefVariant(std::in_place_index<0>, builder.Build());
}

}  // namespace

IndexType VariableTypeImages::BinaryPartnerOf(IndexType ising, VariableAllocator& allocator) {
    return PartnerOf(ising, VariableType::Binary, ising_to_binary_, binary_to_ising_, allocator);
}

IndexType VariableTypeImages::IsingPartnerOf(IndexType binary, VariableAllocator& allocator) {
    return PartnerOf(binary, VariableType::Ising, binary_to_ising_, ising_to_binary_, allocator);
}

PolyValRefVariant IsingToBinaryImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageMap& images) {
    // c * others * (2q_0 - 1) ... (2q_{k-1} - 1): a subset of p partners has c * 2^p * (-1)^(k-p).
    return ChangeType(
        poly, VariableType::Ising, VariableType::Binary, partners, images,
        [](double c, std::uint32_t k, std::uint32_t p) {
            const double value = c * std::ldexp(1.0, static_cast<int>(p));
            return (k - p) % 2 == 1 ? -value : value;
        },
        std::source_location::current());
}

PolyValRefVariant BinaryToIsingImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageMap& images) {
    // c * others * (s_0 + 1)/2 ... (s_{n-1} + 1)/2: every subset has c / 2^n.
    return ChangeType(
        poly, VariableType::Binary, VariableType::Ising, partners, images,
        [](double c, std::uint32_t k, std::uint32_t) { return c / std::ldexp(1.0, static_cast<int>(k)); },
        std::source_location::current());
}

}  // namespace libvek::detail
