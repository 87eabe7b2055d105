// Reshaping, axis permutations, diagonals, copies, roll, repeat, take and nonzero of polynomial
// arrays.
#include "libvek/array/poly_array_shape.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/poly_array_index.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

// A new row-major array of `shape` whose element (i_0, ..., i_{d-1}) is a copy of the element
// at `base` + tables[0][i_0] + ... + tables[d-1][i_{d-1}]. Each table holds one offset per
// position of its axis, so any per-axis selection (roll, repeat, take, diagonal) is one walk.
PolyArray GatherByTables(const std::vector<std::size_t>& shape, const Poly* base,
                         const std::vector<std::vector<std::ptrdiff_t>>& tables) {
    PolyArray result = CreatePolyArray(shape);
    Poly* out = result.data();
    const std::size_t n = result.size();
    const std::size_t dims = shape.size();
    ParallelFor(std::size_t{0}, n, StandardChunkCount(n), [&](std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        std::vector<std::size_t> index(dims, 0);
        std::ptrdiff_t offset = 0;
        std::size_t rest = begin;
        for (std::size_t j = dims; j-- > 0;) {
            index[j] = rest % shape[j];
            rest /= shape[j];
            offset += tables[j][index[j]];
        }
        for (std::size_t i = begin; i < end; ++i) {
            out[i] = base[offset];
            for (std::size_t j = dims; j-- > 0;) {
                offset -= tables[j][index[j]];
                if (++index[j] < shape[j]) {
                    offset += tables[j][index[j]];
                    break;
                }
                index[j] = 0;
                offset += tables[j][0];
            }
        }
    });
    return result;
}

// The plain offsets of an axis: position times stride.
std::vector<std::ptrdiff_t> StrideTable(std::size_t extent, std::ptrdiff_t stride) {
    std::vector<std::ptrdiff_t> table(extent);
    for (std::size_t i = 0; i < extent; ++i) table[i] = static_cast<std::ptrdiff_t>(i) * stride;
    return table;
}

// The offset of the element at a row-major position of the array's logical order.
std::ptrdiff_t OffsetOfFlat(const PolyArray& array, std::size_t position) {
    if (array.IsRowMajorContiguous()) return static_cast<std::ptrdiff_t>(position);
    std::ptrdiff_t offset = 0;
    for (std::size_t j = array.dimension(); j-- > 0;) {
        const std::size_t extent = array.shape()[j];
        offset += static_cast<std::ptrdiff_t>(position % extent) * array.strides()[j];
        position /= extent;
    }
    return offset;
}

std::string Joined(const std::vector<int>& entries) { return fmt::format("{}", fmt::join(entries, ", ")); }

[[noreturn]] void ThrowCannotReshape(std::size_t count, const std::vector<int>& entries) {
    throw std::invalid_argument(fmt::format("cannot reshape array of size {} into shape ({})", count, Joined(entries)));
}

// The strides that give `shape` to the array's elements without moving them, if any.
std::optional<std::vector<std::ptrdiff_t>> ViewStrides(const PolyArray& array, std::span<const std::size_t> shape) {
    std::vector<std::size_t> lengths;
    std::vector<std::ptrdiff_t> strides;
    for (std::size_t j = 0; j < array.dimension(); ++j) {
        if (array.shape()[j] == 1) continue;
        lengths.push_back(array.shape()[j]);
        strides.push_back(array.strides()[j]);
    }
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    if (lengths.empty()) return PolyArray::RowMajorStrides(extents);
    for (std::size_t i = lengths.size() - 1; i-- > 0;) {
        if (strides[i] != strides[i + 1] * static_cast<std::ptrdiff_t>(lengths[i + 1])) return std::nullopt;
    }
    std::vector<std::ptrdiff_t> result(extents.size());
    std::ptrdiff_t stride = strides.back();
    for (std::size_t k = extents.size(); k-- > 0;) {
        result[k] = stride;
        stride *= static_cast<std::ptrdiff_t>(extents[k]);
    }
    return result;
}

std::size_t CheckedAxis(std::int64_t axis, std::size_t ndim, const char* prefix) {
    const auto d = static_cast<std::int64_t>(ndim);
    if (axis < -d || axis >= d) {
        throw std::invalid_argument(fmt::format("{}axis {} is out of bounds for array of dimension {}", prefix, axis, ndim));
    }
    return static_cast<std::size_t>(axis < 0 ? axis + d : axis);
}

PolyArray PermutedView(const PolyArray& array, const std::vector<std::size_t>& permutation) {
    std::vector<std::size_t> shape;
    std::vector<std::ptrdiff_t> strides;
    for (std::size_t axis : permutation) {
        shape.push_back(array.shape()[axis]);
        strides.push_back(array.strides()[axis]);
    }
    return CreatePolyArrayView(array, array.data(), std::move(shape), std::move(strides));
}

std::uint64_t CheckedSum(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        throw std::overflow_error(fmt::format("array size overflow: the total number of repetitions exceeds the maximum size {}",
                                              std::numeric_limits<std::uint64_t>::max()));
    }
    return a + b;
}

std::uint64_t CheckedProduct(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return CheckedSum(std::numeric_limits<std::uint64_t>::max(), 1);
    return a * b;
}

[[noreturn]] void ThrowCountMismatch(std::size_t expected, std::size_t given) {
    throw std::invalid_argument(fmt::format("operands could not be broadcast together with shape ({},) ({},)", expected, given));
}

std::int64_t CheckedPosition(std::int64_t v, std::size_t axis, std::size_t extent) {
    const auto n = static_cast<std::int64_t>(extent);
    if (v < -n || v >= n) throw std::out_of_range(fmt::format("index {} is out of bounds for axis {} with size {}", v, axis, extent));
    return v < 0 ? v + n : v;
}

}  // namespace

std::size_t CheckedArraySize(const std::vector<int>& shape) {
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    return CheckedArraySize(extents);
}

std::vector<int> ResolveShape(const std::vector<int>& requested, std::size_t count) {
    const auto unknown = std::count_if(requested.begin(), requested.end(), [](int e) { return e < 0; });
    if (unknown >= 2) throw std::invalid_argument(kOneUnknownDimensionMessage);
    // The product of the known entries; one that does not fit counts as different from every
    // element count.
    std::uint64_t product = 1;
    bool overflow = false;
    for (int e : requested) {
        if (e < 0) continue;
        const auto v = static_cast<std::uint64_t>(e);
        if (v != 0 && product > std::numeric_limits<std::uint64_t>::max() / v) overflow = true;
        product *= v;
    }
    std::vector<int> resolved = requested;
    if (unknown == 0) {
        if (overflow || product != count) ThrowCannotReshape(count, requested);
        return resolved;
    }
    if (overflow || product == 0 || count % product != 0) ThrowCannotReshape(count, requested);
    const std::uint64_t inferred = count / product;
    if (inferred > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) ThrowCannotReshape(count, requested);
    *std::find_if(resolved.begin(), resolved.end(), [](int e) { return e < 0; }) = static_cast<int>(inferred);
    return resolved;
}

PolyArray Reshape(const PolyArray& array, std::span<const std::size_t> shape) {
    const std::size_t n = CheckedArraySize(shape);
    if (n != array.size()) {
        throw std::invalid_argument(fmt::format("cannot reshape array of size {} into shape ({})", array.size(), fmt::join(shape, ", ")));
    }
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    if (auto strides = ViewStrides(array, shape)) return CreatePolyArrayView(array, array.data(), std::move(extents), std::move(*strides));
    PolyArray flat = CopyPolyArray(array, true);
    Log(LogLevel::Warning, kReshapeCopyWarning);
    Poly* data = flat.data();
    auto strides = PolyArray::RowMajorStrides(extents);
    return PolyArray(flat.owner(), data, std::move(extents), std::move(strides));
}

PolyArray Reshape(const PolyArray& array, const std::vector<int>& shape, bool allow_copy) {
    for (int e : shape) {
        if (e < 0) ThrowCannotReshape(array.size(), shape);
    }
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    if (!allow_copy) {
        if (CheckedArraySize(extents) != array.size()) ThrowCannotReshape(array.size(), shape);
        if (!ViewStrides(array, extents)) throw std::runtime_error(kInPlaceReshapeMessage);
    }
    return Reshape(array, std::span<const std::size_t>(extents));
}

PolyArray CopyPolyArray(const PolyArray& array, bool flatten) {
    PolyArray copy = MapToPolyArray(array, [](const Poly& p) { return p; });
    if (!flatten) return copy;
    std::vector<std::size_t> shape{copy.size()};
    auto strides = PolyArray::RowMajorStrides(shape);
    Poly* data = copy.data();
    return PolyArray(copy.owner(), data, std::move(shape), std::move(strides));
}

PolyArray ReverseAxes(const PolyArray& array) {
    std::vector<std::size_t> permutation(array.dimension());
    std::iota(permutation.rbegin(), permutation.rend(), std::size_t{0});
    return PermutedView(array, permutation);
}

PolyArray TransposeAxes(const PolyArray& array, const std::vector<std::int64_t>& axes) {
    const std::size_t ndim = array.dimension();
    const auto d = static_cast<std::int64_t>(ndim);
    std::vector<std::size_t> permutation;
    for (std::int64_t a : axes) {
        if (a < -d || a >= d) throw std::invalid_argument(fmt::format("axis {} is out of bounds for self of dimension {}", a, ndim));
        permutation.push_back(static_cast<std::size_t>(a < 0 ? a + d : a));
    }
    std::vector<bool> seen(ndim, false);
    bool valid = permutation.size() == ndim;
    for (std::size_t axis : permutation) {
        if (!valid) break;
        if (seen[axis]) valid = false;
        seen[axis] = true;
    }
    if (!valid) throw std::invalid_argument("Wrong permutation");
    return PermutedView(array, permutation);
}

PolyArray SwapAxes(const PolyArray& array, std::int64_t axis1, std::int64_t axis2) {
    const std::size_t a1 = CheckedAxis(axis1, array.dimension(), "axis1: ");
    const std::size_t a2 = CheckedAxis(axis2, array.dimension(), "axis2: ");
    std::vector<std::size_t> permutation(array.dimension());
    std::iota(permutation.begin(), permutation.end(), std::size_t{0});
    std::swap(permutation[a1], permutation[a2]);
    return PermutedView(array, permutation);
}

PolyArray Diagonal(const PolyArray& array, int offset, int axis1, int axis2) {
    const std::size_t a1 = CheckedAxis(axis1, array.dimension(), "axis1: ");
    const std::size_t a2 = CheckedAxis(axis2, array.dimension(), "axis2: ");
    if (a1 == a2) throw std::invalid_argument("axis1 and axis2 cannot be the same");
    const auto l1 = static_cast<std::int64_t>(array.shape()[a1]);
    const auto l2 = static_cast<std::int64_t>(array.shape()[a2]);
    const std::int64_t off = offset;
    const std::int64_t length = std::max<std::int64_t>(0, std::min(l2 - std::max<std::int64_t>(off, 0), l1 + std::min<std::int64_t>(off, 0)));
    std::vector<std::size_t> shape;
    std::vector<std::vector<std::ptrdiff_t>> tables;
    for (std::size_t j = 0; j < array.dimension(); ++j) {
        if (j == a1 || j == a2) continue;
        shape.push_back(array.shape()[j]);
        tables.push_back(StrideTable(array.shape()[j], array.strides()[j]));
    }
    shape.push_back(static_cast<std::size_t>(length));
    std::vector<std::ptrdiff_t> diagonal(static_cast<std::size_t>(length));
    for (std::int64_t k = 0; k < length; ++k) {
        diagonal[static_cast<std::size_t>(k)] = (k - std::min<std::int64_t>(off, 0)) * array.strides()[a1] +
                                                (k + std::max<std::int64_t>(off, 0)) * array.strides()[a2];
    }
    tables.push_back(std::move(diagonal));
    return GatherByTables(shape, array.data(), tables);
}

PolyArray Roll(const PolyArray& array, int shift, std::optional<int> axis) {
    std::optional<std::size_t> a;
    if (axis) a = CheckedAxis(*axis, array.dimension(), "*axis: *");
    const std::size_t n = array.size();
    if (array.dimension() > 0 && n == 0) return CopyPolyArray(array, false);
    const auto reduce = [shift](std::size_t m) {
        const auto mm = static_cast<std::int64_t>(m);
        return static_cast<std::size_t>(((static_cast<std::int64_t>(shift) % mm) + mm) % mm);
    };
    if (!a) {
        const std::size_t s = reduce(n);
        PolyArray result = CreatePolyArray(array.shape());
        Poly* out = result.data();
        ParallelFor(std::size_t{0}, n, StandardChunkCount(n), [&](std::size_t begin, std::size_t end) {
            array.ForEachInRange(begin, end, [&](std::size_t i, Poly& element) { out[(i + s) % n] = element; });
        });
        return result;
    }
    const std::size_t m = array.shape()[*a];
    const std::size_t s = reduce(m);
    std::vector<std::vector<std::ptrdiff_t>> tables;
    for (std::size_t j = 0; j < array.dimension(); ++j) tables.push_back(StrideTable(array.shape()[j], array.strides()[j]));
    for (std::size_t k = 0; k < m; ++k) tables[*a][k] = static_cast<std::ptrdiff_t>((k + m - s) % m) * array.strides()[*a];
    return GatherByTables(array.shape(), array.data(), tables);
}

std::uint64_t CheckedRepeatCount(std::int64_t count) {
    if (count < 0) throw std::invalid_argument(kNegativeDimensionsMessage);
    return static_cast<std::uint64_t>(count);
}

PolyArray Repeat(const PolyArray& array, const RepeatCounts& counts, std::optional<std::int64_t> axis) {
    const auto* list = std::get_if<std::vector<std::uint64_t>>(&counts);
    const auto count_of = [&](std::size_t i) { return list ? (*list)[i] : std::get<std::uint64_t>(counts); };
    if (!axis) {
        const std::size_t n = array.size();
        if (list && list->size() != n) ThrowCountMismatch(n, list->size());
        const std::size_t flat_shape[1] = {n};
        const PolyArray flat = Reshape(array, std::span<const std::size_t>(flat_shape));
        // Where each element's run starts in the result.
        std::vector<std::uint64_t> starts(n + 1, 0);
        if (list) {
            for (std::size_t i = 0; i < n; ++i) starts[i + 1] = CheckedSum(starts[i], (*list)[i]);
        } else {
            const std::uint64_t r = std::get<std::uint64_t>(counts);
            CheckedProduct(n, r);
            for (std::size_t i = 0; i < n; ++i) starts[i + 1] = starts[i] + r;
        }
        const std::vector<std::size_t> shape{starts[n]};
        PolyArray result = CreatePolyArray(shape);
        Poly* out = result.data();
        ParallelFor(std::size_t{0}, n, StandardChunkCount(shape[0]), [&](std::size_t begin, std::size_t end) {
            flat.ForEachInRange(begin, end, [&](std::size_t i, Poly& element) {
                for (std::uint64_t k = starts[i]; k < starts[i + 1]; ++k) out[k] = element;
            });
        });
        return result;
    }
    const std::size_t a = NormalizedAxis(*axis, array.dimension());
    const std::size_t m = array.shape()[a];
    if (list && list->size() != m) ThrowCountMismatch(m, list->size());
    std::uint64_t total = 0;
    if (list) {
        for (const std::uint64_t c : *list) total = CheckedSum(total, c);
    } else {
        total = CheckedProduct(m, std::get<std::uint64_t>(counts));
    }
    std::vector<std::size_t> shape = array.shape();
    shape[a] = total;
    // An empty result needs no walk: its extents, however large, cost nothing beyond this check.
    if (CheckedArraySize(shape) == 0) return CreatePolyArray(shape);
    std::vector<std::vector<std::ptrdiff_t>> tables;
    for (std::size_t j = 0; j < array.dimension(); ++j) {
        tables.push_back(j == a ? std::vector<std::ptrdiff_t>{} : StrideTable(array.shape()[j], array.strides()[j]));
    }
    auto& runs = tables[a];
    runs.reserve(total);
    for (std::size_t p = 0; p < m; ++p) runs.insert(runs.end(), count_of(p), static_cast<std::ptrdiff_t>(p) * array.strides()[a]);
    return GatherByTables(shape, array.data(), tables);
}

std::size_t NormalizedAxis(std::int64_t axis, std::size_t ndim) { return CheckedAxis(axis, ndim, ""); }

Poly TakeFlat(const PolyArray& array, std::int64_t index) {
    const std::int64_t p = CheckedPosition(index, 0, array.size());
    return array.data()[OffsetOfFlat(array, static_cast<std::size_t>(p))];
}

PolyArray TakeFlat(const PolyArray& array, const std::vector<std::int64_t>& indices) {
    // Every index is checked before anything is made; the copies then read the indices again
    // rather than a list of positions, which a model's many short takes would allocate each time.
    const std::size_t extent = array.size();
    for (std::int64_t v : indices) CheckedPosition(v, 0, extent);
    const std::size_t shape[1] = {indices.size()};
    PolyArray result = CreatePolyArray(std::span<const std::size_t>(shape));
    Poly* out = result.data();
    const auto n = static_cast<std::int64_t>(extent);
    ParallelFor(std::size_t{0}, indices.size(), StandardChunkCount(indices.size()), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const std::int64_t v = indices[j];
            out[j] = array.data()[OffsetOfFlat(array, static_cast<std::size_t>(v < 0 ? v + n : v))];
        }
    });
    return result;
}

std::variant<PolyArray, Poly> TakeAlongAxis(const PolyArray& array, const std::variant<std::int64_t, std::vector<std::int64_t>>& indices,
                                            std::int64_t axis) {
    const std::size_t a = NormalizedAxis(axis, array.dimension());
    const std::size_t n = array.shape()[a];
    if (const auto* i = std::get_if<std::int64_t>(&indices)) {
        const std::int64_t p = CheckedPosition(*i, a, n);
        const Poly* base = array.data() + static_cast<std::ptrdiff_t>(p) * array.strides()[a];
        if (array.dimension() == 1) return *base;
        std::vector<std::size_t> shape;
        std::vector<std::vector<std::ptrdiff_t>> tables;
        for (std::size_t j = 0; j < array.dimension(); ++j) {
            if (j == a) continue;
            shape.push_back(array.shape()[j]);
            tables.push_back(StrideTable(array.shape()[j], array.strides()[j]));
        }
        return GatherByTables(shape, base, tables);
    }
    const auto& list = std::get<std::vector<std::int64_t>>(indices);
    std::vector<std::ptrdiff_t> selected;
    selected.reserve(list.size());
    for (std::int64_t v : list) selected.push_back(static_cast<std::ptrdiff_t>(CheckedPosition(v, a, n)) * array.strides()[a]);
    std::vector<std::size_t> shape = array.shape();
    shape[a] = list.size();
    std::vector<std::vector<std::ptrdiff_t>> tables;
    for (std::size_t j = 0; j < array.dimension(); ++j) {
        tables.push_back(j == a ? selected : StrideTable(array.shape()[j], array.strides()[j]));
    }
    return GatherByTables(shape, array.data(), tables);
}

std::vector<std::vector<std::uint64_t>> NonzeroPositions(const PolyArray& array) {
    const std::size_t dims = array.dimension();
    if (dims == 0) {
        std::vector<std::vector<std::uint64_t>> result(1);
        if (!(*array.data() == 0.0)) result[0].push_back(0);
        return result;
    }
    std::vector<std::vector<std::uint64_t>> result(dims);
    array.ForEachInRange(0, array.size(), [&](std::size_t i, const Poly& element) {
        if (element == 0.0) return;
        for (std::size_t j = dims; j-- > 0;) {
            result[j].push_back(i % array.shape()[j]);
            i /= array.shape()[j];
        }
    });
    return result;
}

}  // namespace libvek
