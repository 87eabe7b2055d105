// Lookup, iteration and reading back of the mapping a conversion hands out.
#include "libvek/model/intermediate_mapping.hpp"

#include <cmath>
#include <limits>

#include "libvek/poly/evaluate.hpp"

namespace libvek {
namespace {

Poly SingleVariable(const std::shared_ptr<VariableAllocator>& allocator, IndexType id) {
    return Poly(allocator, Symbols::One(id));
}

}  // namespace

namespace detail {

bool MappingTable::Contains(IndexType id) const {
    if (images.Contains(id)) return true;
    // A nonzero identity_count decides alone and ids is not searched: with a count of 5, id 4 is
    // found and id 5 is not.
    if (identity_count > 0) return id < identity_count;
    return ids.Contains(id);
}

}  // namespace detail

// Searches in the same order as MappingTable::Contains, so the two agree on which ids exist. An id
// mapped to a variable, itself or another, comes back as a one-variable polynomial built on the
// spot.
std::optional<Poly> IntermediateMapping::Find(IndexType id) const {
    if (const Poly* image = table.images.Find(id)) return *image;
    if (table.identity_count > 0) {
        if (id < table.identity_count) return SingleVariable(table.allocator, id);
        return std::nullopt;
    }
    if (const IndexType* mapped = table.ids.Find(id)) return SingleVariable(table.allocator, *mapped);
    return std::nullopt;
}

// The plain sum is right only while no id is held by two of the three parts; the iterator counts
// positions the same way.
std::size_t IntermediateMapping::size() const noexcept {
    return table.images.size() + table.ids.size() + static_cast<std::size_t>(table.identity_count);
}

IntermediateMappingIterator IntermediateMapping::begin() const { return {*this, 0}; }
IntermediateMappingIterator IntermediateMapping::end() const { return {*this, size()}; }

// Source ids at or beyond count are dropped. Slots without a mapping, or mapped to a variable
// beyond the end of intermediate, hold NaN.
Values IntermediateMapping::MapBack(std::span<const double> intermediate, std::size_t count) const {
    constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> slots(count, kNoValue);
    auto value_of = [&](IndexType id) {
        return id < intermediate.size() ? intermediate[id] : kNoValue;
    };
    for (const auto& [id, image] : table.images)
        if (id < count) slots[id] = EvaluatePoly(image, intermediate, kNoValue);
    for (const auto& [from, to] : table.ids)
        if (from < count) slots[from] = value_of(to);
    // With count 3, identity_count 5 and intermediate {7, 8}, the slots become 7, 8 and NaN.
    for (std::uint64_t id = 0; id < table.identity_count && id < count; ++id)
        slots[id] = value_of(static_cast<IndexType>(id));
    return Values(source_allocator, std::move(slots));
}

// Positions run through images, then ids, then the identity ids, and operator* must split them
// alike. With 2 images and 3 ids, position 4 is the third pair of ids.
IndexType IntermediateMappingIterator::Key() const {
    const auto& table = mapping_->table;
    std::size_t k = position_;
    if (k < table.images.size()) return (table.images.begin() + static_cast<std::ptrdiff_t>(k))->first;
    k -= table.images.size();
    if (k < table.ids.size()) return (table.ids.begin() + static_cast<std::ptrdiff_t>(k))->first;
    return static_cast<IndexType>(k - table.ids.size());
}

std::pair<IndexType, Poly> IntermediateMappingIterator::operator*() const {
    const auto& table = mapping_->table;
    std::size_t k = position_;
    if (k < table.images.size()) {
        const auto& [id, image] = *(table.images.begin() + static_cast<std::ptrdiff_t>(k));
        return {id, image};
    }
    k -= table.images.size();
    if (k < table.ids.size()) {
        const auto& [from, to] = *(table.ids.begin() + static_cast<std::ptrdiff_t>(k));
        return {from, SingleVariable(table.allocator, to)};
    }
    const auto id = static_cast<IndexType>(k - table.ids.size());
    return {id, SingleVariable(table.allocator, id)};
}

}  // namespace libvek
