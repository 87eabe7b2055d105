// The compact image of a large term map for evaluation: its terms' ids and coefficients in
// storage order, in flat arrays (8 bytes a coefficient and 4 an id, where an entry takes 32), so
// that evaluating the map many times reads half the memory or less and no key's length.
//
// An image is made at the second evaluation of a map of ImageTerms terms or more and kept until
// the map changes: the map holds a handle to it, and every member of the map that may write an
// entry (its mutators, its mutable iterators and references) drops the handle first, so an image
// is never read for entries other than those it was made from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "libvek/poly/term_map.hpp"

namespace libvek::detail {

// The terms of a map in storage order, cut into runs of one degree (a run also ends where the
// pass that made the image cut its chunks, which keeps the making parallel).
struct TermMapImage {
    struct Run {
        std::uint64_t first_id;    // the position of the run's first id in `ids`
        std::uint32_t first_term;  // the run's first term
        std::uint32_t degree;      // ids a term of the run
    };
    // Written once by the pool's tasks, each its own part, so they are not zeroed first.
    std::unique_ptr<double[]> coefficients;  // one a term
    std::unique_ptr<IndexType[]> ids;        // every term's ids, in key order, term after term
    std::vector<Run> runs;                   // ascending first_term, the first at term 0
    std::uint64_t terms = 0;

    std::size_t size() const noexcept { return terms; }
    // The run that holds term t (t below the size).
    std::size_t RunOf(std::uint64_t t) const noexcept;
};

// Maps of fewer terms are read in place: their entries stay in the caches between evaluations.
inline constexpr std::size_t ImageTerms = std::size_t{1} << 12;

// The image of `map` for an evaluation: null at a map of fewer than ImageTerms terms and at the
// first evaluation since the map last changed (which only notes that it was evaluated); made at
// the second and kept with the map. Safe to call from several threads at once on one map.
std::shared_ptr<const TermMapImage> TermMapImageFor(const TermMap& map);

// Calls out(product) for the products c·v(id)·v(id')… of the terms [first, last) of the image in
// storage order, each made as TermValue makes it (the coefficient times the values in key
// order), so that their sum is the map's sum bit for bit.
template <class ValueOf, class Out>
void ForEachImageProduct(const TermMapImage& image, std::uint64_t first, std::uint64_t last, ValueOf& value_of,
                         Out&& out);

// ---- implementation ---------------------------------------------------------------------------

// Terms ahead of the one being multiplied whose values a reader that can ask for them
// (ValueOf::Prefetch) asks for: values met in no order miss the core's cache where the image's
// stream pushes them out.
inline constexpr std::uint64_t ImageValuesAhead = 32;

template <std::uint32_t Degree, class ValueOf, class Out>
[[gnu::always_inline]] inline void ImageRunProducts(const double* coefficients, const IndexType* ids,
                                                    std::uint64_t count, ValueOf& value_of, Out& out) {
    constexpr bool asks_ahead = requires(const ValueOf& reader, IndexType id) { reader.Prefetch(id); };
    for (std::uint64_t t = 0; t < count; ++t, ids += Degree) {
        if constexpr (asks_ahead && Degree != 0) {
            if (t + ImageValuesAhead < count) {
#pragma GCC unroll 4
                for (std::uint32_t k = 0; k < Degree; ++k) value_of.Prefetch(ids[ImageValuesAhead * Degree + k]);
            }
        }
        double product = coefficients[t];
#pragma GCC unroll 4
        for (std::uint32_t k = 0; k < Degree; ++k) product *= value_of(ids[k]);
        out(product);
    }
}

// Calls f.template operator()<D>() for the D of `Degrees` that equals `degree`; false when none does.
template <std::uint32_t... Degrees, class F>
[[gnu::always_inline]] inline bool WithFixedDegree(std::uint32_t degree, std::integer_sequence<std::uint32_t, Degrees...>,
                                                   F&& f) {
    return ((degree == Degrees ? (f.template operator()<Degrees>(), true) : false) || ...);
}

// Inlined into every caller, as ForEachFormProduct is: out-of-line, a sum that `out` adds to
// went through memory at every product.
template <class ValueOf, class Out>
[[gnu::always_inline]] inline void ForEachImageProduct(const TermMapImage& image, std::uint64_t first,
                                                       std::uint64_t last, ValueOf& value_of, Out&& out) {
    if (first >= last) return;
    const TermMapImage::Run* const runs = image.runs.data();
    const std::size_t run_count = image.runs.size();
    for (std::size_t r = image.RunOf(first); r < run_count && runs[r].first_term < last; ++r) {
        const TermMapImage::Run& run = runs[r];
        const std::uint64_t run_end = r + 1 < run_count ? runs[r + 1].first_term : image.size();
        const std::uint64_t begin = std::max<std::uint64_t>(first, run.first_term);
        const std::uint64_t end = std::min<std::uint64_t>(last, run_end);
        const double* const coefficients = image.coefficients.get() + begin;
        const IndexType* ids = image.ids.get() + run.first_id + (begin - run.first_term) * run.degree;
        const std::uint64_t count = end - begin;
        // Runs of up to three ids a term take a loop of their own degree, longer keys the general one.
        const bool fixed = WithFixedDegree(run.degree, std::make_integer_sequence<std::uint32_t, 4>{},
                                           [&]<std::uint32_t Degree>() {
                                               ImageRunProducts<Degree>(coefficients, ids, count, value_of, out);
                                           });
        if (fixed) continue;
        const std::uint32_t degree = run.degree;
        for (std::uint64_t t = 0; t < count; ++t, ids += degree) {
            double product = coefficients[t];
            for (std::uint32_t k = 0; k < degree; ++k) product *= value_of(ids[k]);
            out(product);
        }
    }
}

}  // namespace libvek::detail
