// Whole-array and axis sums of polynomial arrays.
#include "libvek/array/poly_array_sum.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/array/poly_array_create.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

constexpr const char* kDuplicateAxis = "duplicate value in 'axis'";

// Axis sums go parallel from this many input elements on, with at least this many per chunk.
constexpr std::uint64_t kAxisSumChunkElements = 16384;
constexpr std::uint64_t kMaxAxisSumChunks = 16;

std::out_of_range AxisOutOfBounds(int axis, std::size_t dimension) {
    return std::out_of_range(fmt::format("axis {} is out of bounds for array of dimension {}", axis, dimension));
}

// A new array with its own row-major storage holding copies of the elements.
PolyArray CopyElements(const PolyArray& array) {
    return MapToPolyArray(static_cast<const StridedView<Poly>&>(array), [](const Poly& p) { return p; });
}

// The input shape without the reduced dimensions; then the sum itself.
PolyArray SumAlongSortedAxes(const PolyArray& array, const std::vector<int>& axes) {
    std::vector<std::size_t> shape;
    shape.reserve(array.dimension());
    for (std::size_t d = 0; d < array.dimension(); ++d) {
        if (!std::binary_search(axes.begin(), axes.end(), static_cast<int>(d))) shape.push_back(array.shape()[d]);
    }
    PolyArray result = CreatePolyArray(shape);
    if (array.size() == 0) return result;  // every output element stays the zero polynomial
    detail::AxisSumStrided(array, result, axes);
    return result;
}

}  // namespace

Poly SumPolyArray(const PolyArray& array) {
    std::shared_ptr<VariableAllocator> allocator;
    for (const Poly& element : RowMajorRange<Poly>(array)) {
        if (element.allocator) {
            allocator = element.allocator;
            break;
        }
    }
    return SumPolys(std::move(allocator), RowMajorRange<Poly>(array));
}

PolyArray SumPolyArray(const PolyArray& array, int axis) {
    const auto n = static_cast<int>(array.dimension());
    if (n == 0 && (axis == 0 || axis == -1)) return CopyElements(array);
    const int normalised = axis < 0 ? axis + n : axis;
    if (normalised < 0 || normalised >= n) throw AxisOutOfBounds(axis, array.dimension());
    return SumAlongSortedAxes(array, {normalised});
}

PolyArray SumPolyArray(const PolyArray& array, const std::vector<int>& axes) {
    const auto n = static_cast<int>(array.dimension());
    if (n == 0 && (axes.empty() || (axes.size() == 1 && (axes[0] == 0 || axes[0] == -1)))) return CopyElements(array);
    std::vector<int> sorted;
    sorted.reserve(axes.size());
    for (const int axis : axes) {
        const int normalised = axis < 0 ? axis + n : axis;
        if (normalised < 0 || normalised >= n) throw AxisOutOfBounds(axis, array.dimension());
        sorted.push_back(normalised);
    }
    // Range errors are reported before duplicates, and -1 and n - 1 are the same axis.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw std::invalid_argument(kDuplicateAxis);
    return SumAlongSortedAxes(array, sorted);
}

namespace detail {

std::uint64_t AxisSumChunkCount(std::uint64_t input_count, std::uint64_t output_count) noexcept {
    const std::uint64_t threads = UsableThreads();  // 1 inside a pool task
    std::uint64_t chunks = 1;
    if (threads >= 2 && input_count > kAxisSumChunkElements)
        chunks = std::min<std::uint64_t>({threads, input_count / kAxisSumChunkElements, kMaxAxisSumChunks});
    return std::max<std::uint64_t>(1, std::min(chunks, output_count));
}

void AxisSumStrided(const PolyArray& input, PolyArray& output, const std::vector<int>& axes) {
    std::vector<std::size_t> remaining_shape;
    std::vector<std::ptrdiff_t> remaining_strides;
    std::vector<std::size_t> reduced_shape;
    std::vector<std::ptrdiff_t> reduced_strides;
    for (std::size_t d = 0; d < input.dimension(); ++d) {
        const bool reduced = std::binary_search(axes.begin(), axes.end(), static_cast<int>(d));
        (reduced ? reduced_shape : remaining_shape).push_back(input.shape()[d]);
        (reduced ? reduced_strides : remaining_strides).push_back(input.strides()[d]);
    }
    const std::uint64_t output_count = output.size();
    const std::uint64_t input_count = input.size();
    const std::uint64_t addends = input_count / std::max<std::uint64_t>(output_count, 1);
    const Poly* source = input.data();
    Poly* target = output.data();  // a fresh row-major array: element i is target[i]

    ParallelFor(std::uint64_t{0}, output_count, AxisSumChunkCount(input_count, output_count),
                [&](std::uint64_t begin, std::uint64_t end) {
                    std::vector<std::size_t> counters(reduced_shape.size());
                    for (std::uint64_t i = begin; i < end; ++i) {
                        // The offset of the first addend: i as a row-major index over the
                        // remaining dimensions.
                        std::ptrdiff_t offset = 0;
                        std::uint64_t rest = i;
                        for (std::size_t j = remaining_shape.size(); j-- > 0;) {
                            offset += static_cast<std::ptrdiff_t>(rest % remaining_shape[j]) * remaining_strides[j];
                            rest /= remaining_shape[j];
                        }
                        Poly& sum = target[i];
                        std::fill(counters.begin(), counters.end(), 0);
                        for (std::uint64_t a = 0; a < addends; ++a) {
                            sum += source[offset];
                            // Adding into an empty polynomial takes a copy of the addend, which
                            // would drop room reserved before; so the room for the addends' terms
                            // is made after the first one.
                            if (a == 0 && addends >= 8 && !sum.sparse_form) sum.terms.reserve(addends);
                            for (std::size_t j = reduced_shape.size(); j-- > 0;) {
                                offset += reduced_strides[j];
                                if (++counters[j] < reduced_shape[j]) break;
                                offset -= reduced_strides[j] * static_cast<std::ptrdiff_t>(reduced_shape[j]);
                                counters[j] = 0;
                            }
                        }
                    }
                });
}

}  // namespace detail
}  // namespace libvek
