// Index parsing, views, item assignment and iteration of polynomial arrays.
#include "libvek/array/poly_array_index.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libvek/array/poly_array_shape.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

[[noreturn]] void ThrowZeroDimensional() {
    throw std::out_of_range("too many indices for array: array is 0-dimensional, but 1 were indexed");
}

// A position normalized against an extent, or the out-of-bounds error.
std::int64_t NormalizePosition(std::int64_t v, std::size_t axis, std::size_t extent) {
    const auto n = static_cast<std::int64_t>(extent);
    const std::int64_t p = v < 0 ? v + n : v;
    if (p < 0 || p >= n) throw std::out_of_range(fmt::format("index {} is out of bounds for axis {} with size {}", v, axis, extent));
    return p;
}

// The number of elements a slice item selects along an axis of the given extent.
std::size_t ItemLength(const SliceItem& item, std::size_t extent) {
    if (const auto* r = std::get_if<IndexRange>(&item)) {
        if (r->step > 0) return r->start < r->stop ? static_cast<std::size_t>((r->stop - r->start - 1) / r->step + 1) : 0;
        return r->stop < r->start ? static_cast<std::size_t>((r->start - r->stop - 1) / (-r->step) + 1) : 0;
    }
    const auto& o = std::get<OpenIndexRange>(item);
    if (o.step < 0) return static_cast<std::size_t>(o.start / (-o.step) + 1);
    const auto n = static_cast<std::int64_t>(extent);
    return o.start < n ? static_cast<std::size_t>((n - 1 - o.start) / o.step + 1) : 0;
}

std::string ShapeText(std::span<const std::size_t> shape) { return fmt::format("({})", fmt::join(shape, ", ")); }

// Calls f(target element, value element) for the row-major positions [begin, end) of two arrays
// of the same shape, each walked through its own strides.
template <class F>
void ZipRange(const PolyArray& a, const StridedView<Poly>& b, std::size_t begin, std::size_t end, F&& f) {
    if (begin >= end) return;
    const auto& shape = a.shape();
    const std::size_t dims = shape.size();
    std::vector<std::size_t> index(dims, 0);
    Poly* pa = a.data();
    Poly* pb = b.data();
    std::size_t rest = begin;
    for (std::size_t j = dims; j-- > 0;) {
        index[j] = rest % shape[j];
        rest /= shape[j];
        pa += static_cast<std::ptrdiff_t>(index[j]) * a.strides()[j];
        pb += static_cast<std::ptrdiff_t>(index[j]) * b.strides()[j];
    }
    for (std::size_t n = begin; n < end; ++n) {
        f(*pa, *pb);
        for (std::size_t j = dims; j-- > 0;) {
            if (++index[j] < shape[j]) {
                pa += a.strides()[j];
                pb += b.strides()[j];
                break;
            }
            pa -= a.strides()[j] * static_cast<std::ptrdiff_t>(shape[j] - 1);
            pb -= b.strides()[j] * static_cast<std::ptrdiff_t>(shape[j] - 1);
            index[j] = 0;
        }
    }
}
}  // namespace

SliceItem NormalizeSlice(const SliceKey& slice, std::size_t extent) {
    // Python's slice adjustment (PySlice_AdjustIndices).
    const auto n = static_cast<std::int64_t>(extent);
    std::int64_t start = slice.start, stop = slice.stop;
    const std::int64_t step = slice.step;
    auto adjust = [&](std::int64_t& v) {
        if (v < 0) {
            v += n;
            if (v < 0) v = step < 0 ? -1 : 0;
        } else if (v >= n) {
            v = step < 0 ? n - 1 : n;
        }
    };
    adjust(start);
    adjust(stop);
    const IndexRange range{start, stop, step};
    if (ItemLength(range, extent) == 0) return IndexRange{0, 0, step};
    if (stop < 0) return OpenIndexRange{start, step};
    return range;
}

ParsedIndex ParseIndex(std::span<const std::size_t> shape, const KeyEntry& key) {
    if (std::holds_alternative<NewAxisItem>(key)) return SliceList{NewAxisItem{}};
    if (std::holds_alternative<EllipsisItem>(key)) return SliceList{EllipsisItem{}};
    if (shape.empty()) ThrowZeroDimensional();
    if (const auto* s = std::get_if<SliceKey>(&key)) return SliceList{NormalizeSlice(*s, shape[0])};
    if (std::holds_alternative<FailedSliceKey>(key)) throw SliceUnpackFailure();
    if (const auto* v = std::get_if<std::int64_t>(&key)) {
        const std::int64_t p = NormalizePosition(*v, 0, shape[0]);
        if (shape.size() == 1) return p;
        return SliceList{p};
    }
    throw std::out_of_range(kInvalidIndexMessage);
}

ParsedIndex ParseIndexTuple(std::span<const std::size_t> shape, std::span<const KeyEntry> entries) {
    const std::size_t ndim = shape.size();
    bool ellipsis = false;
    std::size_t new_axes = 0, indexing = 0, non_slices = 0;
    for (const auto& e : entries) {
        if (std::holds_alternative<NewAxisItem>(e)) {
            ++new_axes;
        } else if (std::holds_alternative<EllipsisItem>(e)) {
            if (ellipsis) throw std::out_of_range(kSingleEllipsisMessage);
            ellipsis = true;
        } else {
            ++indexing;
            if (!std::holds_alternative<SliceKey>(e) && !std::holds_alternative<FailedSliceKey>(e)) ++non_slices;
        }
    }
    if (indexing > ndim) {
        throw std::out_of_range(
            fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed", ndim, indexing));
    }
    const bool full = new_axes == 0 && !ellipsis && non_slices == ndim;
    std::vector<std::int64_t> positions;
    SliceList items;
    std::size_t axis = 0;
    for (const auto& e : entries) {
        if (std::holds_alternative<NewAxisItem>(e)) {
            items.emplace_back(NewAxisItem{});
        } else if (std::holds_alternative<EllipsisItem>(e)) {
            items.emplace_back(EllipsisItem{});
            axis += ndim - indexing;
        } else if (const auto* s = std::get_if<SliceKey>(&e)) {
            items.push_back(NormalizeSlice(*s, shape[axis]));
            ++axis;
        } else if (std::holds_alternative<FailedSliceKey>(e)) {
            throw SliceUnpackFailure();
        } else if (const auto* v = std::get_if<std::int64_t>(&e)) {
            const std::int64_t p = NormalizePosition(*v, axis, shape[axis]);
            if (full) {
                positions.push_back(p);
            } else {
                items.emplace_back(p);
            }
            ++axis;
        } else {
            throw std::out_of_range(kInvalidIndexMessage);
        }
    }
    if (full) return positions;
    return items;
}

PolyArray CreatePolyArrayView(const PolyArray& base, Poly* first, std::vector<std::size_t> shape,
                              std::vector<std::ptrdiff_t> strides) {
    return PolyArray(std::shared_ptr<Poly[]>(base.owner(), first), first, std::move(shape), std::move(strides));
}

PolyArray CreatePolyArrayView(const PolyArray& base) {
    return CreatePolyArrayView(base, base.data(), base.shape(), base.strides());
}

PolyArray SelectView(const PolyArray& array, const SliceList& items) {
    const std::size_t ndim = array.dimension();
    std::size_t indexing = 0;
    for (const auto& item : items) {
        if (!std::holds_alternative<NewAxisItem>(item) && !std::holds_alternative<EllipsisItem>(item)) ++indexing;
    }
    std::vector<std::size_t> shape;
    std::vector<std::ptrdiff_t> strides;
    std::ptrdiff_t offset = 0;
    std::size_t axis = 0;
    auto take_whole = [&](std::size_t count) {
        for (std::size_t k = 0; k < count; ++k, ++axis) {
            shape.push_back(array.shape()[axis]);
            strides.push_back(array.strides()[axis]);
        }
    };
    for (const auto& item : items) {
        if (std::holds_alternative<NewAxisItem>(item)) {
            shape.push_back(1);
            strides.push_back(0);
        } else if (std::holds_alternative<EllipsisItem>(item)) {
            take_whole(ndim - indexing);
        } else if (const auto* p = std::get_if<std::int64_t>(&item)) {
            offset += static_cast<std::ptrdiff_t>(*p) * array.strides()[axis];
            ++axis;
        } else {
            const std::size_t length = ItemLength(item, array.shape()[axis]);
            const auto [start, step] = std::visit(
                [](const auto& r) -> std::pair<std::int64_t, std::int64_t> {
                    if constexpr (requires { r.step; }) {
                        return {r.start, r.step};
                    } else {
                        return {0, 1};
                    }
                },
                item);
            if (length > 0) offset += static_cast<std::ptrdiff_t>(start) * array.strides()[axis];
            shape.push_back(length);
            strides.push_back(static_cast<std::ptrdiff_t>(step) * array.strides()[axis]);
            ++axis;
        }
    }
    take_whole(ndim - axis);
    return CreatePolyArrayView(array, array.data() + offset, std::move(shape), std::move(strides));
}

Poly& ElementAt(const PolyArray& array, const ParsedIndex& index) {
    if (const auto* p = std::get_if<std::int64_t>(&index)) return array.data()[static_cast<std::ptrdiff_t>(*p) * array.strides()[0]];
    const auto& positions = std::get<std::vector<std::int64_t>>(index);
    std::ptrdiff_t offset = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) offset += static_cast<std::ptrdiff_t>(positions[k]) * array.strides()[k];
    return array.data()[offset];
}

bool CanBroadcastInto(std::span<const std::size_t> value, std::span<const std::size_t> target) {
    if (value.size() > target.size()) return false;
    const std::size_t shift = target.size() - value.size();
    for (std::size_t k = value.size(); k-- > 0;) {
        if (value[k] != target[k + shift] && value[k] != 1) return false;
    }
    return true;
}

void AssignBroadcast(const PolyArray& target, const PolyArray& value) {
    if (!CanBroadcastInto(value.shape(), target.shape())) {
        throw std::invalid_argument(fmt::format("could not broadcast input array from shape {} into shape {}",
                                                ShapeText(value.shape()), ShapeText(target.shape())));
    }
    if (target.size() == 0) return;
    // Read everything before the first write when the value may be a view of the same storage.
    const PolyArray source = MayShareMemory(target, value) ? CopyPolyArray(value, false) : value;
    const std::size_t shift = target.dimension() - source.dimension();
    std::vector<std::ptrdiff_t> strides(target.dimension(), 0);
    for (std::size_t k = 0; k < source.dimension(); ++k) strides[k + shift] = source.strides()[k];
    const StridedView<Poly> broadcast(source.data(), target.shape(), std::move(strides));
    const std::size_t n = target.size();
    ParallelFor(std::size_t{0}, n, StandardChunkCount(n), [&](std::size_t begin, std::size_t end) {
        ZipRange(target, broadcast, begin, end, [](Poly& to, const Poly& from) { to = from; });
    });
}

void FillArray(const PolyArray& target, const Poly& value) {
    const std::size_t n = target.size();
    ParallelFor(std::size_t{0}, n, StandardChunkCount(n), [&](std::size_t begin, std::size_t end) {
        target.ForEachInRange(begin, end, [&](std::size_t, Poly& element) { element = value; });
    });
}

PolyArrayIterator::PolyArrayIterator(const PolyArray& array)
    : array_(array), end_(array.dimension() == 0 ? 1 : array.shape()[0]) {}

std::variant<Poly*, PolyArray> PolyArrayIterator::Next() {
    if (YieldsElements()) return NextElement();
    const std::size_t i = position_++;
    Poly* first = array_.data() + static_cast<std::ptrdiff_t>(i) * array_.strides()[0];
    std::vector<std::size_t> shape(array_.shape().begin() + 1, array_.shape().end());
    std::vector<std::ptrdiff_t> strides(array_.strides().begin() + 1, array_.strides().end());
    return CreatePolyArrayView(array_, first, std::move(shape), std::move(strides));
}

}  // namespace libvek
