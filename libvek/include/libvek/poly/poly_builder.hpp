// PolyBuilder: the accumulator of large sums and products of polynomials. With a known variable
// count V and enough expected terms it speculates on the sparse quadratic form: terms of degree
// at most 2 are appended as packed 64-bit keys (row << 32 | column, V for "no variable") with
// their coefficients, unhashed, and Build turns all buffers into one QuadCsr in a single pass.
// The first term that a key cannot hold makes its buffer, and then the builder, fall back to
// the term map.
//
// Kernels (products, matrix and dot products) add through AddChunked: a kernel is called with a
// sink and an index range, and appends with the sink's AddVariableProduct, AddLinearTerm,
// AddConstant and AddTerm(Symbols, double). The sink is a detached Buffer per pool chunk, or, for
// a single task, the builder's current buffer (or the builder itself when it is not buffered).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ranges>
#include <source_location>
#include <string_view>
#include <vector>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/mi_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

template <class R>
concept PolyRange = std::ranges::input_range<R> && std::convertible_to<std::ranges::range_reference_t<R>, const Poly&>;

namespace detail {

// The largest variable count for which builders use the sparse form.
inline constexpr std::uint64_t MaxSparseVariables = std::uint64_t{1} << 24;
// Builders over K variables (1 to MaxSparseVariables) take the sparse form from this many terms
// on: four per variable, and never more than SparseTermCap (reached from SparseTermCap / 4
// variables on). The conversion's fast paths rely on making the same choice.
inline constexpr std::uint64_t SparseTermCap = 2048;
constexpr std::uint64_t MinSparseTerms(std::uint64_t K) noexcept { return std::min<std::uint64_t>(4 * K, SparseTermCap); }
// Buffers in term-map mode insert through a TermPipeline from this many expected terms on.
inline constexpr std::uint64_t PipelineMinTerms = 8192;
// Builders without the sparse form go through buffers from this many expected terms on.
inline constexpr std::uint64_t BufferedMinTerms = 65536;

// The type that decides what x * x is; without an allocator (or for an id it does not know) a
// repeated variable is a power.
inline VariableType VariableTypeOf(const VariableAllocator* allocator, IndexType id) noexcept {
    if (allocator == nullptr || id >= allocator->records.size()) return VariableType::Real;
    return allocator->records[id].type;
}

// How many copies of a variable a term keeps where it occurs `occurrences` times: x^k = x for
// Binary, s^k = s^(k mod 2) for Ising, the power itself for any other type.
constexpr std::uint32_t PowerCopies(VariableType type, std::uint32_t occurrences) noexcept {
    switch (type) {
        case VariableType::Binary:
            return 1;
        case VariableType::Ising:
            return occurrences % 2;
        default:
            return occurrences;
    }
}

// The term of the product of variables i and j, as packed keys with V for "no variable" and as
// Symbols: (low, high) for i != j, and for i == j what PowerCopies leaves of the square.
inline std::uint64_t PackedProductKey(const VariableAllocator* allocator, IndexType i, IndexType j,
                                      IndexType V) noexcept {
    if (i != j) return PackKey(std::min(i, j), std::max(i, j));
    switch (PowerCopies(VariableTypeOf(allocator, i), 2)) {
        case 0:
            return PackKey(V, V);
        case 1:
            return PackKey(V, i);
        default:
            return PackKey(i, i);
    }
}
inline Symbols ProductSymbols(const VariableAllocator* allocator, IndexType i, IndexType j) noexcept {
    if (i != j) return Symbols::Two(std::min(i, j), std::max(i, j));
    switch (PowerCopies(VariableTypeOf(allocator, i), 2)) {
        case 0:
            return Symbols();
        case 1:
            return Symbols::One(i);
        default:
            return Symbols::Two(i, i);
    }
}

// Whether a builder made for `expected_terms` over `allocator` speculates on the sparse form.
inline bool BuilderTakesSparseForm(const VariableAllocator* allocator, std::uint64_t expected_terms) noexcept {
    const std::uint64_t K = allocator == nullptr ? 0 : allocator->records.size();
    return allocator != nullptr && K >= 1 && K <= MaxSparseVariables && expected_terms >= MinSparseTerms(K);
}

// Whether a builder made for `expected_terms` over `allocator` keeps its terms in its own term map
// (neither the sparse form nor buffers); adding each term straight into a Poly's term map, with
// the zero rule, then gives the same polynomial without the builder's set-up.
inline bool BuilderUsesTermMap(const VariableAllocator* allocator, std::uint64_t expected_terms) noexcept {
    return !BuilderTakesSparseForm(allocator, expected_terms) && expected_terms < BufferedMinTerms;
}

// Writes terms [first, last) of source (degree at most 2) as packed keys with `marker` for "no
// variable", and their coefficients.
void CopySparseFormRange(const Poly& source, std::uint64_t* keys, double* values, IndexType marker,
                         std::uint64_t first, std::uint64_t last);

// Whether every term of p has degree at most 2 and ids below `variable_count`.
bool FitsSparseForm(const Poly& p, IndexType variable_count);

// Logs "PolyBuilder {event}: {reason} (...)" at debug level when polynomial tracing is on.
void TracePolyBuilder(std::string_view event, std::string_view reason, std::uint64_t terms, std::uint64_t variables,
                      const std::source_location& location);

}  // namespace detail

class PolyBuilder {
public:
    class Buffer;

    PolyBuilder(std::shared_ptr<VariableAllocator> allocator_, std::uint64_t expected_terms_,
                std::source_location location_ = std::source_location::current());
    explicit PolyBuilder(std::shared_ptr<VariableAllocator> allocator_,
                         std::source_location location_ = std::source_location::current());
    PolyBuilder(PolyBuilder&&) noexcept;
    PolyBuilder& operator=(PolyBuilder&&) noexcept;
    PolyBuilder(const PolyBuilder&) = delete;
    PolyBuilder& operator=(const PolyBuilder&) = delete;
    ~PolyBuilder();

    // The polynomial of everything added; the last operation on a builder.
    Poly Build();

    // Straight into the term-map accumulator, with the zero rule.
    void AddTerm(Symbols term, double c);
    // Dispatch to the current buffer (made first when buffered), else to AddTerm.
    void AddVariableProduct(IndexType i, IndexType j, double c);
    void AddLinearTerm(IndexType v, double c);
    void AddConstant(double c);
    void AddGeneralTerm(Symbols term, double c);

    void AddPoly(const Poly& addend);
    template <PolyRange R>
    void Add(R&& range);

    void StartBuffer();
    void FinishBuffer();

    // Runs kernel(sink, begin, end) over [0, count): in one task on the builder's append target,
    // or in `tasks` chunks on the worker pool, each filling a detached buffer that expects
    // expected(begin, end) terms; the buffers are merged in chunk order.
    template <class Kernel, class Expected>
    void AddChunked(std::uint64_t count, std::uint64_t tasks, Expected&& expected, Kernel&& kernel);
    // Calls expand(sink, ids, coefficient) for every term of `source` in storage order (a term
    // rewritten into the terms it expands to): in one task, or with `chunked` in chunks on the
    // pool, each expecting its share of the `expected` output terms. Chunks merge in order, so a
    // sparse form sums each key's values in input order whatever the chunking; only one task
    // keeps a term map's insertion order.
    template <class Expand>
    void AddExpandedTerms(const Poly& source, std::uint64_t expected, bool chunked, Expand&& expand);

    // A detached buffer for a worker thread.
    Buffer MakeBuffer(std::uint64_t expected) const;
    // Appends worker buffers in order, reconciling each; leaves the argument empty.
    void MergeBuffers(std::vector<Buffer>&& buffers);
    // As the last addition before Build: the packed terms that produce(first, last, keys, values)
    // writes for the positions [first, last) of [0, total) (at most last - first + slack of them;
    // it returns how many), in position order. A sparse builder with no current buffer sums many
    // of them as they are made, a few chunks at a time (detail::QuadTermSum), in arrays it reuses,
    // so that they are never held together; otherwise they go to buffers as MergeBuffers takes
    // them.
    // Build then gives, bit for bit, what it gives of those buffers.
    using PackTerms = std::function<std::uint64_t(std::uint64_t, std::uint64_t, std::uint64_t*, double*)>;
    void AddPackedStream(std::uint64_t total, std::uint64_t slack, const PackTerms& produce);

    // State, for kernels and tests.
    const std::shared_ptr<VariableAllocator>& Allocator() const noexcept { return allocator; }
    const std::optional<IndexType>& SparseVariableCount() const noexcept { return sparse_variable_count; }
    bool IsBuffered() const noexcept { return buffered; }
    Buffer* CurrentBuffer() noexcept;
    // The current buffer, made first when the builder is buffered; null when it is not.
    Buffer* AppendTarget();
    // The term map that AddTerm merges into, for kernels that merge by the same rule; null when
    // the builder is buffered.
    detail::TermMap* DirectTerms() { return buffered ? nullptr : &poly.Expression(); }

private:
    void InitSparseForm();
    void MoveToHashMap(std::string_view reason);
    void Reconcile(Buffer&& buffer);
    Poly BuildSparse();
    std::uint64_t CountVariables() const noexcept { return allocator ? allocator->records.size() : 0; }
    // One buffer holding the packed terms of the noted addends, filled in parallel.
    void AddNotedRange(const std::vector<const Poly*>& noted, std::uint64_t total);

    std::shared_ptr<VariableAllocator> allocator;
    std::optional<IndexType> sparse_variable_count;
    std::vector<Buffer> finished_buffers;
    std::vector<Poly> sparse_polys;
    Poly poly;
    std::uint64_t expected_terms = 0;
    std::uint64_t min_sparse_terms = 0;
    bool check_min_sparse_terms = false;
    bool buffered = false;
    std::unique_ptr<Buffer> current_buffer;
    std::source_location location;
};

// Sparse mode (sparse_variable_count engaged): keys and values. Term-map mode: poly, through
// the pipeline when one exists. A buffer leaves sparse mode once and never returns.
class PolyBuilder::Buffer {
public:
    std::shared_ptr<VariableAllocator> allocator;
    std::optional<IndexType> sparse_variable_count;
    std::uint64_t expected_terms = 0;
    MiPodVector<std::uint64_t> keys;
    MiPodVector<double> values;
    Poly poly;
    std::unique_ptr<Poly::TermPipeline> pipeline;

    Buffer(std::shared_ptr<VariableAllocator> allocator_, std::optional<IndexType> sparse_variable_count_,
           std::uint64_t expected_terms_);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer() = default;  // the pipeline, destroyed first, flushes into poly

    bool InSparseMode() const noexcept { return sparse_variable_count.has_value(); }

    void UseTermMap(std::uint64_t expected);
    void LeaveSparseForm();

    void AddTerm(Symbols&& term, double c) {
        if (sparse_variable_count) {
            const IndexType V = *sparse_variable_count;
            const auto* ids = term.data();
            switch (term.size()) {
                case 0:
                    Append(detail::PackKey(V, V), c);
                    return;
                case 1:
                    if (ids[0] < V) {
                        Append(detail::PackKey(V, ids[0]), c);
                        return;
                    }
                    break;
                case 2:
                    if (ids[1] < V) {
                        Append(detail::PackKey(ids[0], ids[1]), c);
                        return;
                    }
                    break;
                default:
                    break;
            }
            LeaveSparseForm();
        }
        AddMapTerm(std::move(term), c);
    }

    // The common case (sparse mode, two different variables below V) is inline; everything
    // else, including x * x by type and the fall-back to the term map, is out of line.
    [[gnu::always_inline]] void AddVariableProduct(IndexType i, IndexType j, double c) {
        if (sparse_variable_count && i != j) {
            if (i > j) std::swap(i, j);
            if (j < *sparse_variable_count) {
                Append(detail::PackKey(i, j), c);
                return;
            }
        }
        AddVariableProductSlow(i, j, c);
    }
    void AddVariableProductSlow(IndexType i, IndexType j, double c);

    void AddLinearTerm(IndexType v, double c) {
        if (sparse_variable_count) {
            if (v < *sparse_variable_count) {
                Append(detail::PackKey(*sparse_variable_count, v), c);
                return;
            }
            LeaveSparseForm();
        }
        AddMapTerm(Symbols::One(v), c);
    }

    void AddConstant(double c) {
        if (sparse_variable_count) {
            Append(detail::PackKey(*sparse_variable_count, *sparse_variable_count), c);
            return;
        }
        FlushPipeline();
        poly += c;
    }

    // The term-map path.
    void AddMapTerm(Symbols&& term, double c) {
        if (pipeline) {
            pipeline->Push(std::move(term), c);
            return;
        }
        if (detail::IsZeroCoefficient(c)) return;
        poly.Expression().Merge(std::move(term), c);
    }
    void FlushPipeline() {
        if (pipeline) pipeline->Flush();
    }

    std::uint64_t KeyCount() const noexcept { return keys.size(); }

private:
    [[gnu::always_inline]] void Append(std::uint64_t key, double c) {
        keys.push_back(key);
        values.push_back(c);
    }
};

namespace detail {
// The buffers of worker futures in order; the first failure propagates.
std::vector<PolyBuilder::Buffer> GetAllBuffers(std::vector<std::future<PolyBuilder::Buffer>>& futures);
}  // namespace detail

inline PolyBuilder::Buffer* PolyBuilder::CurrentBuffer() noexcept { return current_buffer.get(); }

inline PolyBuilder::Buffer* PolyBuilder::AppendTarget() {
    if (!current_buffer && buffered) StartBuffer();
    return current_buffer.get();
}

template <class Kernel, class Expected>
void PolyBuilder::AddChunked(std::uint64_t count, std::uint64_t tasks, Expected&& expected, Kernel&& kernel) {
    if (tasks <= 1) {
        if (Buffer* buffer = AppendTarget()) {
            kernel(*buffer, std::uint64_t{0}, count);
        } else {
            kernel(*this, std::uint64_t{0}, count);
        }
        return;
    }
    auto buffers = ParallelFor<std::uint64_t>(0, count, tasks, [&](std::uint64_t begin, std::uint64_t end) {
        Buffer buffer = MakeBuffer(expected(begin, end));
        kernel(buffer, begin, end);
        return buffer;
    });
    MergeBuffers(std::move(buffers));
}

template <class Expand>
void PolyBuilder::AddExpandedTerms(const Poly& source, std::uint64_t expected, bool chunked, Expand&& expand) {
    const std::uint64_t count = source.size();
    const std::uint64_t tasks = chunked ? StandardChunkCount(expected) : 1;
    const double per_term = count == 0 ? 0.0 : static_cast<double>(expected) / static_cast<double>(count);
    AddChunked(
        count, tasks,
        [&](std::uint64_t begin, std::uint64_t end) {
            return static_cast<std::uint64_t>(per_term * static_cast<double>(end - begin)) + 1;
        },
        [&](auto& sink, std::uint64_t begin, std::uint64_t end) {
            source.ForEachTermIn(begin, end, [&](std::span<const IndexType> ids, double c) { expand(sink, ids, c); });
        });
}

template <PolyRange R>
void PolyBuilder::Add(R&& range) {
    // Elements that are not lvalues are held here for the duration of the call.
    std::vector<Poly> held;
    std::vector<const Poly*> elements;
    if constexpr (std::is_lvalue_reference_v<std::ranges::range_reference_t<R>>) {
        for (const Poly& element : range) elements.push_back(&element);
    } else {
        for (auto&& element : range) held.emplace_back(std::forward<decltype(element)>(element));
        for (const Poly& element : held) elements.push_back(&element);
    }

    std::shared_ptr<VariableAllocator> common = allocator;
    for (const Poly* element : elements) {
        if (!element->allocator) continue;
        if (!common) {
            common = element->allocator;
        } else if (common != element->allocator) {
            throw std::invalid_argument(DifferentAllocatorMessage);
        }
    }

    const bool grew = sparse_variable_count && *sparse_variable_count < CountVariables();
    bool high_degree = false;
    std::vector<const Poly*> noted_forms;
    std::vector<const Poly*> noted_terms;
    std::uint64_t total = 0;
    if (sparse_variable_count && !grew) {
        for (const Poly* element : elements) {
            if (element->size() == 0) continue;
            // A form whose constant comes first is merged as the terms it stands for, in order.
            if (element->sparse_form && !element->sparse_form->constant_first) {
                noted_forms.push_back(element);
            } else if (element->Degree() > 2) {
                high_degree = true;
                break;
            } else {
                noted_terms.push_back(element);
                total += element->size();
            }
        }
    }
    if (sparse_variable_count && (grew || high_degree))
        MoveToHashMap(high_degree ? "an addend of degree three or higher" : "the variable count grew");

    if (sparse_variable_count) {
        sparse_polys.reserve(sparse_polys.size() + noted_forms.size());
        for (const Poly* element : noted_forms) sparse_polys.push_back(*element);
        if (!noted_terms.empty()) AddNotedRange(noted_terms, total);
        return;
    }
    std::uint64_t count = poly.size();
    for (const Poly* element : elements) count += element->size();
    if (poly.sparse_form) poly.LeaveSparseForm(std::source_location::current());
    poly.terms.reserve(count);
    for (const Poly* element : elements) poly += *element;
}

}  // namespace libvek
