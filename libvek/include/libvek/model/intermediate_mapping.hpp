// The mapping from the variables of a user's model to what stands for them in the intermediate
// model that a conversion made: an image polynomial (an encoded Integer or Real variable, an
// Ising variable written over its Binary partner, ...) or a single intermediate variable.
//
// detail::MappingTable is the working form the conversion accumulates stage by stage
// (ComposeMappingTables in remap.hpp); IntermediateMapping is the finished table with the user's
// allocator. Lookup order for a key: `images`, then the identity range, then `ids`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libvek/model/image_table.hpp"
#include "libvek/model/ordered_map.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {
namespace detail {

using IdMap = OrderedMap<IndexType, IndexType>;

// Invariant: `allocator` is set whenever the table has an id entry or an identity count; the
// images carry their own allocator.
struct MappingTable {
    ImageTable images;
    IdMap ids;
    // When above 0, every id below it stands for itself and `ids` is not consulted.
    std::uint64_t identity_count = 0;
    std::shared_ptr<VariableAllocator> allocator;

    bool Contains(IndexType id) const;
    // No image, no id entry, no identity count.
    bool IsEmpty() const noexcept { return images.empty() && ids.empty() && identity_count == 0; }
};

}  // namespace detail

class IntermediateMappingIterator;

class IntermediateMapping {
public:
    // The user's allocator; empty for a model without variables.
    std::shared_ptr<VariableAllocator> source_allocator;
    detail::MappingTable table;

    // The intermediate expression of a user variable: a copy of its image, or the one-variable
    // polynomial of its intermediate id; nothing when the table has no entry for it.
    std::optional<Poly> Find(IndexType id) const;
    bool Contains(IndexType id) const { return table.Contains(id); }
    // The number of user variables the table covers.
    std::size_t size() const noexcept;

    // Entries as (user id, expression): the images in insertion order, then the id entries in
    // insertion order, then the identity range ascending.
    IntermediateMappingIterator begin() const;
    IntermediateMappingIterator end() const;

    // The values of the first `count` user variables for the values of the intermediate ones
    // (indexed by intermediate id, NaN for no value): an image is evaluated at them (an image
    // that needs a variable without a value has none), a renumbered variable takes its
    // intermediate variable's value; variables without an entry get no value (NaN).
    Values MapBack(std::span<const double> intermediate, std::size_t count) const;
};

// Visits the entries of a mapping by position; refers to the mapping, which must outlive it.
class IntermediateMappingIterator {
public:
    IntermediateMappingIterator(const IntermediateMapping& mapping, std::size_t position) noexcept
        : mapping_(&mapping), position_(position) {}

    // The user variable id of the entry.
    IndexType Key() const;
    // (user id, intermediate expression).
    std::pair<IndexType, Poly> operator*() const;
    // Visits the terms of the entry's expression as visit(ids, coefficient), in the order and with
    // the coefficients that `(*it).second` holds (the constant with no ids), without making it.
    template <class Visit>
    void ForEachTerm(Visit&& visit) const;
    IntermediateMappingIterator& operator++() noexcept {
        ++position_;
        return *this;
    }
    std::size_t Position() const noexcept { return position_; }
    friend bool operator==(const IntermediateMappingIterator& a, const IntermediateMappingIterator& b) noexcept {
        return a.position_ == b.position_;
    }

private:
    const IntermediateMapping* mapping_;
    std::size_t position_;
};

template <class Visit>
void IntermediateMappingIterator::ForEachTerm(Visit&& visit) const {
    const detail::MappingTable& table = mapping_->table;
    std::size_t k = position_;
    if (k < table.images.size()) {
        if (!table.images.IsLinearAt(k)) {
            const Poly& image = table.images.PolyAt(k);
            image.ForEachTermIn(0, image.size(), visit);
            return;
        }
        const detail::ImageTable::LinearIds ids = table.images.LinearIdsAt(k);
        const std::span<const double> coefficients = table.images.LinearCoefficientsAt(k);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const IndexType id = ids[i];
            const std::size_t degree = id == detail::ImageTable::ConstantTerm ? 0 : 1;
            visit(std::span<const IndexType>(&id, degree), coefficients[i]);
        }
        return;
    }
    k -= table.images.size();
    const IndexType id = k < table.ids.size() ? (table.ids.begin() + static_cast<std::ptrdiff_t>(k))->second
                                              : static_cast<IndexType>(k - table.ids.size());
    visit(std::span<const IndexType>(&id, 1), 1.0);
}

}  // namespace libvek
