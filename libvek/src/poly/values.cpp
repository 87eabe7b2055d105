// The values record: its lazily built entry sequence, lookups on the dense slots, and its text.
#include "libvek/poly/values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "libvek/poly/evaluate.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

ValuesMapView MakeValuesMapView(const std::shared_ptr<VariableAllocator>& allocator, const ValuesMap& map) noexcept {
    return ValuesMapView(allocator, map);
}

// The entries are built on the first call and kept, so later calls return the same object. A slot
// holding NaN or an infinity gets no entry: slots 1, NaN, 0 give the entries (0, 1) and (2, 0).
const ValuesMap& Values::Map() const {
    if (!map_cache_) {
        ValuesMap map;
        // Walking the slots upwards is what puts the entries in ascending id.
        for (std::size_t id = 0; id < slots.size(); ++id) {
            if (std::isfinite(slots[id])) map.emplace_back(id, slots[id]);
        }
        // Stored only once complete: if an append throws, the cache stays empty and the next call
        // starts again.
        map_cache_.emplace(std::move(map));
    }
    return *map_cache_;
}

const ValuesMapView& Values::View() const {
    // Map() has to run first, so that the view is made from the cached map and not from a
    // temporary one.
    const ValuesMap& map = Map();
    if (!view_cache_) view_cache_.emplace(MakeValuesMapView(allocator, map));
    return *view_cache_;
}

std::optional<double> Values::Find(const Poly& key) const noexcept {
    // One variable of this record's allocator object (allocators with equal contents but another
    // identity do not match), an id inside the slots, a finite slot.
    if (allocator == nullptr || allocator != key.allocator) return std::nullopt;
    const std::optional<IndexType> id = VariableId(key);
    // Both sizes are tested because the slots may be fewer or more than the records, and both
    // tests come before the slot is read.
    if (!id || *id >= allocator->records.size() || *id >= slots.size() || !std::isfinite(slots[*id])) return std::nullopt;
    return slots[*id];
}

bool Values::Contains(const Poly& key) const noexcept { return Find(key).has_value(); }

// Throws for every reason Find gives no value, including a key that is not a single variable; the
// message is the key's text.
double Values::At(const Poly& key) const {
    if (auto value = Find(key)) return *value;
    throw std::invalid_argument(fmt::format("{}", key));
}

// The answer, true or false, is kept for the record count it was computed at, so adding a variable
// makes the next call check all slots again.
bool Values::SlotsAreResolvedValues() const {
    if (!allocator) return false;
    const auto& records = allocator->records;
    if (records.size() > slots.size()) return false;
    if (resolved_for_records_ != records.size()) {
        const double* x = slots.data();
        // The exact values first, the tolerances of the domain test only for the rest.
        const auto resolved = [&](std::size_t first, std::size_t last) {
            for (std::size_t id = first; id < last; ++id) {
                const VariableRecord& record = records[id];
                if (record.type == VariableType::Binary) {
                    if (x[id] == 0.0 || x[id] == 1.0) continue;
                } else if (record.type == VariableType::Ising) {
                    if (x[id] == -1.0 || x[id] == 1.0) continue;
                } else {
                    // A single variable of any other type makes the whole answer false, whatever
                    // its value.
                    return false;
                }
                if (std::isnan(x[id]) || !detail::IsValueInDomain(record, x[id])) return false;
            }
            return true;
        };
        const std::vector<bool> chunks =
            ParallelFor(std::size_t{0}, records.size(), StandardChunkCount(records.size() / 4), resolved);
        slots_are_resolved_ = std::all_of(chunks.begin(), chunks.end(), [](bool ok) { return ok; });
        // Set after the answer, so a pass that throws is repeated by the next call.
        resolved_for_records_ = records.size();
    }
    return slots_are_resolved_;
}

const detail::PackedValues* Values::PackedSlots() const {
    // This check also guarantees a slot for every record, which packing the first `count` slots
    // relies on.
    if (!SlotsAreResolvedValues()) return nullptr;
    const std::size_t count = allocator->records.size();
    if (packed_for_records_ != count) {
        packed_ = detail::PackValues(slots.data(), count);
        packed_for_records_ = count;
    }
    // The record keeps ownership; packing again for a larger record count replaces what this
    // pointer refers to.
    return packed_.get();
}

// `default_value` matters only on the last path: resolved slots cover every variable of the shared
// allocator, so nothing is left to default.
double EvaluatePolyAt(const Poly& poly, const Values& values, std::optional<double> default_value) {
    // Resolved slots are values of Binary and Ising variables, all finite.
    if (poly.allocator && poly.allocator == values.allocator && values.SlotsAreResolvedValues()) {
        if (detail::PrefersPackedValues(poly.size(), poly.allocator->records.size()) && !detail::MeetsIdsInOrder(poly)) {
            if (const detail::PackedValues* packed = values.PackedSlots()) return detail::EvaluatePacked(poly, *packed);
        }
        // Also reached when packing was preferred but gave null.
        return detail::EvaluateResolved(poly, values.slots.Vector(), true);
    }
    return EvaluatePoly(poly, values.slots, default_value);
}

void CheckValuesAllocator(const Values& values, const Poly& poly) {
    // Compares identity, not contents; a null allocator on either side is accepted.
    if (values.allocator != nullptr && poly.allocator != nullptr && values.allocator != poly.allocator) {
        throw std::invalid_argument(DifferentAllocatorMessage);
    }
}

}  // namespace libvek

fmt::format_context::iterator fmt::formatter<libvek::JoinedValues>::format(const libvek::JoinedValues& joined,
                                                                          fmt::format_context& ctx) const {
    auto out = ctx.out();
    bool first = true;
    for (const auto& [key, value] : joined.values.View()) {
        // Written before every entry but the first: three entries get two separators, and no
        // entries give empty text.
        if (!first) out = fmt::format_to(out, "{}", joined.separator);
        first = false;
        out = repr ? fmt::format_to(out, "{:r}: {}", key, value) : fmt::format_to(out, "{:l}: {}", key, value);
    }
    return out;
}
