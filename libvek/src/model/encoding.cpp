// Integer and Real encodings: the images of single variables and the expansion of polynomials
// over them. Both conversions make every image first (in the order the variables are first met,
// which fixes the ids of the new variables; the Integer images of a polynomial take their
// variables in one run and are built on the pool), copy the images into flat arrays, and then
// multiply out each term into one builder reserved for the exact number of expanded terms: in
// chunks on the pool when every expanded term is a packed key of the sparse form, since the result
// is then the same. The polynomials of a stage expand on the pool.
#include "libvek/model/encoding.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "libvek/model/remap.hpp"
#include "libvek/model/zero_slots.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek::detail {
namespace {

constexpr double TwoToThe64 = 18446744073709551616.0;
constexpr std::uint64_t MaxEncodingVariables = 4294967295ULL;
constexpr std::uint64_t WeightRange = 10000;

// Makes the images of the variables `fresh` (none of them in `images` yet), in order, and records
// them in `images`.
using ImageMaker = void (*)(std::span<const IndexType> fresh, const std::shared_ptr<VariableAllocator>& allocator,
                            std::uint32_t method, ImageTable& images);

void MakeRealImages(std::span<const IndexType> fresh, const std::shared_ptr<VariableAllocator>& allocator,
                    std::uint32_t method, ImageTable& images) {
    for (const IndexType id : fresh) {
        // The bounds are copied: encoding appends to the record vector.
        const VariableRecord record = allocator->records[id];
        if (!record.lower_bound || !record.upper_bound) throw std::invalid_argument(RealInfiniteBoundsMessage);
        images.TryEmplace(id, EncodeReal(*record.lower_bound, *record.upper_bound,
                                         static_cast<RealEncodingMethod>(method), allocator));
    }
}

// The images met by the polynomials of one stage as flat arrays, which the expansion reads from
// every thread: the terms of the image of variable `id` are the entries begins[Slot(id) - 1] to
// begins[Slot(id)], in the image's storage order, Constant standing for the constant term. A
// variable of the converted type has a slot once a polynomial has met it, and no other has one,
// so the slot table also tells the expansion which ids it replaces. The table covers the ids the
// stage's polynomials use, not the allocator: earlier conversions of a model leave their
// variables there, and they must cost a conversion nothing.
struct FlatImages {
    static constexpr IndexType Constant = std::numeric_limits<IndexType>::max();
    static constexpr std::uint32_t Met = std::numeric_limits<std::uint32_t>::max();

    IndexType first_id = 0;
    ZeroSlots slot_of;  // by variable id less first_id: 0 before the variable is met, Met while its
                        // image is being made
    std::vector<std::uint64_t> begins{0};
    MiPodVector<IndexType> ids;
    MiPodVector<double> coefficients;
    std::vector<IndexType> keys;  // by slot - 1: the variable replaced
    bool linear = true;  // every image term has at most one variable
    // Every image is a block: no constant, consecutive ids in ascending order, every weight of
    // magnitude 1 or more (so that no product of a coefficient that is not zero with weights is
    // zero); and the blocks ascend with their slots, so that the slots order the new variables.
    bool blocks = true;
    IndexType blocks_end = 0;  // one past the last block's last id

    explicit FlatImages(IdRange range) : first_id(range.Empty() ? 0 : range.first), slot_of(range.Size()) {}

    std::uint32_t& Slot(IndexType id) noexcept { return slot_of[id - first_id]; }
    std::uint32_t Slot(IndexType id) const noexcept { return slot_of[id - first_id]; }
    // The number of ids the table covers, from first_id.
    std::uint64_t Covered() const noexcept { return slot_of.size(); }

    // The images of `met` (in order), entries `positions` of `images`, copied on the pool.
    void AddAll(std::span<const IndexType> met, std::span<const std::size_t> positions, const ImageTable& images) {
        static_assert(Constant == ImageTable::ConstantTerm);
        const std::size_t first_slot = begins.size() - 1;
        begins.resize(begins.size() + met.size());
        for (std::size_t k = 0; k < met.size(); ++k)
            begins[first_slot + k + 1] = begins[first_slot + k] + images.TermCountAt(positions[k]);
        ids.resize(begins.back());
        coefficients.resize(begins.back());
        keys.insert(keys.end(), met.begin(), met.end());
        // What a part of the images copied shows: whether they are linear, and blocks from `first`
        // to `end` (first == end when they have no term).
        struct PartShape {
            bool linear = true;
            bool blocks = true;
            IndexType first = 0;
            IndexType end = 0;
        };
        // A copy is a few stores per term: chunks pay only from several standard chunks' work.
        const std::uint64_t work = begins.back() - begins[first_slot] + met.size();
        const std::vector<PartShape> parts = ParallelFor<std::size_t>(
            0, met.size(), StandardChunkCount(work / 4), [&](std::size_t first, std::size_t last) {
                PartShape part;
                // Linear images that lie one after another in the table (as the encodings append
                // them) are copied as one run, and checked as one block when their ids follow on.
                std::size_t run = first;
                const IndexType* run_ids = nullptr;
                const double* run_coefficients = nullptr;
                auto copy_run = [&](std::size_t end) {
                    if (run == end) return;
                    const std::uint64_t begin = begins[first_slot + run];
                    const std::uint64_t stop = begins[first_slot + end];
                    std::copy(run_ids, run_ids + (stop - begin), ids.data() + begin);
                    std::copy(run_coefficients, run_coefficients + (stop - begin), coefficients.data() + begin);
                    if (part.blocks && !TakeBlock(begin, stop, part)) {
                        part.blocks = true;
                        for (std::size_t k = run; part.blocks && k < end; ++k)
                            part.blocks = TakeBlock(begins[first_slot + k], begins[first_slot + k + 1], part);
                    }
                };
                for (std::size_t k = first; k < last; ++k) {
                    const std::size_t slot = first_slot + k;
                    Slot(met[k]) = static_cast<std::uint32_t>(slot + 1);
                    const std::size_t at = positions[k];
                    if (images.IsLinearAt(at)) {
                        // Stored ids: the encodings' own table never holds a run of images made
                        // by rule (only a type change appends one).
                        const IndexType* image_ids = images.LinearIdsAt(at).data();
                        assert(image_ids != nullptr);
                        const double* image_coefficients = images.LinearCoefficientsAt(at).data();
                        const std::uint64_t offset = begins[slot] - begins[first_slot + run];
                        if (k != run && (image_ids != run_ids + offset || image_coefficients != run_coefficients + offset)) {
                            copy_run(k);
                            run = k;
                        }
                        if (k == run) {
                            run_ids = image_ids;
                            run_coefficients = image_coefficients;
                        }
                        continue;
                    }
                    copy_run(k);
                    run = k + 1;
                    IndexType* to_ids = ids.data() + begins[slot];
                    double* to_coefficients = coefficients.data() + begins[slot];
                    images.PolyAt(at).ForEachTerm([&](const Symbols& term, double c) {
                        part.linear = part.linear && term.size() <= 1;
                        *to_ids++ = term.size() == 0 ? Constant : term.front();
                        *to_coefficients++ = c;
                    });
                    if (part.blocks) part.blocks = TakeBlock(begins[slot], begins[slot + 1], part);
                }
                copy_run(last);
                return part;
            });
        for (const PartShape& part : parts) {
            linear = linear && part.linear;
            blocks = blocks && part.blocks && (part.first == part.end || part.first >= blocks_end);
            if (part.first != part.end) blocks_end = part.end;
        }
    }
    // Whether entries [begin, end) are a block of ids that follows on part's blocks (from
    // part.first to part.end, which it extends).
    template <class Part>
    bool TakeBlock(std::uint64_t begin, std::uint64_t end, Part& part) const {
        if (begin == end) return true;
        const IndexType start = ids[begin];
        if (start == Constant || (part.first != part.end && start < part.end)) return false;
        bool ok = true;
        for (std::uint64_t t = begin; t < end; ++t)
            ok = ok & (ids[t] == start + (t - begin)) & (std::abs(coefficients[t]) >= 1.0);
        if (!ok) return false;
        if (part.first == part.end) part.first = start;
        part.end = static_cast<IndexType>(start + (end - begin));
        return true;
    }
    bool Replaces(IndexType id) const noexcept { return Slot(id) != 0; }
    std::uint64_t Begin(IndexType id) const noexcept { return begins[Slot(id) - 1]; }
    std::uint64_t End(IndexType id) const noexcept { return begins[Slot(id)]; }
};

// What the first pass learns of a polynomial: the number of terms its expansion yields (before
// merging), and whether every expanded term is a packed key of a sparse form (degree at most 2,
// no repeated variable that stays a square), so that the expansion may run in chunks; and, for
// the expansion into one flat block, where the output of each group of terms begins.
struct Preparation {
    std::uint64_t expected = 0;
    bool packed = true;
    bool replaced_only = true;  // every variable of the polynomial is replaced
    // Output offsets of the groups of terms [TermGroupBegin(g), TermGroupBegin(g + 1)): entry g is
    // the number of terms the groups before g expand to (one more entry than groups).
    std::vector<std::uint64_t> group_outputs;

    std::uint64_t Groups() const noexcept { return group_outputs.empty() ? 0 : group_outputs.size() - 1; }
};

// Terms are counted in at most this many groups, which the expansion deals out to its tasks by
// their output, so that a few terms of large images do not fall to one task.
constexpr std::uint64_t MaxTermGroups = 256;
std::uint64_t TermGroupBegin(std::uint64_t terms, std::uint64_t groups, std::uint64_t g) noexcept {
    return terms * g / groups;
}

// The Integer encoding of one variable, checked but not yet made: the constant, the method the
// Default resolves to, the range and the number of new Binary variables.
struct IntegerImagePlan {
    double lower;
    std::uint64_t range;
    IntegerEncodingMethod method;
    std::uint64_t variables;
};
IntegerImagePlan PlanIntegerRange(double lower, double upper, IntegerEncodingMethod method);
IntegerImagePlan PlanIntegerImage(const VariableRecord& record, const VariableAllocator& allocator,
                                  IntegerEncodingMethod method);
Poly BuildIntegerImage(const IntegerImagePlan& plan, IndexType first,
                       const std::shared_ptr<VariableAllocator>& allocator);
// The weight of the k-th Binary variable of an Integer image.
double IntegerCoefficient(const IntegerImagePlan& plan, std::uint64_t k);

// A run of the variables to encode that share one plan (the elements of an array share their
// bounds): the variables from `start` to the next run's start, whose Binary variables and image
// terms follow each other from `first_variable` and `first_term`.
struct IntegerPlanRun {
    std::size_t start;
    IntegerImagePlan plan;
    std::uint64_t first_variable = 0;
    std::uint64_t first_term = 0;

    std::uint64_t TermsEach() const noexcept { return plan.variables + (IsZeroCoefficient(plan.lower) ? 0 : 1); }
    bool SamePlan(const IntegerPlanRun& other) const noexcept {
        return std::bit_cast<std::uint64_t>(plan.lower) == std::bit_cast<std::uint64_t>(other.plan.lower) &&
               plan.range == other.plan.range && plan.method == other.plan.method &&
               plan.variables == other.plan.variables;
    }
};

// Makes the Integer images of `fresh`, in order, appending all their variables at once (as one
// call per variable would, since consecutive runs of the Binary scalar name merge into one name
// group). A variable that cannot be encoded fails after the images before it are recorded. The
// plans are kept by runs of equal bounds, so that a variable costs no entry of its own before its
// image is written.
void MakeIntegerImages(std::span<const IndexType> fresh, const std::shared_ptr<VariableAllocator>& allocator,
                       std::uint32_t method, ImageTable& images) {
    // Planned on the pool, each chunk in runs of its own; the first variable that cannot be
    // encoded is planned again here, for its failure.
    const auto encoding = static_cast<IntegerEncodingMethod>(method);
    std::atomic<std::size_t> first_failed{fresh.size()};
    const std::vector<std::vector<IntegerPlanRun>> chunk_runs = ParallelFor<std::size_t>(
        0, fresh.size(), StandardChunkCount(fresh.size()), [&](std::size_t begin, std::size_t end) {
            std::vector<IntegerPlanRun> runs;
            std::optional<VariableRecord> planned;
            for (std::size_t k = begin; k < end; ++k) {
                const VariableRecord record = allocator->records[fresh[k]];
                if (planned && record.lower_bound == planned->lower_bound &&
                    record.upper_bound == planned->upper_bound)
                    continue;
                try {
                    runs.push_back(IntegerPlanRun{k, PlanIntegerImage(record, *allocator, encoding)});
                    planned = record;
                } catch (...) {
                    std::size_t seen = first_failed.load(std::memory_order_relaxed);
                    while (k < seen && !first_failed.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
                    }
                    break;
                }
            }
            return runs;
        });
    std::exception_ptr failure;
    const std::size_t count = first_failed.load();
    if (count < fresh.size()) {
        try {
            PlanIntegerImage(allocator->records[fresh[count]], *allocator, encoding);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Runs of equal plans that chunks cut apart are joined again, so that a variable's run is
    // mostly found in a step.
    std::vector<IntegerPlanRun> runs;
    for (const std::vector<IntegerPlanRun>& part : chunk_runs)
        for (const IntegerPlanRun& run : part)
            if (run.start < count && (runs.empty() || !runs.back().SamePlan(run))) runs.push_back(run);
    std::uint64_t total = 0;
    std::uint64_t terms = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::uint64_t length = (r + 1 < runs.size() ? runs[r + 1].start : count) - runs[r].start;
        runs[r].first_variable = total;
        runs[r].first_term = terms;
        total += length * runs[r].plan.variables;
        terms += length * runs[r].TermsEach();
    }
    const IndexType first = allocator->AppendVariables(VariableType::Binary, total);
    // The run of variable k (below `count`), and its first Binary variable.
    auto run_of = [&](std::size_t k) -> const IntegerPlanRun& {
        if (runs.size() == 1) return runs.front();
        return *std::prev(std::upper_bound(runs.begin(), runs.end(), k,
                                           [](std::size_t key, const IntegerPlanRun& run) { return key < run.start; }));
    };
    auto first_of = [&](const IntegerPlanRun& run, std::size_t k) {
        return static_cast<IndexType>(first + run.first_variable + (k - run.start) * run.plan.variables);
    };
    // Images of a few terms (which the builder would keep in its term map) are written flat into
    // the table, the constant first as BuildIntegerImage stores it.
    bool flat = true;
    for (const IntegerPlanRun& run : runs)
        flat = flat && (run.plan.variables == 0 || BuilderUsesTermMap(allocator.get(), run.plan.variables + 1));
    if (flat) {
        auto begin_of = [&](std::size_t k) {
            if (k == count) return terms;
            const IntegerPlanRun& run = run_of(k);
            return run.first_term + (k - run.start) * run.TermsEach();
        };
        // The weights of long runs are made once per run: runs[r]'s from weight_begins[r].
        const bool run_weights = runs.size() * 4 <= count;
        std::vector<std::uint64_t> weight_begins(run_weights ? runs.size() + 1 : 0, 0);
        std::vector<double> weights;
        if (run_weights) {
            for (std::size_t r = 0; r < runs.size(); ++r)
                weight_begins[r + 1] = weight_begins[r] + runs[r].plan.variables;
            weights.resize(weight_begins.back());
            for (std::size_t r = 0; r < runs.size(); ++r)
                for (std::uint64_t j = 0; j < runs[r].plan.variables; ++j)
                    weights[weight_begins[r] + j] = IntegerCoefficient(runs[r].plan, j);
        }
        images.AppendLinearImages(
            std::span<const IndexType>(fresh.data(), count), begin_of, allocator,
            [&](std::size_t k, IndexType* ids, double* coefficients) {
                const IntegerPlanRun& run = run_of(k);
                const IntegerImagePlan& plan = run.plan;
                if (!IsZeroCoefficient(plan.lower)) {
                    *ids++ = ImageTable::ConstantTerm;
                    *coefficients++ = plan.lower;
                }
                const IndexType variable = first_of(run, k);
                for (std::uint64_t j = 0; j < plan.variables; ++j) ids[j] = static_cast<IndexType>(variable + j);
                if (run_weights) {
                    // A few weights each: a loop, not a call.
                    const double* made = weights.data() + weight_begins[static_cast<std::size_t>(&run - runs.data())];
                    for (std::uint64_t j = 0; j < plan.variables; ++j) coefficients[j] = made[j];
                } else {
                    for (std::uint64_t j = 0; j < plan.variables; ++j) coefficients[j] = IntegerCoefficient(plan, j);
                }
            });
        if (failure) std::rethrow_exception(failure);
        return;
    }
    std::vector<Poly> made(count);
    ParallelFor<std::size_t>(0, count, StandardChunkCount(total + count), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const IntegerPlanRun& run = run_of(k);
            made[k] = BuildIntegerImage(run.plan, first_of(run, k), allocator);
        }
    });
    for (std::size_t k = 0; k < count; ++k) images.TryEmplace(fresh[k], std::move(made[k]));
    if (failure) std::rethrow_exception(failure);
}

// What the walk over the terms finds: whether every term is a packed key of a sparse form (degree at
// most 2, no square of a variable that stays and is not Binary), and whether every variable is of
// the type converted.
struct TermShape {
    bool packed = true;
    bool of_type = true;

    TermShape& operator&=(const TermShape& other) noexcept {
        packed = packed && other.packed;
        of_type = of_type && other.of_type;
        return *this;
    }
};

// The variables of `type` that the terms of p meet and `flat` has not met yet, in the order the
// terms meet them (each marked Met in `flat`), and in `shape` what the walk finds. A
// large polynomial is walked on the pool: each chunk of terms marks the ids it meets in a bitset
// of its own, an id stays only in the set of the first chunk that meets it, and each chunk lists
// its ids in the order its terms meet them; the lists follow each other in chunk order, which is
// the order of one walk.
std::vector<IndexType> CollectMet(const Poly& p, VariableType type, FlatImages& flat, TermShape& shape) {
    const VariableAllocator* allocator = p.allocator.get();
    const std::uint64_t count = p.size();
    const std::uint64_t words = flat.Covered() / 64 + 1;
    const IndexType first_id = flat.first_id;
    // The chunks' bitsets cost no more than the terms. The walk on the pool takes three passes
    // (marks, first marks kept, lists) where one walk reads each term once, so a chunk needs
    // several standard chunks' terms to pay.
    const std::uint64_t chunks =
        std::min(StandardChunkCount(count / 8), std::max<std::uint64_t>(1, count / words));
    auto chunk_begin = [&](std::uint64_t c) { return count * c / chunks; };
    // Calls meet(id) for every id of `type` not met before this walk.
    auto walk = [&](std::uint64_t first, std::uint64_t last, auto&& meet) {
        TermShape part;
        p.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double) {
            if (ids.size() > 2) part.packed = false;
            IndexType previous = FlatImages::Constant;
            for (const IndexType id : ids) {
                const VariableType variable_type = VariableTypeOf(allocator, id);
                if (variable_type != type) {
                    part.of_type = false;
                    if (id == previous && variable_type != VariableType::Binary) part.packed = false;
                } else if (flat.Slot(id) == 0) {
                    meet(id);
                }
                previous = id;
            }
        });
        return part;
    };
    std::vector<IndexType> met;
    if (chunks == 1) {
        shape = walk(0, count, [&](IndexType id) {
            flat.Slot(id) = FlatImages::Met;
            met.push_back(id);
        });
        return met;
    }
    std::vector<std::uint64_t> meets(chunks * words, 0);
    const std::vector<TermShape> shape_parts =
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            TermShape part;
            for (std::uint64_t c = first; c < last; ++c) {
                std::uint64_t* bits = meets.data() + c * words;
                part &= walk(chunk_begin(c), chunk_begin(c + 1), [&](IndexType id) {
                    const IndexType k = id - first_id;
                    bits[k / 64] |= std::uint64_t{1} << (k % 64);
                });
            }
            return part;
        });
    shape = TermShape{};
    for (const TermShape& part : shape_parts) shape &= part;
    KeepFirstSliceBits(meets, chunks, words);
    // Only ids of `type` have bits: the second walk reads the bits alone.
    const std::vector<std::vector<IndexType>> lists =
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            std::vector<IndexType> list;
            for (std::uint64_t c = first; c < last; ++c) {
                std::uint64_t* bits = meets.data() + c * words;
                p.ForEachTermIn(chunk_begin(c), chunk_begin(c + 1), [&](std::span<const IndexType> ids, double) {
                    for (const IndexType id : ids) {
                        const IndexType k = id - first_id;
                        std::uint64_t& word = bits[k / 64];
                        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
                        if ((word & bit) == 0) continue;
                        word &= ~bit;
                        list.push_back(id);
                    }
                });
            }
            return list;
        });
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    met.reserve(total);
    for (const auto& list : lists) met.insert(met.end(), list.begin(), list.end());
    for (const IndexType id : met) flat.Slot(id) = FlatImages::Met;
    return met;
}

// The first pass: images for every variable of `type` not yet in `images`, in the order met, and
// their flat copies; then the output counts, on the pool. With `only_met_in_table` every key of
// `images` is a variable `flat` has met, so the variables met now have no image yet.
Preparation PrepareImages(const Poly& p, VariableType type, ImageTable& images, FlatImages& flat, ImageMaker make,
                          std::uint32_t method, bool only_met_in_table) {
    Preparation preparation;
    TermShape shape;
    const std::vector<IndexType> met = CollectMet(p, type, flat, shape);
    preparation.packed = shape.packed;
    preparation.replaced_only = shape.of_type;
    // Where each image stands in the table: the fresh ones are appended in order.
    constexpr std::size_t Fresh = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> positions(met.size(), Fresh);
    std::vector<IndexType> fresh;
    if (!only_met_in_table) {
        for (std::size_t k = 0; k < met.size(); ++k) {
            if (const auto at = images.Position(met[k])) {
                positions[k] = *at;
            } else {
                fresh.push_back(met[k]);
            }
        }
    }
    const std::span<const IndexType> made = only_met_in_table ? std::span<const IndexType>(met) : fresh;
    std::size_t next = images.size();
    make(made, p.allocator, method, images);
    assert(images.size() == next + made.size());
    for (std::size_t& position : positions)
        if (position == Fresh) position = next++;
    flat.AddAll(met, positions, images);
    preparation.packed = preparation.packed && flat.linear;

    const std::uint64_t count = p.size();
    const std::uint64_t groups = std::min(count, MaxTermGroups);
    preparation.group_outputs.assign(groups + 1, 0);
    ParallelFor<std::uint64_t>(0, groups, StandardChunkCount(count), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t g = first; g < last; ++g) {
            std::uint64_t outputs = 0;
            p.ForEachTermIn(TermGroupBegin(count, groups, g), TermGroupBegin(count, groups, g + 1),
                            [&](std::span<const IndexType> ids, double) {
                                std::uint64_t product = 1;
                                for (const IndexType id : ids)
                                    if (flat.Replaces(id)) product *= flat.End(id) - flat.Begin(id);
                                outputs += product;
                            });
            preparation.group_outputs[g + 1] = outputs;
        }
    });
    for (std::uint64_t g = 0; g < groups; ++g) preparation.group_outputs[g + 1] += preparation.group_outputs[g];
    preparation.expected = preparation.group_outputs.back();
    return preparation;
}

// The expansion of one term into a sink (a builder buffer, or a builder that is not buffered):
// the term's other ids first, then one term of each image of its encoded ids (in the order the
// partition leaves them), the first image's terms varying fastest.
template <class Sink>
void ExpandTerm(Sink& sink, const Poly& p, VariableType type, const FlatImages& flat, std::span<const IndexType> term,
                double c) {
    const VariableAllocator* allocator = p.allocator.get();
    boost::container::small_vector<IndexType, 8> ids(term.begin(), term.end());
    const auto split =
        std::partition(ids.begin(), ids.end(), [&](IndexType id) { return VariableTypeOf(allocator, id) != type; });
    if (split == ids.end()) {
        sink.AddTerm(Symbols(term), c);
        return;
    }
    const auto others = static_cast<std::size_t>(split - ids.begin());
    boost::container::small_vector<std::uint64_t, 4> begins;
    boost::container::small_vector<std::uint64_t, 4> ends;
    for (auto it = split; it != ids.end(); ++it) {
        if (flat.Slot(*it) == 0 || flat.Slot(*it) == FlatImages::Met)
            throw std::out_of_range("image of an encoded variable is missing");
        const std::uint64_t begin = flat.Begin(*it);
        const std::uint64_t end = flat.End(*it);
        if (begin == end) return;  // a zero image zeroes the term
        begins.push_back(begin);
        ends.push_back(end);
    }
    const IndexType* image_ids = flat.ids.data();
    const double* image_coefficients = flat.coefficients.data();
    boost::container::small_vector<std::uint64_t, 4> picked(begins.begin(), begins.end());
    boost::container::small_vector<IndexType, 8> combined;
    for (;;) {
        double coefficient = c;
        combined.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(others));
        for (const std::uint64_t k : picked) {
            coefficient *= image_coefficients[k];
            if (image_ids[k] != FlatImages::Constant) combined.push_back(image_ids[k]);
        }
        // Products of at most two variables take the builder's typed paths (x x of a Binary x
        // is x); longer ones are sorted and reduced by the same rules.
        switch (combined.size()) {
            case 0:
                sink.AddConstant(coefficient);
                break;
            case 1:
                sink.AddLinearTerm(combined[0], coefficient);
                break;
            case 2:
                sink.AddVariableProduct(combined[0], combined[1], coefficient);
                break;
            default:
                std::sort(combined.begin(), combined.end());
                sink.AddTerm(MultiplySymbols(Symbols::FromSorted(combined.data(), combined.size()), Symbols(), p),
                             coefficient);
                break;
        }
        std::size_t k = 0;
        for (; k < picked.size(); ++k) {
            if (++picked[k] != ends[k]) break;
            picked[k] = begins[k];
        }
        if (k == picked.size()) break;
    }
}

// The expansion of terms [first, last) of p when every expanded term is a packed key: put(key,
// value) in the order ExpandTerm adds them to a sparse builder (the term's variable that stays
// first, then the images' terms, the first image's varying fastest).
template <class Put>
void ExpandPackedRange(const Poly& p, const FlatImages& flat, IndexType V, std::uint64_t first, std::uint64_t last,
                       Put&& put) {
    const VariableAllocator* allocator = p.allocator.get();
    const IndexType* image_ids = flat.ids.data();
    const double* image_coefficients = flat.coefficients.data();
    // The key of the product of two ids of the image terms (FlatImages::Constant for none) or of
    // a variable that stays; x * x follows its type, as the builder reduces it.
    auto put_product = [&](IndexType i, IndexType j, double c) {
        if (i == FlatImages::Constant) std::swap(i, j);
        if (i == FlatImages::Constant) return put(PackKey(V, V), c);
        if (j == FlatImages::Constant) return put(PackKey(V, i), c);
        put(PackedProductKey(allocator, i, j, V), c);
    };
    p.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double c) {
        switch (ids.size()) {
            case 0:
                put(PackKey(V, V), c);
                return;
            case 1: {
                const IndexType id = ids[0];
                if (!flat.Replaces(id)) return put(PackKey(V, id), c);
                for (std::uint64_t k = flat.Begin(id); k < flat.End(id); ++k)
                    put_product(image_ids[k], FlatImages::Constant, c * image_coefficients[k]);
                return;
            }
            default: {
                const IndexType a = ids[0];
                const IndexType b = ids[1];
                const bool replace_a = flat.Replaces(a);
                const bool replace_b = flat.Replaces(b);
                if (!replace_a && !replace_b) return put(PackKey(a, b), c);
                if (replace_a != replace_b) {
                    const IndexType stays = replace_a ? b : a;
                    const IndexType replaced = replace_a ? a : b;
                    for (std::uint64_t k = flat.Begin(replaced); k < flat.End(replaced); ++k)
                        put_product(stays, image_ids[k], c * image_coefficients[k]);
                    return;
                }
                const std::uint64_t a_begin = flat.Begin(a);
                const std::uint64_t a_end = flat.End(a);
                for (std::uint64_t l = flat.Begin(b); l < flat.End(b); ++l) {
                    for (std::uint64_t k = a_begin; k < a_end; ++k)
                        put_product(image_ids[k], image_ids[l], c * image_coefficients[k] * image_coefficients[l]);
                }
                return;
            }
        }
    });
}

// The sums of the entries of one group (a row, or a column of the linear row) in place, as
// SumShortRow gives them; a longer group whose columns do not ascend is sorted through a sorted
// list of (column, place). Returns the number of entries left.
std::uint64_t SumGroup(IndexType* columns, double* values, std::uint64_t length,
                       std::vector<std::pair<IndexType, std::uint32_t>>& order, std::vector<double>& scratch) {
    auto same = [](IndexType column) { return column; };
    if (const std::optional<std::uint64_t> kept = SumShortRow(columns, values, length, same)) return *kept;
    order.resize(length);
    scratch.assign(values, values + length);
    for (std::uint64_t k = 0; k < length; ++k) order[k] = {columns[k], static_cast<std::uint32_t>(k)};
    std::sort(order.begin(), order.end());
    for (std::uint64_t k = 0; k < length; ++k) {
        columns[k] = order[k].first;
        values[k] = scratch[order[k].second];
    }
    return SumSortedRow(columns, values, length, same);
}

// The sparse form of the packed terms that expand(t, put) puts for tasks t = 0, 1, ..., in
// order, over V variables, summed by placement on the pool; nothing when one bin (below) would
// hold too large a share of the terms for one task, as a few long rows do. The terms go to bins
// of 2^shift ids, by row, or by column for the linear row (which is often a third of all terms,
// and would otherwise fall to one task): the tasks expand once to count the terms of each bin and
// again to write them at their places, each bin holding its terms in input order. Each bin is
// then laid out by row (or column) in a buffer of its task's own, summed there and written back
// over its own terms; the bins' entries are finally copied into the form in bin order, which is
// row order, the linear row last. Each key's sum adds its values in input order, as a form built
// from all the terms at once adds them.
template <class Expand>
std::optional<QuadCsr> BuildQuadCsrInBins(std::uint64_t tasks, IndexType V, Expand&& expand) {
    constexpr std::uint64_t MaxBins = 1024;
    unsigned shift = 0;
    while ((std::uint64_t{V} >> shift) >= MaxBins) ++shift;
    // Bins [0, half) hold the real rows, bins [half, 2 half) the linear row.
    const std::uint64_t half = (std::uint64_t{V} >> shift) + 1;
    const std::uint64_t bins = 2 * half;
    auto bin_of = [&](std::uint64_t key) {
        const auto row = static_cast<IndexType>(key >> 32);
        return row == V ? half + (static_cast<IndexType>(key) >> shift) : std::uint64_t{row >> shift};
    };
    std::vector<std::uint64_t> counts(tasks * bins, 0);
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t t = first; t < last; ++t) {
            std::uint64_t* count = counts.data() + t * bins;
            expand(t, [&](std::uint64_t key, double) { ++count[bin_of(key)]; });
        }
    });
    // Each task's write cursor per bin.
    std::vector<std::uint64_t> bin_begins(bins + 1, 0);
    std::uint64_t largest = 0;
    for (std::uint64_t b = 0; b < bins; ++b) {
        std::uint64_t at = bin_begins[b];
        for (std::uint64_t t = 0; t < tasks; ++t) {
            const std::uint64_t n = counts[t * bins + b];
            counts[t * bins + b] = at;
            at += n;
        }
        bin_begins[b + 1] = at;
        largest = std::max(largest, at - bin_begins[b]);
    }
    const std::uint64_t terms = bin_begins[bins];
    if (largest > std::max<std::uint64_t>(terms / tasks, 65536)) return std::nullopt;
    MiPodVector<std::uint64_t> keys;
    MiPodVector<double> values;
    ResizeOnHugePages(keys, terms);
    ResizeOnHugePages(values, terms);
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t t = first; t < last; ++t) {
            std::uint64_t* cursor = counts.data() + t * bins;
            expand(t, [&](std::uint64_t key, double c) {
                const std::uint64_t at = cursor[bin_of(key)]++;
                keys[at] = key;
                values[at] = c;
            });
        }
    });

    // Each bin's sums, as packed keys in key order, over the start of its own range; the number
    // of entries and of real rows with entries per bin.
    std::vector<std::uint64_t> entries(bins + 1, 0);
    std::vector<std::uint64_t> rows(bins + 1, 0);
    const std::uint64_t width = std::uint64_t{1} << shift;
    std::atomic<std::uint64_t> next_bin{0};
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t, std::uint64_t) {
        std::vector<std::uint64_t> offsets;
        std::vector<IndexType> columns;
        std::vector<double> sums;
        std::vector<std::pair<IndexType, std::uint32_t>> order;
        std::vector<double> scratch;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;
        for (;;) {
            const std::uint64_t b = next_bin.fetch_add(1, std::memory_order_relaxed);
            if (b >= bins) break;
            const std::uint64_t begin = bin_begins[b];
            const std::uint64_t length = bin_begins[b + 1] - begin;
            if (length == 0) continue;
            const bool linear = b >= half;
            const std::uint64_t base = (linear ? b - half : b) << shift;
            // A term's group: its row, or its column in the linear row.
            auto group_of = [&](std::uint64_t key) {
                return (linear ? static_cast<IndexType>(key) : static_cast<IndexType>(key >> 32)) - base;
            };
            // Laid out by group, in input order within each: counted into a table over the bin's
            // groups, or, when the terms are far fewer than the groups (a bin of an allocator much
            // larger than the polynomial), sorted by (group, place), so that a bin costs no more
            // than its terms. `ends` lists the groups that have terms and where each ends.
            columns.resize(length);
            sums.resize(length);
            ends.clear();
            if (length * 4 >= width) {
                offsets.assign(width + 1, 0);
                for (std::uint64_t k = begin; k < begin + length; ++k) ++offsets[group_of(keys[k]) + 1];
                for (std::uint64_t g = 0; g < width; ++g) offsets[g + 1] += offsets[g];
                for (std::uint64_t k = begin; k < begin + length; ++k) {
                    const std::uint64_t at = offsets[group_of(keys[k])]++;
                    columns[at] = static_cast<IndexType>(keys[k]);
                    sums[at] = values[k];
                }
                // The cursors now stand at the groups' ends.
                for (std::uint64_t g = 0; g < width; ++g)
                    if (offsets[g] != (g == 0 ? 0 : offsets[g - 1])) ends.emplace_back(g, offsets[g]);
            } else {
                order.resize(length);
                for (std::uint64_t k = 0; k < length; ++k)
                    order[k] = {group_of(keys[begin + k]), static_cast<std::uint32_t>(k)};
                std::sort(order.begin(), order.end());
                for (std::uint64_t k = 0; k < length; ++k) {
                    columns[k] = static_cast<IndexType>(keys[begin + order[k].second]);
                    sums[k] = values[begin + order[k].second];
                    if (k + 1 == length || order[k + 1].first != order[k].first)
                        ends.emplace_back(order[k].first, k + 1);
                }
            }
            std::uint64_t write = begin;
            std::uint64_t bin_rows = 0;
            std::uint64_t group_begin = 0;
            for (const auto& [g, group_end] : ends) {
                const std::uint64_t kept = SumGroup(columns.data() + group_begin, sums.data() + group_begin,
                                                    group_end - group_begin, order, scratch);
                const auto row = linear ? V : static_cast<IndexType>(base + g);
                for (std::uint64_t k = group_begin; k < group_begin + kept; ++k) {
                    keys[write] = PackKey(row, columns[k]);
                    values[write++] = sums[k];
                }
                if (!linear && kept != 0) ++bin_rows;
                group_begin = group_end;
            }
            rows[b + 1] = bin_rows;
            entries[b + 1] = write - begin;
        }
    });
    for (std::uint64_t b = 0; b < bins; ++b) {
        entries[b + 1] += entries[b];
        rows[b + 1] += rows[b];
    }
    const std::uint64_t real_rows = rows[bins];
    QuadCsr form;
    form.no_variable = V;
    form.row_variables.resize(real_rows + 1);
    form.row_offsets.resize(real_rows + 2);
    ResizeOnHugePages(form.column_variables, entries[bins]);
    ResizeOnHugePages(form.values, entries[bins]);
    ParallelFor<std::uint64_t>(0, bins, StandardChunkCount(terms), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            const std::uint64_t begin = bin_begins[b];
            std::uint64_t row = rows[b];
            std::uint64_t at = entries[b];
            IndexType previous = V;
            for (std::uint64_t k = begin; k < begin + (entries[b + 1] - entries[b]); ++k, ++at) {
                const auto row_id = static_cast<IndexType>(keys[k] >> 32);
                if (row_id != V && row_id != previous) {
                    form.row_variables[row] = row_id;
                    form.row_offsets[row++] = at;
                    previous = row_id;
                }
                form.column_variables[at] = static_cast<IndexType>(keys[k]);
                form.values[at] = values[k];
            }
        }
    });
    form.row_variables[real_rows] = V;
    form.row_offsets[real_rows] = entries[half];
    form.row_offsets[real_rows + 1] = entries[bins];
    return form;
}

// The expansion of a polynomial whose expanded terms are all packed keys of a sparse form over V
// variables, on the pool (the groups' output offsets deal the terms to the tasks), summed into
// the sparse form as a builder would sum the same terms: in one block at counted places, or in
// bins. With `merge_rule`, each key's values are merged as the builder's term map merges them.
Poly ExpandPacked(const Poly& p, const FlatImages& flat, const Preparation& preparation, IndexType V,
                  bool merge_rule = false) {
    const auto build = merge_rule ? &BuildQuadCsrByMergeRule : &BuildQuadCsr;
    const std::uint64_t count = p.size();
    const std::uint64_t groups = preparation.Groups();
    const std::vector<std::size_t> bounds =
        WorkBalancedBounds(preparation.group_outputs, StandardChunkCount(preparation.expected));
    const std::uint64_t tasks = bounds.size() - 1;
    auto expand = [&](std::uint64_t t, auto&& put) {
        ExpandPackedRange(p, flat, V, TermGroupBegin(count, groups, bounds[t]),
                          TermGroupBegin(count, groups, bounds[t + 1]), put);
    };
    Poly result;
    result.allocator = p.allocator;
    // With fewer terms per row than tasks (a chain's few terms per variable), the form is summed in
    // bins, the terms expanded twice instead of kept in one block of all of them; otherwise (or
    // when a few bins would hold most terms, or each key's values follow the merge rule) in one
    // block at counted places.
    if (!merge_rule && tasks >= 2 && preparation.expected / (std::uint64_t{V} + 2) < tasks) {
        if (std::optional<QuadCsr> form = BuildQuadCsrInBins(tasks, V, expand)) {
            result.sparse_form = std::make_shared<const QuadCsr>(std::move(*form));
            return result;
        }
    }
    MiPodVector<std::uint64_t> keys;
    MiPodVector<double> values;
    ResizeOnHugePages(keys, preparation.expected);
    ResizeOnHugePages(values, preparation.expected);
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t t = first; t < last; ++t) {
            std::uint64_t at = preparation.group_outputs[bounds[t]];
            expand(t, [&](std::uint64_t key, double c) {
                keys[at] = key;
                values[at++] = c;
            });
        }
    });
    const QuadTermBlock block{{keys.data(), keys.size()}, {values.data(), values.size()}};
    result.sparse_form = std::make_shared<const QuadCsr>(build({&block, 1}, V));
    return result;
}

// The sums of two products below round each product once, as the sums of the expanded terms do;
// a fused multiply-add would round differently. (Restored after them: the core compiles in unity
// batches.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

// The expansion when every variable of the polynomial is replaced and every image is a block
// (FlatImages::blocks). The product of two variables is then a block of entries of the form: the
// rows of the bits of the one whose bits come first, the columns of the bits of the other, with no
// entry any other term reaches; a square adds the pairs of its own bits (two products each) and
// the bits themselves (x x = x), and a linear term the bits. So the form is written where it
// stands, without placing and summing the expanded terms: each row of the polynomial's own sparse
// form over the slots of its variables (the owner's partners in slot order, which is the order of
// their bits) gives the rows of the owner's bits, and each bit's entry of the linear row sums at
// most two values, of the square and of the linear term, whose sum the order of addition does
// not change. With weights of magnitude 1 or more no product of a coefficient that is not zero
// is zero, and no sum of two is taken by the merge rule in another way than by adding them, so
// the form is the one either build gives.
class BlockExpansion {
public:
    // `expected`: the terms the expansion yields before merging, which sizes the passes.
    BlockExpansion(const Poly& p, const FlatImages& flat, std::uint64_t expected)
        : p_(p), flat_(flat), S_(flat.keys.size()), expected_(expected) {}

    // The form over V variables; nothing when a coefficient counts as zero, or a term holds more
    // than two variables (left to the general expansion).
    std::optional<QuadCsr> Build(IndexType V) {
        const auto none = static_cast<IndexType>(S_);
        // A sparse form of the polynomial is read in place, its ids taken to slots as they are
        // read, when the slots ascend with them (its rows and columns are then those of the form
        // over slots) and its constant comes last, as in the form over slots.
        if (p_.sparse_form && !p_.sparse_form->constant_first) {
            const QuadCsr& form = *p_.sparse_form;
            const IndexType form_none = form.no_variable;
            const IndexType* ids = form.column_variables.data();
            // Slot + 1 by id less first (0: none).
            const std::uint32_t* slots = flat_.slot_of.data();
            const IndexType first = flat_.first_id;
            auto column = [ids, slots, first, form_none, none](std::uint64_t k) {
                return ids[k] == form_none ? none : static_cast<IndexType>(slots[ids[k] - first] - 1);
            };
            if (RenameRows(form)) {
                if (std::optional<QuadCsr> result = Write(V, form.row_offsets, form.values, column)) return result;
            }
        }
        if (!BuildSlotForm()) return std::nullopt;
        const IndexType* slots = built_.column_variables.data();
        return Write(V, built_.row_offsets, built_.values, [slots](std::uint64_t k) { return slots[k]; });
    }

private:
    IndexType SlotOf(IndexType id) const noexcept { return static_cast<IndexType>(flat_.Slot(id) - 1); }

    // The rows of the polynomial's sparse form as slots; false unless they ascend.
    bool RenameRows(const QuadCsr& form) {
        const std::size_t rows = form.row_variables.size();
        rows_.resize(rows);
        rows_[rows - 1] = static_cast<IndexType>(S_);
        for (std::size_t i = 0; i + 1 < rows; ++i) {
            rows_[i] = SlotOf(form.row_variables[i]);
            if (i > 0 && rows_[i - 1] >= rows_[i]) return false;
        }
        return true;
    }

    // The polynomial's sparse form over slots (S for no variable), built from its terms read
    // into packed keys over slots.
    bool BuildSlotForm() {
        const std::uint64_t count = p_.size();
        MiPodVector<std::uint64_t> keys;
        MiPodVector<double> values;
        ResizeOnHugePages(keys, count);
        ResizeOnHugePages(values, count);
        const auto none = static_cast<IndexType>(S_);
        const std::vector<char> parts = ParallelFor<std::uint64_t>(
            0, count, StandardChunkCount(count), [&](std::uint64_t first, std::uint64_t last) {
                bool ok = true;
                std::uint64_t at = first;
                p_.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double c) {
                    ok = ok && ids.size() <= 2 && !IsZeroCoefficient(c);
                    IndexType a = ids.size() > 0 ? SlotOf(ids[0]) : none;
                    IndexType b = ids.size() > 1 ? SlotOf(ids[1]) : none;
                    if (a > b) std::swap(a, b);
                    keys[at] = ids.size() == 1 ? PackKey(none, a) : PackKey(a, b);
                    values[at++] = c;
                });
                return static_cast<char>(ok);
            });
        if (!std::ranges::all_of(parts, [](char ok) { return ok != 0; })) return false;
        const QuadTermBlock block{{keys.data(), keys.size()}, {values.data(), values.size()}};
        built_ = BuildQuadCsr({&block, 1}, none);
        rows_.assign(built_.row_variables.begin(), built_.row_variables.end());
        return true;
    }

    // The form from the form over slots (rows_, offsets, column(k) the slot of entry k, values);
    // nothing when its columns do not ascend from each row's slot.
    template <class Column>
    std::optional<QuadCsr> Write(IndexType V, std::span<const std::uint64_t> offsets, std::span<const double> values,
                                 Column&& column);

    const Poly& p_;
    const FlatImages& flat_;
    std::uint64_t S_;  // the slots
    std::uint64_t expected_;
    std::vector<IndexType> rows_;
    QuadCsr built_;
};

template <class Column>
std::optional<QuadCsr> BlockExpansion::Write(IndexType V, std::span<const std::uint64_t> offsets,
                                             std::span<const double> coefficients, Column&& column) {
    const std::size_t real_rows = rows_.size() - 1;
    const auto none = static_cast<IndexType>(S_);
    const std::uint64_t linear_begin = offsets[real_rows];
    std::uint64_t linear_end = offsets[real_rows + 1];
    const bool constant = linear_begin < linear_end && column(linear_end - 1) == none;
    if (constant) --linear_end;
    // The images, read through plain pointers in the hot loops: slot s has bits begins[s] to
    // begins[s + 1] of the flat arrays.
    const std::uint64_t* begins = flat_.begins.data();
    const IndexType* image_ids = flat_.ids.data();
    const double* weights = flat_.coefficients.data();
    const IndexType* keys = flat_.keys.data();
    const IndexType* owners = rows_.data();

    // Tasks [0, chunks) take rows of the form over slots, of about equal terms, several per thread
    // so that rows of unequal images even out as the threads claim them; tasks from `chunks` take
    // ranges of slots for the linear row. Both passes (count, then write) run them all at once.
    const std::uint64_t standard = StandardChunkCount(expected_);
    const std::uint64_t chunks =
        standard == 1 ? 1 : std::min<std::uint64_t>(std::max<std::uint64_t>(real_rows, 1), 4 * standard);
    const std::uint64_t linear_chunks = StandardChunkCount(S_ + linear_end - linear_begin);
    const std::uint64_t tasks = chunks + linear_chunks;
    const std::vector<std::size_t> bounds = WorkBalancedBounds(offsets.first(real_rows + 1), chunks);
    auto slot_range = [&](std::uint64_t c) { return std::pair{S_ * c / linear_chunks, S_ * (c + 1) / linear_chunks}; };

    // The linear row over slots [low, high): each slot's bits, from its square (x x = x) and its
    // linear term, as emit(column, value).
    auto linear_terms = [&](std::uint64_t low, std::uint64_t high, auto&& emit) {
        std::size_t i = static_cast<std::size_t>(std::lower_bound(owners, owners + real_rows, low) - owners);
        std::uint64_t l = linear_begin;
        for (std::uint64_t count = linear_end - linear_begin; count > 0;) {
            const std::uint64_t half = count / 2;
            if (column(l + half) < low) {
                l += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        for (;;) {
            const IndexType row = i < real_rows ? owners[i] : none;
            const IndexType linear = l < linear_end ? column(l) : none;
            const IndexType slot = std::min(row, linear);
            if (slot >= high) return;
            const bool square = row == slot && column(offsets[i]) == slot;
            const double c_square = square ? coefficients[offsets[i]] : 0.0;
            const double c_linear = linear == slot ? coefficients[l] : 0.0;
            if (row == slot) ++i;
            if (linear == slot) ++l;
            if (!square && linear != slot) continue;
            const IndexType first = image_ids[begins[slot]];
            const double* w = weights + begins[slot];
            const std::uint64_t bits = begins[slot + 1] - begins[slot];
            for (std::uint64_t j = 0; j < bits; ++j) {
                double value;
                if (!square) {
                    value = c_linear * w[j];
                } else {
                    value = c_square * w[j] * w[j];
                    if (linear == slot) value += c_linear * w[j];
                }
                // A square and a linear term may cancel.
                if (!IsZeroCoefficient(value)) emit(static_cast<IndexType>(first + j), value);
            }
        }
    };

    // Per task: output rows and entries. The count also checks that the columns ascend from each
    // row's slot, and those of the linear row (a part of it per row task).
    std::vector<std::uint64_t> rows_before(tasks + 1, 0);
    std::vector<std::uint64_t> entries_before(tasks + 1, 0);
    const std::vector<char> in_order =
        ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t c = first; c < last; ++c) {
                std::uint64_t rows = 0;
                std::uint64_t entries = 0;
                if (c < chunks) {
                    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
                        const IndexType owner = owners[i];
                        std::uint64_t k = offsets[i];
                        IndexType previous = column(k);
                        if (previous < owner) return char{0};
                        const bool square = previous == owner;
                        std::uint64_t across = square ? 0 : begins[previous + 1] - begins[previous];
                        for (++k; k < offsets[i + 1]; ++k) {
                            const IndexType x = column(k);
                            if (x <= previous) return char{0};
                            across += begins[x + 1] - begins[x];
                            previous = x;
                        }
                        const std::uint64_t bits = begins[owner + 1] - begins[owner];
                        rows += bits == 0 ? 0 : across > 0 ? bits : (square ? bits - 1 : 0);
                        entries += bits * across + (square ? bits * (bits - 1) / 2 : 0);
                    }
                    const std::uint64_t length = linear_end - linear_begin;
                    const std::uint64_t from = std::max(linear_begin + length * c / chunks, linear_begin + 1);
                    for (std::uint64_t k = from; k < linear_begin + length * (c + 1) / chunks; ++k)
                        if (column(k) <= column(k - 1)) return char{0};
                } else {
                    const auto [low, high] = slot_range(c - chunks);
                    linear_terms(low, high, [&](IndexType, double) { ++entries; });
                }
                rows_before[c + 1] = rows;
                entries_before[c + 1] = entries;
            }
            return char{1};
        });
    if (!std::ranges::all_of(in_order, [](char ok) { return ok != 0; })) return std::nullopt;
    for (std::uint64_t c = 0; c < tasks; ++c) {
        rows_before[c + 1] += rows_before[c];
        entries_before[c + 1] += entries_before[c];
    }
    const std::uint64_t out_rows = rows_before[chunks];
    const std::uint64_t products = entries_before[chunks];
    const std::uint64_t total = entries_before[tasks] + (constant ? 1 : 0);

    QuadCsr form;
    form.no_variable = V;
    form.row_variables.resize(out_rows + 1);
    form.row_offsets.resize(out_rows + 2);
    ResizeOnHugePages(form.column_variables, total);
    ResizeOnHugePages(form.values, total);
    IndexType* row_ids = form.row_variables.data();
    std::uint64_t* row_offsets = form.row_offsets.data();
    IndexType* columns = form.column_variables.data();
    double* values = form.values.data();
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first, std::uint64_t last) {
        // A row's partners, read once for all the owner's bits.
        struct Partner {
            const double* weights;
            double c;
            IndexType first;
            std::uint32_t bits;
            bool owner_first;  // the owner has the smaller id: its weight multiplies first
        };
        std::vector<Partner> partners;
        for (std::uint64_t c = first; c < last; ++c) {
            std::uint64_t at = entries_before[c];
            if (c >= chunks) {
                const auto [low, high] = slot_range(c - chunks);
                linear_terms(low, high, [&](IndexType column_id, double value) {
                    columns[at] = column_id;
                    values[at++] = value;
                });
                continue;
            }
            std::uint64_t r = rows_before[c];
            for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
                const IndexType owner = owners[i];
                const std::uint64_t bits = begins[owner + 1] - begins[owner];
                if (bits == 0) continue;
                std::uint64_t k = offsets[i];
                const bool square = column(k) == owner;
                const double c_square = coefficients[k];
                const IndexType owner_key = keys[owner];
                partners.clear();
                for (k += square ? 1 : 0; k < offsets[i + 1]; ++k) {
                    const IndexType x = column(k);
                    const std::uint64_t x_begin = begins[x];
                    const auto x_bits = static_cast<std::uint32_t>(begins[x + 1] - x_begin);
                    if (x_bits == 0) continue;
                    partners.push_back(
                        Partner{weights + x_begin, coefficients[k], image_ids[x_begin], x_bits, owner_key < keys[x]});
                }
                const IndexType first_bit = image_ids[begins[owner]];
                const double* w = weights + begins[owner];
                for (std::uint64_t j = 0; j < bits; ++j) {
                    if (partners.empty() && (!square || j + 1 == bits)) continue;
                    row_ids[r] = static_cast<IndexType>(first_bit + j);
                    row_offsets[r++] = at;
                    const double wj = w[j];
                    // The expansion of the square meets the pair (j, m) as (m, j) first.
                    if (square) {
                        for (std::uint64_t m = j + 1; m < bits; ++m) {
                            columns[at] = static_cast<IndexType>(first_bit + m);
                            values[at++] = c_square * w[m] * wj + c_square * wj * w[m];
                        }
                    }
                    for (const Partner& x : partners) {
                        if (x.owner_first) {
                            const double cj = x.c * wj;
                            for (std::uint32_t m = 0; m < x.bits; ++m) {
                                columns[at + m] = x.first + m;
                                values[at + m] = cj * x.weights[m];
                            }
                        } else {
                            for (std::uint32_t m = 0; m < x.bits; ++m) {
                                columns[at + m] = x.first + m;
                                values[at + m] = x.c * x.weights[m] * wj;
                            }
                        }
                        at += x.bits;
                    }
                }
            }
        }
    });
    if (constant) {
        columns[total - 1] = V;
        values[total - 1] = coefficients[linear_end];
    }
    row_ids[out_rows] = V;
    row_offsets[out_rows] = products;
    row_offsets[out_rows + 1] = total;
    return form;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// The second pass: every term multiplied out over the images of its variables of `type`. The
// result is the same whether the terms run in one task or in chunks when every expanded term is
// a packed key: chunks append in order, and the sparse form sums each key's values in input
// order. Otherwise the order of the term map depends on the order of insertion, and one task
// keeps it.
// Where the builder declines the sparse form, a result of at least MinSparseTerms(kept_variables)
// terms, for `kept_variables` at most MaxSparseVariables that bound what the renumbering keeps
// (UnknownKeptVariables when something else reads the result first), is built as the sparse form
// of the terms that the builder's term map would hold, over the allocator's whole count: the
// renumbering turns that term map into this form.
Poly ExpandImages(const Poly& p, VariableType type, const FlatImages& flat, const Preparation& preparation,
                  std::uint64_t kept_variables, std::source_location location) {
    PolyBuilder builder(p.allocator, preparation.expected, location);
    // Either build's form, written in place when the images allow.
    auto packed = [&](IndexType V, bool merge_rule) {
        if (preparation.replaced_only && flat.blocks) {
            if (std::optional<QuadCsr> form = BlockExpansion(p, flat, preparation.expected).Build(V)) {
                Poly result;
                result.allocator = p.allocator;
                result.sparse_form = std::make_shared<const QuadCsr>(std::move(*form));
                return result;
            }
        }
        return ExpandPacked(p, flat, preparation, V, merge_rule);
    };
    if (preparation.packed && builder.SparseVariableCount().has_value())
        return packed(*builder.SparseVariableCount(), false);
    if (preparation.packed && kept_variables <= MaxSparseVariables &&
        preparation.expected >= MinSparseTerms(kept_variables)) {
        Poly expanded = packed(static_cast<IndexType>(p.allocator->records.size()), true);
        if (expanded.size() >= MinSparseTerms(kept_variables)) return expanded;
    }
    builder.AddExpandedTerms(p, preparation.expected, false, [&](auto& sink, std::span<const IndexType> term, double c) {
        ExpandTerm(sink, p, type, flat, term, c);
    });
    return builder.Build();
}

std::uint64_t BitLength(std::uint64_t x) noexcept { return x == 0 ? 0 : 64 - static_cast<std::uint64_t>(__builtin_clzll(x)); }

// The method an Integer encoding of range D (upper - lower) uses, Default resolved, and the
// number of Binary variables it takes.
struct IntegerEncodingPlan {
    IntegerEncodingMethod method;
    std::uint64_t variables;
};
IntegerEncodingPlan PlanIntegerEncoding(std::uint64_t range, IntegerEncodingMethod method) {
    const std::uint64_t D = range;
    const std::uint64_t unary = D;
    const auto linear = static_cast<std::uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(D) + 0.25) - 0.5));
    const std::uint64_t binary = BitLength(D);

    IntegerEncodingMethod chosen = method;
    switch (method) {
        case IntegerEncodingMethod::Unary:
        case IntegerEncodingMethod::Linear:
        case IntegerEncodingMethod::Binary:
            break;
        case IntegerEncodingMethod::Default:
            if (binary < linear && binary < unary) {
                chosen = IntegerEncodingMethod::Binary;
            } else if (linear < unary) {
                chosen = IntegerEncodingMethod::Linear;
            } else {
                chosen = IntegerEncodingMethod::Unary;
            }
            break;
        default:
            throw std::logic_error("Unknown IntegerEncodingMethod");
    }
    const std::uint64_t n = chosen == IntegerEncodingMethod::Unary    ? unary
                            : chosen == IntegerEncodingMethod::Linear ? linear
                                                                      : binary;
    return {chosen, n};
}

// Whether the encodings of every variable of `type` with an id in `ids` add at most `room` Binary
// variables (records that cannot be encoded count none: converting them fails). Only the ids of
// the polynomials get images, so the scan costs their range, not an allocator that holds many
// other variables.
bool EncodingsFit(const VariableAllocator& allocator, VariableType type, std::uint32_t method, std::uint64_t room,
                  IdRange ids) {
    if (type == VariableType::Integer && method > static_cast<std::uint32_t>(IntegerEncodingMethod::Default))
        return false;
    const auto& records = allocator.records;
    const std::size_t end = std::min<std::size_t>(ids.end, records.size());
    const std::size_t begin = std::min<std::size_t>(ids.first, end);
    // Summed on the pool; a part that alone passes `room` stops there, as the largest count.
    const std::vector<std::uint64_t> parts = ParallelFor<std::size_t>(
        begin, end, StandardChunkCount(end - begin), [&](std::size_t first, std::size_t last) {
            std::uint64_t total = 0;
            // Variables of an array share their bounds, and so their count.
            std::optional<VariableRecord> counted;
            std::uint64_t counted_added = 0;
            for (std::size_t k = first; k < last; ++k) {
                const VariableRecord record = records[k];
                if (record.type != type || !record.lower_bound || !record.upper_bound) continue;
                std::uint64_t added = method & 0xffu;
                if (type == VariableType::Integer) {
                    if (counted && record.lower_bound == counted->lower_bound &&
                        record.upper_bound == counted->upper_bound) {
                        added = counted_added;
                    } else {
                        const double lower = std::ceil(*record.lower_bound);
                        const double upper = std::floor(*record.upper_bound);
                        if (lower > upper || !(upper - lower < TwoToThe64)) continue;
                        added = PlanIntegerEncoding(static_cast<std::uint64_t>(upper - lower),
                                                    static_cast<IntegerEncodingMethod>(method))
                                    .variables;
                        counted = record;
                        counted_added = added;
                    }
                }
                if (added > room - total) return std::numeric_limits<std::uint64_t>::max();
                total += added;
            }
            return total;
        });
    std::uint64_t total = 0;
    for (const std::uint64_t part : parts) {
        if (part > room - total) return false;
        total += part;
    }
    return true;
}

// The ids that hold every variable of a polynomial: a sparse form's are read off its rows, a large
// term map's keys are read on the pool.
IdRange UsedIds(const PolyValRefVariant& handle) {
    const Poly& p = PolyOf(handle);
    const std::uint64_t count = p.size();
    const std::uint64_t chunks = p.sparse_form ? 1 : StandardChunkCount(count / 4);
    if (chunks == 1) return UsedIdRange(handle);
    const std::vector<IdRange> parts = ParallelFor<std::uint64_t>(0, count, chunks, [&](std::uint64_t first, std::uint64_t last) {
        IdRange range;
        p.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double) {
            // A key's ids are sorted: its first and last bound it.
            if (ids.empty()) return;
            range = range.Union(IdRange{ids.front(), ids.back() + 1});
        });
        return range;
    });
    IdRange range;
    for (const IdRange& part : parts) range = range.Union(part);
    return range;
}

// Whether the expansions may wait until every image exists. A PolyBuilder chooses the sparse
// form by the variable count when it starts, and an expansion made right after its own images
// sees fewer variables than one made after all of them; the choice is the same for every count
// from SparseTermCap / 4 (where the term threshold stops growing) to MaxSparseVariables, and for
// every count above it (no sparse form), as in an allocator where earlier conversions of the
// model left their variables. `used` holds the ids of the polynomials.
bool ExpansionsMayWait(const VariableAllocator& allocator, VariableType type, std::uint32_t method, IdRange used) {
    const std::uint64_t count = allocator.records.size();
    if (count < SparseTermCap / 4) return false;
    if (count > MaxSparseVariables) return EncodingsFit(allocator, type, method, MaxVariableCount - count, used);
    return EncodingsFit(allocator, type, method, MaxSparseVariables - count, used);
}

// Every polynomial of `polys` replaced by its expansion, as preparing and expanding each in turn
// would give. When the expansions may wait, the images are made first (in the same order) and
// the expansions, which then only read, run on the pool.
void ConvertToBinary(std::span<PolyValRefVariant* const> polys, VariableType type, ImageMaker make,
                     std::uint32_t method, ImageTable& images, TypeChangeUse use, std::uint64_t kept_variables,
                     std::source_location location) {
    // A polynomial without an allocator has no variable to encode: it stays as it is, held by
    // value like every converted one.
    const VariableAllocator* shared = nullptr;
    bool one_allocator = true;
    for (PolyValRefVariant* handle : polys) {
        const VariableAllocator* allocator = PolyOf(*handle).allocator.get();
        if (allocator == nullptr) continue;
        if (shared == nullptr) shared = allocator;
        one_allocator = one_allocator && allocator == shared;
    }
    // The polynomials' ids are those of the stage: images add only Binary variables.
    IdRange used;
    if (one_allocator)
        for (PolyValRefVariant* handle : polys) used = used.Union(UsedIds(*handle));
    FlatImages flat(used);
    // What the renumbering keeps, once every image exists: the variables in use before, and the
    // new ones.
    std::uint64_t kept = UnknownKeptVariables;
    auto expand = [&](PolyValRefVariant& handle, const Preparation& preparation) {
        const Poly& p = PolyOf(handle);
        if (!p.allocator) {
            handle = PolyValRefVariant(std::in_place_index<0>, p);
        } else {
            handle = PolyValRefVariant(std::in_place_index<0>, ExpandImages(p, type, flat, preparation, kept, location));
        }
    };
    // With one allocator every image the table gains is one the flat copies meet first, so a table
    // empty at the start never needs a lookup.
    const bool only_met_in_table = one_allocator && images.empty();
    auto prepare = [&](const PolyValRefVariant& handle) {
        const Poly& p = PolyOf(handle);
        return p.allocator ? PrepareImages(p, type, images, flat, make, method, only_met_in_table) : Preparation{};
    };
    if (shared == nullptr || !one_allocator || !ExpansionsMayWait(*shared, type, method, used)) {
        for (PolyValRefVariant* handle : polys) {
            // Polynomials of several allocators: each reads flat copies of its own.
            const VariableAllocator* allocator = PolyOf(*handle).allocator.get();
            if (!one_allocator && allocator != nullptr) flat = FlatImages(UsedIds(*handle));
            expand(*handle, prepare(*handle));
        }
        return;
    }
    std::vector<Preparation> preparations(polys.size());
    // Chunks are cut by expected terms: a model's few long rows often come after its many short
    // ones, and chunks cut by count would leave them all to one thread.
    std::vector<std::uint64_t> work(polys.size() + 1, 0);
    const std::uint64_t count_before = shared->records.size();
    for (std::size_t k = 0; k < polys.size(); ++k) {
        preparations[k] = prepare(*polys[k]);
        work[k + 1] = work[k] + preparations[k].expected + 1;
    }
    if (use == TypeChangeUse::Renumbered && kept_variables != UnknownKeptVariables)
        kept = kept_variables + (shared->records.size() - count_before);
    ParallelForByWork(work, StandardChunkCount(work.back()), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) expand(*polys[k], preparations[k]);
    });
}

IntegerImagePlan PlanIntegerRange(double lower, double upper, IntegerEncodingMethod method) {
    const double r = upper - lower;
    if (!(r < TwoToThe64)) {
        throw std::overflow_error(fmt::format(
            "The range {} of the integer variable is too wide to encode. Narrow its bounds so that the difference is "
            "less than {:.0f}",
            r, TwoToThe64));
    }
    const auto D = static_cast<std::uint64_t>(r);
    const auto [chosen, n] = PlanIntegerEncoding(D, method);
    if (n > MaxEncodingVariables) {
        throw std::overflow_error(fmt::format(
            "Integer encoding by {} requires {} binary variables, which exceeds the maximum number {}. Give "
            "IntegerEncodingMethod.Binary, or narrow the bounds of the variable",
            chosen, n, MaxEncodingVariables));
    }
    return {lower, D, chosen, n};
}

IntegerImagePlan PlanIntegerImage(const VariableRecord& record, const VariableAllocator& allocator,
                                  IntegerEncodingMethod method) {
    if (!record.lower_bound || !record.upper_bound) throw std::invalid_argument(IntegerInfiniteBoundsMessage);
    const double lower = std::ceil(*record.lower_bound);
    const double upper = std::floor(*record.upper_bound);
    // Bounds such as [0.2, 0.8] leave no integer; their negative range must not wrap into a huge
    // unsigned count below.
    if (lower > upper) {
        throw std::invalid_argument(fmt::format(fmt::runtime(NoIntegerInBoundsMessage), allocator.GetName(record.id),
                                                ShortestDoubleText(*record.lower_bound),
                                                ShortestDoubleText(*record.upper_bound)));
    }
    return PlanIntegerRange(lower, upper, method);
}

double IntegerCoefficient(const IntegerImagePlan& plan, std::uint64_t k) {
    const std::uint64_t n = plan.variables;
    const std::uint64_t D = plan.range;
    switch (plan.method) {
        case IntegerEncodingMethod::Linear:
            return k + 1 < n ? static_cast<double>(k + 1) : static_cast<double>(D - n * (n - 1) / 2);
        case IntegerEncodingMethod::Binary:
            return k + 1 < n ? std::ldexp(1.0, static_cast<int>(k))
                             : static_cast<double>(D + 1 - (std::uint64_t{1} << (n - 1)));
        default:
            return 1.0;
    }
}

Poly BuildIntegerImage(const IntegerImagePlan& plan, IndexType first,
                       const std::shared_ptr<VariableAllocator>& allocator) {
    const std::uint64_t n = plan.variables;
    if (n == 0) {
        Poly constant;
        constant.allocator = allocator;
        constant += plan.lower;
        return constant;
    }
    // Most images are a few terms, which a builder would keep in its term map: they are made in
    // place.
    Poly direct;
    const bool in_place = BuilderUsesTermMap(allocator.get(), n + 1);
    std::optional<PolyBuilder> builder;
    if (in_place) {
        direct.allocator = allocator;
        direct.terms.reserve(n + 1);
        if (!IsZeroCoefficient(plan.lower)) direct.Expression().Merge(Symbols(), plan.lower);
    } else {
        builder.emplace(allocator, n + 1, std::source_location::current());
        builder->AddConstant(plan.lower);
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        const double coefficient = IntegerCoefficient(plan, k);
        if (in_place) {
            direct.Expression().Merge(Symbols::One(static_cast<IndexType>(first + k)), coefficient);
        } else {
            builder->AddLinearTerm(static_cast<IndexType>(first + k), coefficient);
        }
    }
    return in_place ? std::move(direct) : builder->Build();
}

}  // namespace

void IntegerToBinaryAll(std::span<PolyValRefVariant* const> polys, IntegerEncodingMethod method, ImageTable& images,
                        TypeChangeUse use, std::uint64_t kept_variables) {
    ConvertToBinary(polys, VariableType::Integer, &MakeIntegerImages, static_cast<std::uint32_t>(method), images, use,
                    kept_variables, std::source_location::current());
}

void RealToBinaryAll(std::span<PolyValRefVariant* const> polys, RealEncodingMethod method, ImageTable& images,
                     TypeChangeUse use, std::uint64_t kept_variables) {
    const auto value = static_cast<std::uint32_t>(method);
    ConvertToBinary(polys, VariableType::Real, &MakeRealImages, value, images, use, kept_variables,
                    std::source_location::current());
}

Poly EncodeInteger(double lower, double upper, IntegerEncodingMethod method,
                   const std::shared_ptr<VariableAllocator>& allocator) {
    const IntegerImagePlan plan = PlanIntegerRange(lower, upper, method);
    return BuildIntegerImage(plan, allocator->AppendVariables(VariableType::Binary, plan.variables), allocator);
}

std::uint64_t DrawEncodingWeight() {
    // Lemire's multiply-and-reject over the generator's 32-bit outputs: the low half of the
    // product is refused below (2^32 - range) mod range, so every weight is equally likely.
    constexpr std::uint64_t threshold = ((std::uint64_t{1} << 32) - WeightRange) % WeightRange;
    Pcg32& generator = RandomGenerator();
    for (;;) {
        const std::uint64_t m = std::uint64_t{generator()} * WeightRange;
        if ((m & 0xffffffffULL) >= threshold) return 1 + (m >> 32);
    }
}

Poly EncodeReal(double lower, double upper, RealEncodingMethod method,
                const std::shared_ptr<VariableAllocator>& allocator) {
    const double r = upper - lower;
    if (r >= -ZeroTolerance && r <= ZeroTolerance) {
        Poly constant;
        constant.allocator = allocator;
        constant += lower;
        return constant;
    }
    const auto value = static_cast<std::uint32_t>(method);
    if ((value & ~0xffu) != 0x100u) throw std::logic_error("Unknown RealEncodingMethodType");
    const std::uint32_t n = value & 0xffu;
    const IndexType first = allocator->AppendVariables(VariableType::Binary, n);
    std::vector<double> weights(n);
    double sum = 0.0;
    for (auto& w : weights) {
        w = static_cast<double>(DrawEncodingWeight());
        sum += w;
    }
    PolyBuilder builder(allocator, std::uint64_t{n} + 1, std::source_location::current());
    builder.AddConstant(lower);
    for (std::uint32_t i = 0; i < n; ++i) builder.AddLinearTerm(first + i, (weights[i] * r) / sum);
    return builder.Build();
}

}  // namespace libvek::detail
