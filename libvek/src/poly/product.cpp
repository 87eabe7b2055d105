// Products of polynomials: MultiplySymbols, MultiplyPolys, Square and Pow. Each chunk of a large
// product fills a builder buffer of its own on the worker pool; the owner merges them in order. A
// large product or square that comes out as a term map is merged on the pool by the walk's rule
// instead, so that it is the same whatever the chunking.
#include "libvek/poly/product.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "libvek/poly/expanded_term_merge.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek::detail {

ContiguousTerms::ContiguousTerms(const Poly& p) {
    if (p.sparse_form) {
        decoded_.reserve(p.size());
        p.ForEachTerm([&](const Symbols& key, double c) { decoded_.emplace_back(key, c); });
        terms_ = decoded_;
    } else {
        terms_ = std::span<const Term>(p.terms.Entries().data(), p.terms.size());
    }
}

namespace {

// The ids of the product of the terms x and y (x * x by the variable's type), ascending, written
// to `out` (room for x.size() + y.size()): their count.
std::uint32_t MultiplyIds(const Symbols& x, const Symbols& y, const VariableAllocator* allocator, IndexType* out) {
    std::uint32_t written = 0;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    while (i < x.size() || j < y.size()) {
        IndexType m;
        if (j >= y.size() || (i < x.size() && x[i] <= y[j])) {
            m = x[i];
        } else {
            m = y[j];
        }
        std::uint32_t occurrences = 0;
        while (i < x.size() && x[i] == m) ++i, ++occurrences;
        while (j < y.size() && y[j] == m) ++j, ++occurrences;
        const std::uint32_t copies = occurrences >= 2 ? PowerCopies(VariableTypeOf(allocator, m), occurrences) : 1;
        for (std::uint32_t k = 0; k < copies; ++k) out[written++] = m;
    }
    return written;
}

// MultiplyIds, with the product of two pairs of four different ids (most products of the square
// of a quadratic) merged as a sorting network merges two sorted pairs, and a variable times a key
// of different ids without it (a product with a linear sum) inserted in its place.
std::uint32_t MultiplyShortIds(const Symbols& x, const Symbols& y, const VariableAllocator* allocator, IndexType* out) {
    if (x.size() == 1 || y.size() == 1) {
        const Symbols& key = y.size() == 1 ? x : y;
        const IndexType v = y.size() == 1 ? y[0] : x[0];
        const std::uint32_t n = key.size();
        bool distinct = true;
        std::uint32_t below = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            distinct = distinct && key[k] != v && (k == 0 || key[k - 1] != key[k]);
            below += key[k] < v ? 1u : 0u;
        }
        if (distinct) {
            for (std::uint32_t k = 0; k < below; ++k) out[k] = key[k];
            out[below] = v;
            for (std::uint32_t k = below; k < n; ++k) out[k + 1] = key[k];
            return n + 1;
        }
    }
    if (x.size() == 2 && y.size() == 2) {
        const IndexType a0 = x[0], a1 = x[1], b0 = y[0], b1 = y[1];
        if (a0 != a1 && b0 != b1 && a0 != b0 && a0 != b1 && a1 != b0 && a1 != b1) {
            const IndexType low = std::max(a0, b0);
            const IndexType high = std::min(a1, b1);
            out[0] = std::min(a0, b0);
            out[1] = std::min(low, high);
            out[2] = std::max(low, high);
            out[3] = std::max(a1, b1);
            return 4;
        }
    }
    return MultiplyIds(x, y, allocator, out);
}

// Rows [first, last) of a product: a(i) b(j) for every j, with c(i) * c(j): product(x, y, value)
// for each, in the order one task adds them.
template <class Product>
void MultiplyRows(std::span<const Term> a, std::span<const Term> b, std::uint64_t first, std::uint64_t last,
                  Product&& product) {
    for (std::uint64_t i = first; i < last; ++i)
        for (const Term& y : b) product(a[i].first, y.first, a[i].second * y.second);
}

// Rows [first, last) of a square: t(i) t(i) with c(i)^2, then t(i) t(j) for j > i with
// (c(i) * 2) * c(j): product(x, y, value) for each, in the order one task adds them.
template <class Product>
void SquareRows(std::span<const Term> t, std::uint64_t first, std::uint64_t last, Product&& product) {
    for (std::uint64_t i = first; i < last; ++i) {
        const Term& x = t[i];
        product(x.first, x.first, x.second * x.second);
        const double twice = x.second * 2;
        for (std::uint64_t j = i + 1; j < t.size(); ++j) product(x.first, t[j].first, twice * t[j].second);
    }
}

// The product callback of MultiplyRows and SquareRows that adds each product term to a sink.
template <class Sink>
auto AddingTo(Sink& sink, const Poly& types) {
    return [&sink, &types](const Symbols& x, const Symbols& y, double value) { AddProductTerm(sink, x, y, value, types); };
}

// The term map of the products that walk(c, product) makes for each chunk c, calling
// product(x, y, value) for the terms x and y in the order one task's walk merges them, chunk c's
// products numbered from chunk_generation[c]: merged on the pool by the term map's rule (poly/
// expanded_term_merge.hpp), it is that walk's term map bit for bit whatever the chunks. Keys hold
// at most W ids. Nothing when every key keeps at most two ids and the builder would take the
// sparse form, which sums in input order whatever the chunks.
template <std::uint32_t W, class Walk>
std::optional<Poly> MergeProducts(const Poly& types, const std::vector<std::uint64_t>& chunk_generation, Walk&& walk) {
    using expanded_terms::Padding;
    using expanded_terms::Record;
    const std::uint64_t chunks = chunk_generation.size() - 1;
    const VariableAllocator* allocator = types.allocator.get();
    std::vector<std::uint32_t> widest(chunks, 0);
    return expanded_terms::Merge<W>(
        types.allocator, chunks, chunk_generation,
        [&](std::uint64_t c, auto&& emit) {
            auto generation = static_cast<std::uint32_t>(chunk_generation[c]);
            std::uint32_t widest_key = 0;
            walk(c, [&](const Symbols& x, const Symbols& y, double value) {
                IndexType key[W];
                const std::uint32_t size = MultiplyShortIds(x, y, allocator, key);
                widest_key = std::max(widest_key, size);
                const std::uint32_t g = generation++;
                emit(HashIds(key, size), [&](Record<W>& record) {
                    for (std::uint32_t k = 0; k < W; ++k) record.ids[k] = k < size ? key[k] : Padding;
                    record.generation = g;
                    record.value = value;
                });
            });
            widest[c] = widest_key;
        },
        [&] {
            const bool short_keys = std::all_of(widest.begin(), widest.end(), [](std::uint32_t w) { return w <= 2; });
            return !short_keys || !BuilderTakesSparseForm(allocator, chunk_generation[chunks]);
        });
}

// Products of fewer terms than this that come out as a term map are made by one task: below it,
// the merge on the pool costs more than the share of the walk it takes off one thread.
inline constexpr std::uint64_t MergeOnPoolMinProducts = std::uint64_t{1} << 15;

// Whether `products` products of keys of at most `degree` ids go into a term map rather than the
// sparse form, which sums in input order whatever the chunks.
bool ProductsTakeTermMap(const Poly& types, std::int32_t degree, std::uint64_t products) {
    return degree > 2 || !BuilderTakesSparseForm(types.allocator.get(), products);
}

// Whether the merge on the pool has room for `products` products of keys of at most `degree` ids.
bool MergeTakesProducts(std::int32_t degree, std::uint64_t products) {
    return products < expanded_terms::MaxGenerations && degree <= static_cast<std::int32_t>(expanded_terms::MaxWidth);
}

// The chunks for `products` products that the builder would cut into `tasks`: one where the
// result is a term map that one task makes faster than the merge on the pool, or that the merge
// has no room for (chunks' maps added together would follow the chunking in order and sums).
std::uint64_t ProductChunks(const Poly& types, std::int32_t degree, std::uint64_t products, std::uint64_t tasks) {
    if (tasks <= 1 || !ProductsTakeTermMap(types, degree, products)) return tasks;
    return products < MergeOnPoolMinProducts || !MergeTakesProducts(degree, products) ? 1 : tasks;
}

// MergeProducts for keys of at most `degree` ids, with room for them. Nothing where a chunk's
// buffer would give what one task gives anyway (a sparse form of keys of at most two ids), or
// where the keys or the products are too many for the records.
template <class Walk>
std::optional<Poly> MergeProductsOfDegree(const Poly& types, std::int32_t degree,
                                          const std::vector<std::uint64_t>& chunk_generation, Walk&& walk) {
    const std::uint64_t products = chunk_generation.back();
    if (!ProductsTakeTermMap(types, degree, products)) return std::nullopt;
    if (!MergeTakesProducts(degree, products)) return std::nullopt;
    if (degree <= 4) return MergeProducts<4>(types, chunk_generation, walk);
    return MergeProducts<expanded_terms::MaxWidth>(types, chunk_generation, walk);
}

std::uint64_t DegreeCap(std::uint64_t limit) noexcept { return limit < 12 ? std::min<std::uint64_t>(limit, 2) : limit / 4; }

// The square of terms of degree at most 1 (distinct keys, as in any polynomial) into a term map,
// with the insertions, sums and erasures of SquareRows on a builder's map in the same order, so
// the map comes out identical. The product of two different variables is a key that nothing else
// makes: it is appended without a key comparison, a row's run of them in one loop over flat
// arrays of the ids and coefficients. Every other product (x_i x_i by type, a constant times x_i,
// the constant squared) merges as usual.
void SquareLinearRows(TermMap& map, std::span<const Term> t, const Poly& types) {
    const VariableAllocator* allocator = types.allocator.get();
    const std::size_t n = t.size();
    boost::container::small_vector<IndexType, 16> ids(n, 0);
    boost::container::small_vector<double, 16> coefficients(n);
    std::size_t constant = n;  // the position of the term without variables, n when there is none
    for (std::size_t k = 0; k < n; ++k) {
        coefficients[k] = t[k].second;
        if (t[k].first.empty()) {
            constant = k;
        } else {
            ids[k] = t[k].first[0];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double twice = coefficients[i] * 2;
        if (i == constant) {
            map.Merge(Symbols(), coefficients[i] * coefficients[i]);
            for (std::size_t j = i + 1; j < n; ++j) map.Merge(Symbols::One(ids[j]), twice * coefficients[j]);
            continue;
        }
        const IndexType u = ids[i];
        map.Merge(ProductSymbols(allocator, u, u), coefficients[i] * coefficients[i]);
        // The pair products of u with the variables at [first, last).
        auto append_pairs = [&](std::size_t first, std::size_t last) {
            const bool room = map.HasRoomFor(last - first);
            for (std::size_t j = first; j < last; ++j) {
                const double c = twice * coefficients[j];
                if (IsZeroCoefficient(c)) continue;
                const IndexType v = ids[j];
                const IndexType low = std::min(u, v);
                const IndexType high = std::max(u, v);
                if (room) {
                    map.EmplaceUniqueInRoom(Symbols::Two(low, high), c, HashPair(low, high));
                } else {
                    map.EmplaceUnique(Symbols::Two(low, high), c, HashPair(low, high));
                }
            }
        };
        if (constant > i && constant < n) {
            append_pairs(i + 1, constant);
            map.Merge(Symbols::One(u), twice * coefficients[constant]);
            append_pairs(constant + 1, n);
        } else {
            append_pairs(i + 1, n);
        }
    }
}

}  // namespace

Symbols MultiplySymbols(const Symbols& x, const Symbols& y, const Poly& types) {
    const VariableAllocator* allocator = types.allocator.get();
    if (x.size() == 1 && y.size() == 1) return ProductSymbols(allocator, x[0], y[0]);
    Symbols result;
    result.Reserve(std::max<std::uint64_t>(4, std::uint64_t{x.size()} + y.size()));
    // The short forms first: the merge of two keys branches on every id, which products of
    // random keys mispredict about once an id.
    result.ResizeWithinCapacity(MultiplyShortIds(x, y, allocator, result.data()));
    return result;
}

std::uint64_t ProductTaskCount(std::uint64_t expected, std::int32_t degree_sum, std::uint64_t left_terms) {
    if (IsPoolWorker()) return 1;
    const std::uint64_t limit = ThreadLimit().load(std::memory_order_relaxed);
    const std::uint64_t usable = std::min(limit, GlobalThreadPool().thread_count());
    std::uint64_t tasks = 1;
    if (usable >= 2 && expected >= 4097) tasks = std::min<std::uint64_t>({usable, expected >> 12, 16});
    if (degree_sum >= 3) tasks = std::min(tasks, DegreeCap(limit));
    return std::min(tasks, left_terms);
}

std::uint64_t SquareTaskCount(std::uint64_t n, std::int32_t degree) {
    if (IsPoolWorker()) return 1;
    const std::uint64_t limit = ThreadLimit().load(std::memory_order_relaxed);
    const std::uint64_t usable = std::min(limit, GlobalThreadPool().thread_count());
    const std::uint64_t pairs2 = n * (n + 1);  // twice the pair count
    std::uint64_t tasks = 1;
    if (usable >= 2 && pairs2 >= 8194) tasks = std::min<std::uint64_t>({usable, pairs2 >> 13, 16});
    if (degree >= 2) tasks = std::min(tasks, DegreeCap(limit));
    return std::min(tasks, n);
}

namespace {

// The square of the linear terms `t` (distinct keys, as in a polynomial) over the allocator of
// `types`, as Square makes it of a polynomial of those terms where that takes the term map a
// builder would keep: straight into that map (`result`, a zero polynomial), without the builder's
// set-up. False otherwise, and in a traced run, where the builder reports its choice.
bool SquareOfShortLinear(std::span<const Term> t, const Poly& types, Poly& result) {
    const std::uint64_t n = t.size();
    const std::uint64_t pairs = n * (n + 1) / 2;
    // The chunks of a linear square depend on its size and allocator only.
    const std::uint64_t tasks = ProductChunks(types, 2, pairs, SquareTaskCount(n, 1));
    if (tasks > 1 || !BuilderUsesTermMap(types.allocator.get(), pairs) || PolyTraceEnabled()) return false;
    result.allocator = types.allocator;
    result.terms.reserve(pairs);
    SquareLinearRows(result.terms, t, types);
    return true;
}

// The most terms of a polynomial whose shifted square SquareOfShifted makes from a copy of its
// terms on the stack.
inline constexpr std::uint64_t ShiftedSquareStackTerms = 16;

}  // namespace

Poly SquareOfShifted(const Poly& g, double shift) {
    // The one result every path returns, made in the caller's place: a penalty's square is one
    // of thousands.
    Poly square;
    if (!g.sparse_form && g.size() < ShiftedSquareStackTerms && g.Degree() <= 1) {
        boost::container::small_vector<Term, ShiftedSquareStackTerms> t(g.terms.begin(), g.terms.end());
        // The merge of the shift into the sum's term map: a constant term takes it (and is erased,
        // the last term moving into its place, where the sum counts as zero), else it comes last.
        if (!IsZeroCoefficient(shift)) {
            const auto constant = std::find_if(t.begin(), t.end(), [](const Term& term) { return term.first.empty(); });
            if (constant == t.end()) {
                t.emplace_back(Symbols(), shift);
            } else if (const double sum = constant->second + shift; !IsZeroCoefficient(sum)) {
                constant->second = sum;
            } else {
                if (constant != t.end() - 1) *constant = std::move(t.back());
                t.pop_back();
            }
        }
        if (SquareOfShortLinear(t, g, square)) return square;
    }
    Poly h = g;
    h += shift;
    square = libvek::Square(h);
    return square;
}

Poly MultiplyPolys(const Poly& a, const Poly& b) {
    const std::uint64_t expected = std::uint64_t{a.size()} * b.size();
    PolyBuilder builder(a.allocator, expected, std::source_location::current());
    const std::int32_t degree = a.Degree() + b.Degree();
    const std::uint64_t tasks = ProductChunks(a, degree, expected, ProductTaskCount(expected, degree, a.size()));
    const ContiguousTerms left(a);
    const ContiguousTerms right(b);
    const auto a_terms = left.Terms();
    const auto b_terms = right.Terms();
    if (tasks > 1) {
        // A term map would come out of the chunks' maps in an order and with sums of their own.
        std::vector<std::uint64_t> rows(tasks + 1);
        std::vector<std::uint64_t> chunk_generation(tasks + 1);
        for (std::uint64_t c = 0; c <= tasks; ++c) {
            rows[c] = a_terms.size() * c / tasks;
            chunk_generation[c] = b_terms.size() * rows[c];
        }
        std::optional<Poly> merged = MergeProductsOfDegree(
            a, degree, chunk_generation,
            [&](std::uint64_t c, auto&& product) { MultiplyRows(a_terms, b_terms, rows[c], rows[c + 1], product); });
        if (merged) return std::move(*merged);
    }
    builder.AddChunked(
        a_terms.size(), tasks, [&](std::uint64_t i, std::uint64_t j) { return b_terms.size() * (j - i); },
        [&](auto& sink, std::uint64_t i, std::uint64_t j) { MultiplyRows(a_terms, b_terms, i, j, AddingTo(sink, a)); });
    return builder.Build();
}

}  // namespace libvek::detail

namespace libvek {

Poly Square(const Poly& p) {
    const std::uint64_t n = p.size();
    const std::uint64_t pairs = n * (n + 1) / 2;
    const std::int32_t degree = p.Degree();
    const std::uint64_t tasks = detail::ProductChunks(p, 2 * degree, pairs, detail::SquareTaskCount(n, degree));
    const detail::ContiguousTerms contiguous(p);
    const auto t = contiguous.Terms();
    // The square of a short linear polynomial (a constraint's left side, thousands of them in a
    // model) goes into the term map that a builder would keep, without the builder's set-up.
    if (degree <= 1) {
        Poly square;
        if (detail::SquareOfShortLinear(t, p, square)) return square;
    }
    PolyBuilder builder(p.allocator, pairs, std::source_location::current());
    if (tasks <= 1 && degree <= 1) {
        if (detail::TermMap* map = builder.DirectTerms()) {
            detail::SquareLinearRows(*map, t, p);
            return builder.Build();
        }
    }
    if (tasks <= 1) {
        builder.AddChunked(
            n, 1, [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; },
            [&](auto& sink, std::uint64_t f, std::uint64_t g) { detail::SquareRows(t, f, g, detail::AddingTo(sink, p)); });
        return builder.Build();
    }
    // Row blocks of nearly equal pair counts: early rows hold more pairs than late ones.
    std::vector<std::uint64_t> bounds(tasks + 1, 0);
    const double l = 2.0 * static_cast<double>(n) + 1.0;
    const double H = static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;
    bounds[tasks] = n;
    for (std::uint64_t k = 1; k < tasks; ++k) {
        const double x = ((static_cast<double>(k) * H) / static_cast<double>(tasks)) * -8.0 + l * l;
        const auto r = static_cast<std::uint64_t>((l - std::sqrt(std::max(x, 0.0))) * 0.5);
        bounds[k] = std::min(std::max(r, bounds[k - 1]), n);
    }
    // A term map would come out of the chunks' maps in an order and with sums of their own. Row i
    // makes n - i products.
    std::vector<std::uint64_t> chunk_generation(tasks + 1);
    for (std::uint64_t c = 0; c <= tasks; ++c) chunk_generation[c] = n * bounds[c] - bounds[c] * (bounds[c] - 1) / 2;
    std::optional<Poly> merged = detail::MergeProductsOfDegree(
        p, 2 * p.Degree(), chunk_generation,
        [&](std::uint64_t c, auto&& product) { detail::SquareRows(t, bounds[c], bounds[c + 1], product); });
    if (merged) return std::move(*merged);
    // Chunks run over block indices; block range [s, e) covers the rows [bounds[s], bounds[e]).
    builder.AddChunked(
        tasks, tasks,
        [&](std::uint64_t s, std::uint64_t e) {
            const std::uint64_t f = bounds[s];
            const std::uint64_t g = bounds[e];
            return f >= g ? std::uint64_t{0} : n * (g - f) - (f + g - 1) * (g - f) / 2;
        },
        [&](auto& sink, std::uint64_t s, std::uint64_t e) {
            detail::SquareRows(t, bounds[s], bounds[e], detail::AddingTo(sink, p));
        });
    return builder.Build();
}

Poly Pow(const Poly& p, std::uint64_t n) {
    if (n == 0) return Poly(1.0);
    if (n == 2) return Square(p);
    Poly result(p);
    for (std::uint64_t k = 1; k < n; ++k) result *= p;
    return result;
}

}  // namespace libvek
