// PolyBuilder and its buffers: the choice of the speculative sparse form, buffer appends and
// their fall-back to the term map, reconciling worker buffers, and the final build.
#include "libvek/poly/poly_builder.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "libvek/runtime/logging.hpp"

namespace libvek {
namespace detail {

void TracePolyBuilder(std::string_view event, std::string_view reason, std::uint64_t terms, std::uint64_t variables,
                      const std::source_location& location) {
    if (!PolyTraceEnabled()) return;
    Log(LogLevel::Debug, fmt::format("PolyBuilder {}: {} ({} terms, {} variables) from {}:{} in {}", event, reason, terms,
                                     variables, location.file_name(), location.line(), location.function_name()));
}

void CopySparseFormRange(const Poly& source, std::uint64_t* keys, double* values, IndexType marker,
                         std::uint64_t first, std::uint64_t last) {
    if (first >= last) return;
    if (source.sparse_form) {
        const QuadCsr& form = *source.sparse_form;
        const IndexType own = form.no_variable;
        std::size_t row = static_cast<std::size_t>(
                              std::upper_bound(form.row_offsets.begin(), form.row_offsets.end(), first) -
                              form.row_offsets.begin()) -
                          1;
        for (std::uint64_t k = first; k < last; ++k) {
            while (form.row_offsets[row + 1] <= k) ++row;
            const IndexType r = form.row_variables[row] == own ? marker : form.row_variables[row];
            const IndexType c = form.column_variables[k] == own ? marker : form.column_variables[k];
            *keys++ = PackKey(r, c);
            *values++ = form.values[k];
        }
        return;
    }
    for (std::uint64_t k = first; k < last; ++k) {
        const Term& term = source.terms[k];
        const IndexType* ids = term.first.data();
        switch (term.first.size()) {
            case 0:
                *keys++ = PackKey(marker, marker);
                break;
            case 1:
                *keys++ = PackKey(marker, ids[0]);
                break;
            default:
                *keys++ = PackKey(ids[0], ids[1]);
                break;
        }
        *values++ = term.second;
    }
}

bool FitsSparseForm(const Poly& p, IndexType variable_count) {
    if (p.sparse_form) {
        const QuadCsr& form = *p.sparse_form;
        for (const IndexType r : form.row_variables)
            if (r != form.no_variable && r >= variable_count) return false;
        for (const IndexType c : form.column_variables)
            if (c != form.no_variable && c >= variable_count) return false;
        return true;
    }
    for (const auto& [key, c] : p.terms) {
        if (key.size() > 2) return false;
        if (!key.empty() && key.back() >= variable_count) return false;
    }
    return true;
}

std::vector<PolyBuilder::Buffer> GetAllBuffers(std::vector<std::future<PolyBuilder::Buffer>>& futures) {
    return GetAll(futures);
}

}  // namespace detail

// --- buffers ------------------------------------------------------------------------------------

PolyBuilder::Buffer::Buffer(std::shared_ptr<VariableAllocator> allocator_,
                            std::optional<IndexType> sparse_variable_count_, std::uint64_t expected_terms_)
    : allocator(std::move(allocator_)), sparse_variable_count(sparse_variable_count_), expected_terms(expected_terms_) {
    if (sparse_variable_count) {
        keys.reserve(expected_terms);
        values.reserve(expected_terms);
    } else {
        UseTermMap(expected_terms);
    }
}

PolyBuilder::Buffer::Buffer(Buffer&& other) noexcept
    : allocator(std::move(other.allocator)),
      sparse_variable_count(other.sparse_variable_count),
      expected_terms(other.expected_terms),
      keys(std::move(other.keys)),
      values(std::move(other.values)),
      poly(std::move(other.poly)),
      pipeline(std::move(other.pipeline)) {
    if (pipeline) pipeline->Rebind(poly);
}

PolyBuilder::Buffer& PolyBuilder::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        pipeline.reset();
        allocator = std::move(other.allocator);
        sparse_variable_count = other.sparse_variable_count;
        expected_terms = other.expected_terms;
        keys = std::move(other.keys);
        values = std::move(other.values);
        poly = std::move(other.poly);
        pipeline = std::move(other.pipeline);
        if (pipeline) pipeline->Rebind(poly);
    }
    return *this;
}

void PolyBuilder::Buffer::UseTermMap(std::uint64_t expected) {
    if (poly.sparse_form) poly.Expression();
    poly.terms.reserve(expected);
    if (allocator) poly.allocator = allocator;
    // The old pipeline (if any) flushes into the same map when it is replaced.
    if (expected >= detail::PipelineMinTerms) pipeline = std::make_unique<Poly::TermPipeline>(poly);
}

void PolyBuilder::Buffer::LeaveSparseForm() {
    const IndexType V = *sparse_variable_count;
    sparse_variable_count.reset();
    MiPodVector<std::uint64_t> taken_keys = std::move(keys);
    MiPodVector<double> taken_values = std::move(values);
    keys = {};
    values = {};
    UseTermMap(std::max<std::uint64_t>(expected_terms, taken_keys.size()));
    for (std::size_t k = 0; k < taken_keys.size(); ++k) {
        const auto row = static_cast<IndexType>(taken_keys[k] >> 32);
        const auto column = static_cast<IndexType>(taken_keys[k]);
        if (row == V) {
            AddMapTerm(column == V ? Symbols() : Symbols::One(column), taken_values[k]);
        } else {
            AddMapTerm(Symbols::Two(std::min(row, column), std::max(row, column)), taken_values[k]);
        }
    }
}

void PolyBuilder::Buffer::AddVariableProductSlow(IndexType i, IndexType j, double c) {
    if (sparse_variable_count) {
        const IndexType V = *sparse_variable_count;
        if (std::max(i, j) < V) {
            Append(detail::PackedProductKey(allocator.get(), i, j, V), c);
            return;
        }
        LeaveSparseForm();
    }
    Symbols term = detail::ProductSymbols(allocator.get(), i, j);
    if (term.empty()) {
        AddConstant(c);
    } else {
        AddMapTerm(std::move(term), c);
    }
}

// --- construction -------------------------------------------------------------------------------

PolyBuilder::PolyBuilder(std::shared_ptr<VariableAllocator> allocator_, std::uint64_t expected_terms_,
                         std::source_location location_)
    : allocator(std::move(allocator_)), expected_terms(expected_terms_), location(location_) {
    poly.allocator = allocator;
    const std::uint64_t K = CountVariables();
    if (detail::BuilderTakesSparseForm(allocator.get(), expected_terms)) sparse_variable_count = static_cast<IndexType>(K);
    buffered = expected_terms >= detail::BufferedMinTerms || sparse_variable_count.has_value();
    if (!buffered) poly.terms.reserve(expected_terms);
    if (!sparse_variable_count) {
        const char* reason = !allocator                        ? "no variable allocator"
                             : K == 0                          ? "no variable"
                             : K > detail::MaxSparseVariables ? "too many variables"
                                                               : "too few terms for the variable count";
        detail::TracePolyBuilder("declined the sparse form", reason, expected_terms, K, location);
    }
}

PolyBuilder::PolyBuilder(std::shared_ptr<VariableAllocator> allocator_, std::source_location location_)
    : allocator(std::move(allocator_)), check_min_sparse_terms(true), buffered(true), location(location_) {
    poly.allocator = allocator;
    InitSparseForm();
}

PolyBuilder::PolyBuilder(PolyBuilder&&) noexcept = default;
PolyBuilder& PolyBuilder::operator=(PolyBuilder&&) noexcept = default;
PolyBuilder::~PolyBuilder() {
    current_buffer.reset();
    poly = Poly();
    sparse_polys.clear();
    finished_buffers.clear();
}

void PolyBuilder::InitSparseForm() {
    if (!allocator) return;
    const std::uint64_t K = CountVariables();
    const char* reason = K == 0                          ? "no variable"
                         : K > detail::MaxSparseVariables ? "too many variables"
                         : !finished_buffers.empty() || current_buffer ? "a term is already on the hash map"
                                                                        : nullptr;
    // Terms already accumulated must fit a packed key; a term of higher degree or an id the
    // variable count does not cover stays on the hash map.
    if (reason == nullptr && poly.size() != 0 && !detail::FitsSparseForm(poly, static_cast<IndexType>(K)))
        reason = "a term is already on the hash map";
    if (reason != nullptr) {
        check_min_sparse_terms = false;
        detail::TracePolyBuilder("declined the sparse form", reason, poly.size(), K, location);
        return;
    }
    sparse_variable_count = static_cast<IndexType>(K);
    min_sparse_terms = detail::MinSparseTerms(K);
    if (poly.size() != 0) {
        Poly held = std::move(poly);
        poly = Poly();
        poly.allocator = allocator;
        StartBuffer();
        Buffer& buffer = *current_buffer;
        const std::uint64_t old = buffer.keys.size();
        const std::uint64_t count = held.size();
        buffer.keys.resize(old + count);
        buffer.values.resize(old + count);
        detail::CopySparseFormRange(held, buffer.keys.data() + old, buffer.values.data() + old,
                                    static_cast<IndexType>(K), 0, count);
    }
}

// --- appends ------------------------------------------------------------------------------------

void PolyBuilder::AddTerm(Symbols term, double c) {
    if (detail::IsZeroCoefficient(c)) return;
    poly.Expression().Merge(std::move(term), c);
}

void PolyBuilder::AddVariableProduct(IndexType i, IndexType j, double c) {
    if (Buffer* buffer = AppendTarget()) {
        buffer->AddVariableProduct(i, j, c);
        return;
    }
    AddTerm(detail::ProductSymbols(allocator.get(), i, j), c);
}

void PolyBuilder::AddLinearTerm(IndexType v, double c) {
    if (Buffer* buffer = AppendTarget()) {
        buffer->AddLinearTerm(v, c);
    } else {
        AddTerm(Symbols::One(v), c);
    }
}

void PolyBuilder::AddConstant(double c) {
    if (Buffer* buffer = AppendTarget()) {
        buffer->AddConstant(c);
    } else {
        AddTerm(Symbols(), c);
    }
}

void PolyBuilder::AddGeneralTerm(Symbols term, double c) {
    if (Buffer* buffer = AppendTarget()) {
        buffer->AddTerm(std::move(term), c);
    } else {
        AddTerm(std::move(term), c);
    }
}

void PolyBuilder::AddPoly(const Poly& addend) {
    if (addend.allocator) {
        if (!allocator) {
            allocator = addend.allocator;
            if (!poly.allocator) poly.allocator = allocator;
        } else if (allocator != addend.allocator) {
            throw std::invalid_argument(DifferentAllocatorMessage);
        }
    }
    if (!sparse_variable_count && check_min_sparse_terms && allocator) InitSparseForm();
    if (sparse_variable_count) {
        if (!addend.sparse_form && addend.Degree() > 2) {
            MoveToHashMap("an addend of degree three or higher");
        } else if (*sparse_variable_count < CountVariables()) {
            MoveToHashMap("the variable count grew");
        } else {
            const std::uint64_t count = addend.size();
            if (count == 0) return;
            // A form that stands for the term map of a sum (Poly::AddLowDegreeToSparseForm) is
            // added as that map, its terms in its order.
            if (addend.sparse_form && addend.sparse_form->low_degree_sums == 0) {
                sparse_polys.push_back(addend);
                return;
            }
            if (!current_buffer) StartBuffer();
            Buffer& buffer = *current_buffer;
            if (!buffer.InSparseMode()) {
                // The buffer already fell back to its term map: the addend's terms follow it there.
                addend.ForEachTerm([&](const Symbols& key, double c) { buffer.AddMapTerm(Symbols(key), c); });
                return;
            }
            const std::uint64_t old = buffer.keys.size();
            buffer.keys.resize(old + count);
            buffer.values.resize(old + count);
            detail::CopySparseFormRange(addend, buffer.keys.data() + old, buffer.values.data() + old,
                                        *sparse_variable_count, 0, count);
            return;
        }
    }
    poly += addend;
}

void PolyBuilder::AddNotedRange(const std::vector<const Poly*>& noted, std::uint64_t total) {
    const IndexType V = *sparse_variable_count;
    Buffer buffer(allocator, sparse_variable_count, 0);
    buffer.keys.resize(total);
    buffer.values.resize(total);
    std::vector<std::uint64_t> starts(noted.size() + 1, 0);
    for (std::size_t k = 0; k < noted.size(); ++k) starts[k + 1] = starts[k] + noted[k]->size();
    const std::uint64_t chunks = StandardChunkCount(total);
    const std::uint64_t per_chunk = (total + chunks - 1) / chunks;
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t c_begin, std::uint64_t c_end) {
        for (std::uint64_t c = c_begin; c < c_end; ++c) {
            const std::uint64_t first = c * per_chunk;
            const std::uint64_t last = std::min(total, first + per_chunk);
            if (first >= last) continue;
            auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), first) - starts.begin()) - 1;
            for (std::uint64_t position = first; position < last; ++k) {
                const std::uint64_t end = std::min(last, starts[k + 1]);
                detail::CopySparseFormRange(*noted[k], buffer.keys.data() + position, buffer.values.data() + position,
                                            V, position - starts[k], end - starts[k]);
                position = end;
            }
        }
    });
    finished_buffers.push_back(std::move(buffer));
}

// --- buffers of the builder ---------------------------------------------------------------------

void PolyBuilder::StartBuffer() {
    current_buffer = std::make_unique<Buffer>(allocator, sparse_variable_count, expected_terms);
}

void PolyBuilder::FinishBuffer() {
    if (!current_buffer) return;
    Buffer buffer = std::move(*current_buffer);
    current_buffer.reset();
    Reconcile(std::move(buffer));
}

PolyBuilder::Buffer PolyBuilder::MakeBuffer(std::uint64_t expected) const {
    return Buffer(allocator, sparse_variable_count, expected);
}

void PolyBuilder::MergeBuffers(std::vector<Buffer>&& buffers) {
    finished_buffers.reserve(finished_buffers.size() + buffers.size());
    for (Buffer& buffer : buffers) Reconcile(std::move(buffer));
    buffers.clear();
}

namespace {

// Whether the first terms of a stream are mostly distinct keys, as penalties over variables of
// their own give them (one-hot groups, capacity rows), read from a sample of 2^14 terms at the
// front. Such a stream sums to about as many terms as it streams, so its buffers held together
// take no more room than the sums' tables, and the bulk build reads each term once into its row,
// where the classes' tables met nearly every key once, at random, in tables as large as the sum.
bool StreamKeysMostlyDistinct(std::uint64_t total, std::uint64_t slack, const PolyBuilder::PackTerms& produce) {
    constexpr std::uint64_t SampleTerms = std::uint64_t{1} << 14;
    const std::uint64_t last = std::min(total, SampleTerms);
    std::vector<std::uint64_t> keys(last + slack);
    std::vector<double> values(last + slack);
    const std::uint64_t written = produce(0, last, keys.data(), values.data());
    keys.resize(written);
    std::sort(keys.begin(), keys.end());
    const auto distinct = static_cast<std::uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    return 2 * distinct >= written;
}

}  // namespace

void PolyBuilder::AddPackedStream(std::uint64_t total, std::uint64_t slack, const PackTerms& produce) {
    auto merge_all = [&] {
        MergeBuffers(ParallelFor<std::uint64_t>(0, total, StandardChunkCount(total), [&](std::uint64_t first,
                                                                                          std::uint64_t last) {
            Buffer buffer = MakeBuffer(0);
            buffer.keys.resize(last - first + slack);
            buffer.values.resize(last - first + slack);
            const std::uint64_t written = produce(first, last, buffer.keys.data(), buffer.values.data());
            buffer.keys.resize(written);
            buffer.values.resize(written);
            return buffer;
        }));
    };
    // A current buffer would follow the stream in the sum. Up to 2^21 terms (32 MB of buffers) the
    // bulk build of buffers held together is the faster, and so it is for a stream of mostly
    // distinct keys of any length (at 10^7 terms the waves took twice as long).
    if (!sparse_variable_count || current_buffer || total < (std::uint64_t{1} << 21) ||
        StreamKeysMostlyDistinct(total, slack, produce)) {
        merge_all();
        return;
    }
    detail::QuadTermSum sum(*sparse_variable_count);
    std::vector<detail::QuadTermBlock> blocks;
    for (const Buffer& buffer : finished_buffers) blocks.push_back({buffer.keys, buffer.values});
    sum.Add(blocks);
    // Up to two chunks a thread at a time, each packed into arrays made once on this thread (memory
    // that pool workers allocate and this thread frees is not reused as soon). A wave's arrays and
    // the sum's staged copy of them are all the stream holds beside the sums: a wave holds about
    // 2^16 terms (2 MB with the copy, whatever the threads: a sum of penalties is often twenty
    // times smaller than its stream, and waves that grew with the threads held more than the
    // sums) and at most a sixty-fourth of the stream (a stream of a few million terms may sum to
    // 10^5, whose form a wave of 2^16 outweighed), in chunks of 2^12 to 2^14 terms (smaller chunks
    // made the wave's few passes on the pool cost more than its terms).
    const std::uint64_t threads = std::max<std::uint64_t>(1, detail::UsableThreads());
    const std::uint64_t wave_terms = std::min<std::uint64_t>(total / 64, std::uint64_t{1} << 16);
    const std::uint64_t Chunk = std::clamp<std::uint64_t>(std::bit_floor(wave_terms / (2 * threads)),
                                                          std::uint64_t{1} << 12, std::uint64_t{1} << 14);
    const std::uint64_t chunks = std::min<std::uint64_t>(
        {2 * threads, std::max<std::uint64_t>(2, wave_terms / Chunk), (total + Chunk - 1) / Chunk});
    std::vector<MiPodVector<std::uint64_t>> keys(chunks);
    std::vector<MiPodVector<double>> values(chunks);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        keys[c].resize(Chunk + slack);
        values[c].resize(Chunk + slack);
    }
    std::vector<std::uint64_t> written(chunks, 0);
    for (std::uint64_t wave = 0; wave < total; wave += chunks * Chunk) {
        const std::uint64_t count = std::min(chunks, (total - wave + Chunk - 1) / Chunk);
        ParallelFor<std::uint64_t>(0, count, count, [&](std::uint64_t c_begin, std::uint64_t c_end) {
            for (std::uint64_t c = c_begin; c < c_end; ++c) {
                const std::uint64_t first = wave + c * Chunk;
                written[c] = produce(first, std::min(total, first + Chunk), keys[c].data(), values[c].data());
            }
        });
        blocks.clear();
        for (std::uint64_t c = 0; c < count; ++c)
            blocks.push_back({std::span<const std::uint64_t>(keys[c].data(), written[c]),
                              std::span<const double>(values[c].data(), written[c])});
        sum.Add(blocks);
    }
    std::vector<MiPodVector<std::uint64_t>>().swap(keys);
    std::vector<MiPodVector<double>>().swap(values);
    // Build gives up the sparse form for so few terms: the buffers are made again for it.
    if (check_min_sparse_terms && sparse_polys.empty() && sum.Count() < min_sparse_terms) {
        merge_all();
        return;
    }
    finished_buffers.clear();
    // A form added before (the objective) is merged into the sums as they are laid out, rather
    // than beside their own form at Build, which would hold three forms at once.
    const std::shared_ptr<const detail::QuadCsr> earlier =
        sparse_polys.size() == 1 ? sparse_polys.front().sparse_form : nullptr;
    Poly built;
    built.allocator = allocator;
    built.sparse_form = std::make_shared<const detail::QuadCsr>(sum.Build(earlier.get()));
    if (earlier) sparse_polys.clear();
    sparse_polys.push_back(std::move(built));
}

void PolyBuilder::Reconcile(Buffer&& buffer) {
    if (sparse_variable_count && !buffer.InSparseMode()) {
        MoveToHashMap("a buffer holds a term of degree three or higher");
    } else if (!sparse_variable_count && buffer.InSparseMode()) {
        buffer.LeaveSparseForm();
    }
    finished_buffers.push_back(std::move(buffer));
}

void PolyBuilder::MoveToHashMap(std::string_view reason) {
    poly = BuildSparse();
    sparse_variable_count.reset();
    check_min_sparse_terms = false;
    sparse_polys.clear();
    finished_buffers.clear();
    detail::TracePolyBuilder("moved to the hash map", reason, poly.size(), CountVariables(), location);
}

// --- build --------------------------------------------------------------------------------------

Poly PolyBuilder::BuildSparse() {
    const IndexType V = *sparse_variable_count;
    if (finished_buffers.empty() && sparse_polys.size() == 1) {
        Poly only = std::move(sparse_polys.front());
        sparse_polys.clear();
        return only;
    }
    std::vector<const detail::QuadCsr*> forms;
    forms.reserve(sparse_polys.size() + 1);
    for (const Poly& kept : sparse_polys) forms.push_back(kept.sparse_form.get());
    detail::QuadCsr built;
    if (!finished_buffers.empty() || sparse_polys.empty()) {
        std::vector<detail::QuadTermBlock> blocks;
        blocks.reserve(finished_buffers.size());
        for (const Buffer& buffer : finished_buffers) blocks.push_back({buffer.keys, buffer.values});
        built = detail::BuildQuadCsr(blocks, V);
        forms.push_back(&built);
    }
    Poly result;
    result.allocator = allocator;
    if (forms.size() == 1) {
        result.sparse_form = std::make_shared<const detail::QuadCsr>(std::move(built));
    } else {
        result.sparse_form = std::make_shared<const detail::QuadCsr>(detail::MergeQuadCsrMany(forms, V));
    }
    return result;
}

Poly PolyBuilder::Build() {
    FinishBuffer();
    if (sparse_variable_count && check_min_sparse_terms) {
        std::uint64_t total = 0;
        for (const Buffer& buffer : finished_buffers) total += buffer.keys.size();
        if (sparse_polys.empty() && total < min_sparse_terms) {
            detail::TracePolyBuilder("gave up the speculative sparse form", "too few terms for the variable count",
                                     total, *sparse_variable_count, location);
            sparse_variable_count.reset();
            check_min_sparse_terms = false;
            for (Buffer& buffer : finished_buffers) buffer.LeaveSparseForm();
        }
    }
    if (sparse_variable_count) {
        Poly result = BuildSparse();
        finished_buffers.clear();
        return result;
    }
    Poly result = std::move(poly);
    poly = Poly();
    for (Buffer& buffer : finished_buffers) {
        buffer.FlushPipeline();
        if (result.size() == 0) {
            result = std::move(buffer.poly);
        } else {
            result += std::move(buffer.poly);
        }
    }
    finished_buffers.clear();
    // A buffer made before the builder learnt its allocator has none of its own.
    if (!result.allocator) result.allocator = allocator;
    return result;
}

}  // namespace libvek
