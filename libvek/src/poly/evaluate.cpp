// Evaluation of polynomials at variable values, substitution of numbers and polynomials for
// variables, and the single-variable test.
#include "libvek/poly/evaluate.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/poly/substitution_table.hpp"
#include "libvek/poly/term_map.hpp"
#include "libvek/poly/term_map_image.hpp"
#include "libvek/runtime/blocks_in_order.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

constexpr const char* NotSingleVariableMessage = "Not a single variable but a polynomial or constant";

bool IsUnitCoefficient(double c) noexcept { return c + detail::ZeroTolerance >= 1.0 && c <= 1.0000000001; }

VariableRecord RecordOf(const Poly& poly, IndexType id) {
    assert(poly.allocator != nullptr && id < poly.allocator->records.size());
    return poly.allocator->records[id];
}

// Partial evaluation and substitution warn at every use of an out-of-domain value, so each
// warning gets a fresh warned-id set.
void WarnEveryOccurrence(const Poly& poly, IndexType id, double x) {
    boost::unordered_flat_set<IndexType> fresh;
    detail::WarnSubstitutionOutOfBounds(fresh, poly.allocator, id, x);
}

bool HasValue(std::span<const double> values, IndexType id) noexcept {
    return id < values.size() && !std::isnan(values[id]);
}

}  // namespace

// Reads the term in place (mappings test every key of dictionaries with 10^5 entries).
std::optional<IndexType> VariableId(const Poly& poly) {
    if (poly.size() != 1) return std::nullopt;
    auto of = [](const Term& term) -> std::optional<IndexType> {
        if (term.first.size() == 1 && IsUnitCoefficient(term.second)) return term.first.front();
        return std::nullopt;
    };
    if (!poly.sparse_form) return of(poly.terms[0]);
    return of(poly.FirstTerm());
}

bool IsVariable(const Poly& poly) { return VariableId(poly).has_value(); }

VariableRecord AsVariable(const Poly& poly) {
    const auto id = VariableId(poly);
    if (!id || poly.allocator == nullptr) throw std::runtime_error(NotSingleVariableMessage);
    return poly.allocator->records.at(*id);
}

Poly MakeTermPoly(std::shared_ptr<VariableAllocator> allocator, std::pair<Symbols, double> term) {
    Poly p;
    p.allocator = std::move(allocator);
    if (!detail::IsZeroCoefficient(term.second)) p.terms.Merge(std::move(term.first), term.second);
    return p;
}

namespace detail {

// The inputs of one EvaluatePoly call and the ids it has warned about.
struct EvaluationCall {
    const Poly& poly;
    std::span<const double> values;
    std::optional<double> default_value;
    boost::unordered_flat_set<IndexType> warned;
};

double ResolveVariableValue(EvaluationCall& call, IndexType id) {
    const VariableRecord& record = RecordOf(call.poly, id);
    double x;
    if (HasValue(call.values, id)) {
        x = call.values[id];
    } else if (call.default_value) {
        x = *call.default_value;
    } else {
        x = DefaultVariableValue(record);
    }
    if (!IsValueInDomain(record, x)) WarnSubstitutionOutOfBounds(call.warned, call.poly.allocator, id, x);
    return x;
}

bool FormValuesFinite(const QuadCsr& form) {
    using State = FiniteValuesRecord::State;
    if (const State known = form.finite_values.Get(); known != State::Undecided) return known == State::Finite;
    const double* const coefficients = form.values.data();
    const std::size_t count = form.values.size();
    const std::vector<bool> chunks =
        ParallelFor(std::size_t{0}, count, StandardChunkCount(count / 16), [coefficients](std::size_t first, std::size_t last) {
            // A value is not finite when its exponent bits are all set: an OR over the chunk, with
            // no branch, which the compiler vectorises.
            constexpr std::uint64_t Exponent = std::uint64_t{0x7ff} << 52;
            std::uint64_t not_finite = 0;
            for (std::size_t k = first; k < last; ++k)
                not_finite |= (std::bit_cast<std::uint64_t>(coefficients[k]) & Exponent) == Exponent ? 1 : 0;
            return not_finite == 0;
        });
    const bool finite = std::all_of(chunks.begin(), chunks.end(), [](bool chunk) { return chunk; });
    form.finite_values.Set(finite ? State::Finite : State::NotFinite);
    return finite;
}

namespace {

// The products of a large polynomial's terms that are not zero, by block from the block's start,
// how many each block holds, and whether each block of this call is written; kept by each thread
// between calls so that a call faults in no pages. The products are not zeroed: only the blocks
// the pool's tasks make are written, and only as far as their products that are not zero, so
// the pages of the rest are never touched.
struct ProductBlocks {
    std::unique_ptr<double[]> products;
    std::size_t capacity = 0;
    std::unique_ptr<std::uint32_t[]> counts;
    std::unique_ptr<std::atomic<std::uint64_t>[]> written;
    std::size_t blocks = 0;
    std::uint64_t call = 0;
};

// Takes the products of a block of terms in order and keeps those that are not zero, compacted,
// at `out`. The products go through a small buffer first and are compacted from there: a store
// whose place depends on the product just made (whether it is zero) held every term's loads
// behind it, about three times the cost of making the product alone.
class NonZeroProducts {
public:
    explicit NonZeroProducts(double* out) noexcept : out_(out) {}

    void operator()(double product) noexcept {
        staged_[staged_count_++] = product;
        if (staged_count_ == Staged) Flush();
    }
    // The count of products kept, once every product is taken.
    std::uint32_t Finish() noexcept {
        Flush();
        return static_cast<std::uint32_t>(count_);
    }

private:
    static constexpr std::size_t Staged = 64;

    void Flush() noexcept {
        for (std::size_t k = 0; k < staged_count_; ++k) {
            out_[count_] = staged_[k];
            count_ += staged_[k] != 0.0 ? 1 : 0;
        }
        staged_count_ = 0;
    }

    // The counts are of a type that no term's id or coefficient can alias, so that they stay in
    // registers through a loop that reads ids.
    double staged_[Staged];
    std::size_t staged_count_ = 0;
    std::size_t count_ = 0;
    double* out_;
};

// The running sum from 0.0 of the products of `n` terms in storage order, on `threads` threads
// (at least 2), where each_product(first, last, out) calls out(product) for the terms [first,
// last) in order. The calling thread sums the blocks from the front as the one-thread loop does,
// each product added as it is made, while the pool's tasks make the products of blocks from the
// back; once the ends meet, the calling thread adds those in storage order as their blocks are
// written. One thread's loop is bound by its chain of additions (a few cycles a term), and making
// a block's products for another thread costs more than that, so the tasks earn their keep by
// leaving out the products of zero (either sign): the sum starts at 0.0 and so is never -0.0,
// and adding a zero to any other sum gives that sum bit for bit, so the sum is that of every term
// while the calling thread adds only the products that are not zero (most of them are zero at
// the 0 and 1 of Binary variables). A made block is kept compacted with its count.
template <class EachProduct>
double SumProductsOnPool(std::uint64_t threads, std::uint64_t n, EachProduct&& each_product) {
    constexpr std::uint64_t Block = std::uint64_t{1} << 13;
    const std::uint64_t blocks = (n + Block - 1) / Block;
    thread_local ProductBlocks kept;
    if (kept.capacity < n) {
        kept.products.reset();
        kept.products = std::make_unique_for_overwrite<double[]>(n);
        kept.capacity = n;
    }
    if (kept.blocks < blocks) {
        kept.written = std::make_unique<std::atomic<std::uint64_t>[]>(blocks);
        kept.counts = std::make_unique<std::uint32_t[]>(blocks);
        kept.blocks = blocks;
        kept.call = 0;
    }
    const std::uint64_t call = ++kept.call;
    double* const products = kept.products.get();
    std::atomic<std::uint64_t>* const written = kept.written.get();
    std::uint32_t* const counts = kept.counts.get();
    auto block_end = [n](std::uint64_t b) { return std::min(n, (b + 1) * Block); };
    double sum = 0.0;
    auto own_block = [&](std::uint64_t b) {
        // A local of the block, which stays in a register through the inlined loop.
        double block_sum = sum;
        each_product(b * Block, block_end(b), [&block_sum](double product) { block_sum += product; });
        sum = block_sum;
    };
    auto make_block = [&](std::uint64_t b) {
        NonZeroProducts kept_products(products + b * Block);
        each_product(b * Block, block_end(b), kept_products);
        counts[b] = kept_products.Finish();
        written[b].store(call, std::memory_order_release);
    };
    auto made = [&](std::uint64_t b) { return written[b].load(std::memory_order_acquire) == call; };
    auto add_block = [&](std::uint64_t b) {
        const double* const block = products + b * Block;
        const std::uint32_t count = counts[b];
        for (std::uint32_t k = 0; k < count; ++k) sum += block[k];
    };
    OwnBlocksFromFrontMakeFromBack(threads, blocks, own_block, make_block, made, add_block);
    return sum;
}

// A form's sum with value_of(id) for each variable: rows at value 0 passed over where the values
// and the form's coefficients are finite; a form of LargeMapTerms entries or more on the pool, as
// a large term map is summed.
template <class ValueOf>
double SumFormTermsAt(const QuadCsr& form, ValueOf& value_of, bool values_finite) {
    const bool skip = values_finite && FormValuesFinite(form);
    const std::uint64_t n = form.values.size();
    if (const std::uint64_t threads = n >= LargeMapTerms ? UsableThreads() : 1; threads >= 2) {
        return SumProductsOnPool(threads, n, [&](std::uint64_t first, std::uint64_t last, auto&& out) {
            if (skip) {
                ForEachFormProduct<true>(form, first, last, value_of, out);
            } else {
                ForEachFormProduct<false>(form, first, last, value_of, out);
            }
        });
    }
    if (skip) return SumFormTerms<true>(form, value_of);
    return SumFormTerms<false>(form, value_of);
}

}  // namespace

double SumResolvedFormTerms(const Poly& poly, const double* value, bool values_finite) {
    auto value_of = [value](IndexType id) { return value[id]; };
    return SumFormTermsAt(*poly.sparse_form, value_of, values_finite);
}

namespace {

// SumResolvedMapTerms with value_of(id) for each variable, from the map's entries.
template <class ValueOf>
double SumEntriesInRuns(const Poly& poly, ValueOf& value_of) {
    const std::span<const Term> terms = poly.terms.Entries();
    const Term* term = terms.data();
    const Term* const end = term + terms.size();
    double sum = 0.0;
    for (; end - term >= 4; term += 4) {
        sum += TermValue<2>(term[0], value_of);
        sum += TermValue<2>(term[1], value_of);
        sum += TermValue<2>(term[2], value_of);
        sum += TermValue<2>(term[3], value_of);
    }
    for (; term != end; ++term) sum += TermValue<2>(*term, value_of);
    return sum;
}

// The same sum from the map's image: the same products in the same order.
template <class ValueOf>
double SumImageTerms(const TermMapImage& image, ValueOf& value_of) {
    double sum = 0.0;
    ForEachImageProduct(image, 0, image.size(), value_of, [&sum](double product) { sum += product; });
    return sum;
}

// SumResolvedMapTerms with value_of(id) for each variable: a map of ImageTerms terms or more
// from its image once it has one.
template <class ValueOf>
double SumMapTermsInRuns(const Poly& poly, ValueOf& value_of) {
    if (poly.terms.size() >= ImageTerms) {
        if (const std::shared_ptr<const TermMapImage> image = TermMapImageFor(poly.terms))
            return SumImageTerms(*image, value_of);
    }
    return SumEntriesInRuns(poly, value_of);
}

// SumLargeMapTerms with value_of(id) for each variable.
template <class ValueOf>
double SumLargeMapTermsOnPool(const Poly& poly, ValueOf& value_of) {
    const std::uint64_t threads = UsableThreads();
    if (threads < 2) return SumMapTermsInRuns(poly, value_of);
    // Read from the map's image where it has one: 16 bytes a pair term instead of an entry's 32.
    const std::shared_ptr<const TermMapImage> image = TermMapImageFor(poly.terms);
    const std::span<const Term> terms = poly.terms.Entries();
    return SumProductsOnPool(threads, terms.size(), [&](std::uint64_t first, std::uint64_t last, auto&& out) {
        if (image) {
            ForEachImageProduct(*image, first, last, value_of, out);
        } else {
            for (std::uint64_t t = first; t < last; ++t) out(TermValue<2>(terms[t], value_of));
        }
    });
}

}  // namespace

double SumResolvedMapTerms(const Poly& poly, const double* value) {
    auto value_of = [value](IndexType id) { return value[id]; };
    return SumMapTermsInRuns(poly, value_of);
}

double SumLargeMapTerms(const Poly& poly, const double* value) {
    auto value_of = [value](IndexType id) { return value[id]; };
    return SumLargeMapTermsOnPool(poly, value_of);
}

std::shared_ptr<const PackedValues> PackValues(const double* value, std::size_t count) {
    // A chunk tells which of the exact values 0 and -1 it met, and whether it met any value other
    // than those and 1 (-0.0 among them, whose products carry its sign).
    enum Met : unsigned { Zero = 1, MinusOne = 2, Other = 4 };
    auto packed = std::make_shared<PackedValues>();
    packed->index.resize(count);
    std::uint8_t* const out = packed->index.data();
    const std::vector<unsigned> chunks =
        ParallelFor(std::size_t{0}, count, StandardChunkCount(count / 4), [&](std::size_t first, std::size_t last) {
            constexpr std::uint64_t One = std::bit_cast<std::uint64_t>(1.0);
            constexpr std::uint64_t MinusOneBits = std::bit_cast<std::uint64_t>(-1.0);
            unsigned met = 0;
            for (std::size_t id = first; id < last; ++id) {
                const std::uint64_t bits = std::bit_cast<std::uint64_t>(value[id]);
                met |= bits == 0 ? Zero : bits == MinusOneBits ? MinusOne : bits == One ? 0u : Other;
                out[id] = bits == One ? 1 : 0;
            }
            return met;
        });
    unsigned met = 0;
    for (const unsigned chunk : chunks) met |= chunk;
    if ((met & Other) != 0 || met == (Zero | MinusOne)) return nullptr;
    packed->of[0] = (met & MinusOne) != 0 ? -1.0 : 0.0;
    return packed;
}

bool MeetsIdsInOrder(const Poly& poly) {
    constexpr std::uint64_t Samples = NeighbourIdTally::Samples;
    NeighbourIdTally tally;
    if (poly.sparse_form) {
        const auto& columns = poly.sparse_form->column_variables;
        if (columns.size() < 2) return true;
        for (std::uint64_t s = 0; s < Samples; ++s) {
            const std::size_t k = static_cast<std::size_t>(s * (columns.size() - 1) / Samples);
            tally.Add(columns[k], columns[k + 1]);
        }
    } else {
        const std::span<const Term> terms = poly.terms.Entries();
        if (terms.size() < 2) return true;
        for (std::uint64_t s = 0; s < Samples; ++s) {
            const std::size_t t = static_cast<std::size_t>(s * (terms.size() - 1) / Samples);
            const Symbols& a = terms[t].first;
            const Symbols& b = terms[t + 1].first;
            if (a.size() == 0 || b.size() == 0) continue;
            tally.Add(a.data()[0], b.data()[0]);
        }
    }
    return tally.InOrder();
}

double EvaluatePacked(const Poly& poly, const PackedValues& packed) {
    auto value_of = packed.Reader();
    if (const Term* only = poly.terms.InPlaceEntry()) return 0.0 + TermValue(*only, value_of);
    // Packed values are finite.
    if (poly.sparse_form) return SumFormTermsAt(*poly.sparse_form, value_of, true);
    const std::size_t size = poly.terms.size();
    if (size >= LargeMapTerms) return SumLargeMapTermsOnPool(poly, value_of);
    if (size >= ResolvedRunTerms) return SumMapTermsInRuns(poly, value_of);
    return SumMapTerms(poly, value_of);
}

double EvaluateResolved(const Poly& poly, std::span<const double> value, bool values_finite) {
    return EvaluateResolved(poly, value.data(), values_finite);
}

bool ResolveValues(const VariableAllocator& allocator, std::span<const double> values,
                   std::optional<double> default_value, std::vector<double>& value) {
    const auto& records = allocator.records;
    const std::size_t count = records.size();
    value.resize(count);
    const auto resolve = [&](std::size_t first, std::size_t last) {
        bool finite = true;
        for (std::size_t id = first; id < last; ++id) {
            const VariableRecord& record = records[id];
            double x;
            if (id < values.size() && !std::isnan(values[id])) {
                x = values[id];
            } else if (default_value) {
                x = *default_value;
            } else {
                x = DefaultVariableValue(record);
            }
            const bool in_domain = IsValueInDomain(record, x);
            value[id] = in_domain ? x : std::numeric_limits<double>::quiet_NaN();
            finite = finite && in_domain && std::isfinite(x);
        }
        return finite;
    };
    const std::vector<bool> chunks = ParallelFor(std::size_t{0}, count, StandardChunkCount(count / 4), resolve);
    return std::all_of(chunks.begin(), chunks.end(), [](bool chunk) { return chunk; });
}

namespace {

thread_local std::vector<double> spare_resolved_values;

}  // namespace

ResolvedValues::ResolvedValues() noexcept : value_(std::move(spare_resolved_values)) {}

ResolvedValues::~ResolvedValues() {
    // Kept up to 16 M values (128 MB), so that a thread does not hold more memory for long.
    if (value_.capacity() > spare_resolved_values.capacity() && value_.capacity() <= (std::size_t{1} << 24))
        spare_resolved_values = std::move(value_);
}

}  // namespace detail

double EvaluatePoly(const Poly& poly, std::span<const double> values, std::optional<double> default_value) {
    // Every value read once into a dense array, then the kernel on the pool; a NaN means that the
    // polynomial met a value outside its domain (or a true NaN), which the warning path below
    // computes again, with its warnings and the same order of summation.
    if (poly.allocator && detail::PrefersResolvedValues(poly.size(), poly.allocator->records.size())) {
        detail::ResolvedValues resolved;
        const bool finite = detail::ResolveValues(*poly.allocator, values, default_value, resolved.Vector());
        const double sum = detail::EvaluateResolved(poly, resolved.Vector(), finite);
        if (!std::isnan(sum)) return sum;
    }
    detail::EvaluationCall call{poly, values, default_value, {}};
    return detail::EvaluateWith(poly, [&](IndexType id) { return detail::ResolveVariableValue(call, id); });
}

Poly EvaluatePolyPartially(const Poly& poly, std::span<const double> values) {
    if (values.empty()) return poly;
    Poly result;
    result.allocator = poly.allocator;
    Symbols remaining;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        bool zero = detail::IsZeroCoefficient(c);
        remaining.clear();
        for (const IndexType id : ids) {
            if (!HasValue(values, id)) {
                remaining.push_back(id);
                continue;
            }
            const double x = values[id];
            if (!detail::IsValueInDomain(RecordOf(poly, id), x)) WarnEveryOccurrence(poly, id, x);
            // Once the term is zero it stays zero, whatever later values are (NaN included).
            if (detail::IsZeroCoefficient(x)) {
                zero = true;
            } else if (!zero) {
                c *= x;
                zero = detail::IsZeroCoefficient(c);
            }
        }
        if (!zero) result.terms.Merge(Symbols(std::span<const IndexType>(remaining.begin(), remaining.size())), c);
    });
    return result;
}

Poly SubstituteValues(const Poly& poly, const ValueTable& values) {
    if (values.empty()) return poly;
    return detail::SubstituteWithTable(poly, detail::SubstitutionTable(values, poly.allocator, poly.size()),
                                       poly.allocator);
}

Poly Substitute(const Poly& poly, const PolyTable& polys, std::shared_ptr<VariableAllocator> allocator) {
    if (polys.empty()) return poly;
    if (!allocator) allocator = poly.allocator;
    return detail::SubstituteWithTable(poly, detail::SubstitutionTable(polys, allocator, poly.size()), allocator);
}

}  // namespace libvek
