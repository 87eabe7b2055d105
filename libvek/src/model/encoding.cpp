// Integer and Real encodings: the images of single variables and the expansion of polynomials
// over them. Both conversions make every image first (in the order the variables are first met,
// which fixes the ids of the new variables; the Integer images of a polynomial take their
// variables in one run and are built on the pool), copy the images into flat arrays, and then
// multiply out each term into one builder reserved for the exact number of expanded terms: in
// chunks on the pool when every expanded term is a packed key of the sparse form, since the result
// is then the same. The polynomials of a stage expand on the pool.
#include "libvek/model/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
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
// every thread: the terms of the image of variable `id` are the entries begins[slot_of[id] - 1] to
// begins[slot_of[id]], in the image's storage order, Constant standing for the constant term.
struct FlatImages {
    static constexpr IndexType Constant = std::numeric_limits<IndexType>::max();
    static constexpr std::uint32_t Met = std::numeric_limits<std::uint32_t>::max();

    std::vector<std::uint32_t> slot_of;  // by variable id: 0 before the variable is met, Met while
                                         // its image is being made
    std::vector<std::uint64_t> begins{0};
    std::vector<IndexType> ids;
    std::vector<double> coefficients;
    bool linear = true;  // every image term has at most one variable

    explicit FlatImages(std::size_t variable_count) : slot_of(variable_count, 0) {}

    // The image of `id`, entry k of `images`.
    void Add(IndexType id, const ImageTable& images, std::size_t k) {
        static_assert(Constant == ImageTable::ConstantTerm);
        if (images.IsLinearAt(k)) {
            ids.insert(ids.end(), images.LinearIdsAt(k).begin(), images.LinearIdsAt(k).end());
            coefficients.insert(coefficients.end(), images.LinearCoefficientsAt(k).begin(),
                                images.LinearCoefficientsAt(k).end());
        } else {
            images.PolyAt(k).ForEachTerm([&](const Symbols& term, double c) {
                linear = linear && term.size() <= 1;
                ids.push_back(term.size() == 0 ? Constant : term.front());
                coefficients.push_back(c);
            });
        }
        begins.push_back(ids.size());
        slot_of[id] = static_cast<std::uint32_t>(begins.size() - 1);
    }
    std::uint64_t Begin(IndexType id) const noexcept { return begins[slot_of[id] - 1]; }
    std::uint64_t End(IndexType id) const noexcept { return begins[slot_of[id]]; }
};

// What the first pass learns of a polynomial: the number of terms its expansion yields (before
// merging), and whether every expanded term is a packed key of a sparse form (degree at most 2,
// no repeated variable that stays a square), so that the expansion may run in chunks.
struct Preparation {
    std::uint64_t expected = 0;
    bool packed = true;
};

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

// Makes the Integer images of `fresh`, in order, appending all their variables at once (as one
// call per variable would, since consecutive runs of the Binary scalar name merge into one name
// group). A variable that cannot be encoded fails after the images before it are recorded.
void MakeIntegerImages(std::span<const IndexType> fresh, const std::shared_ptr<VariableAllocator>& allocator,
                       std::uint32_t method, ImageTable& images) {
    std::vector<IntegerImagePlan> plans;
    plans.reserve(fresh.size());
    std::exception_ptr failure;
    std::uint64_t total = 0;
    try {
        for (const IndexType id : fresh) {
            plans.push_back(
                PlanIntegerImage(allocator->records[id], *allocator, static_cast<IntegerEncodingMethod>(method)));
            total += plans.back().variables;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const IndexType first = allocator->AppendVariables(VariableType::Binary, total);
    std::vector<IndexType> firsts(plans.size());
    std::uint64_t next = first;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        firsts[k] = static_cast<IndexType>(next);
        next += plans[k].variables;
    }
    // Images of a few terms (which the builder would keep in its term map) are written flat into
    // the table, the constant first as BuildIntegerImage stores it.
    bool flat = true;
    for (const IntegerImagePlan& plan : plans)
        flat = flat && (plan.variables == 0 || BuilderUsesTermMap(allocator.get(), plan.variables + 1));
    if (flat) {
        std::vector<std::uint64_t> begins(plans.size() + 1, 0);
        for (std::size_t k = 0; k < plans.size(); ++k)
            begins[k + 1] = begins[k] + plans[k].variables + (IsZeroCoefficient(plans[k].lower) ? 0 : 1);
        images.AppendLinearImages(
            std::span<const IndexType>(fresh.data(), plans.size()), [&](std::size_t k) { return begins[k]; },
            allocator, [&](std::size_t k, IndexType* ids, double* coefficients) {
                const IntegerImagePlan& plan = plans[k];
                if (!IsZeroCoefficient(plan.lower)) {
                    *ids++ = ImageTable::ConstantTerm;
                    *coefficients++ = plan.lower;
                }
                for (std::uint64_t j = 0; j < plan.variables; ++j) {
                    ids[j] = static_cast<IndexType>(firsts[k] + j);
                    coefficients[j] = IntegerCoefficient(plan, j);
                }
            });
        if (failure) std::rethrow_exception(failure);
        return;
    }
    std::vector<Poly> made(plans.size());
    ParallelFor<std::size_t>(0, plans.size(), StandardChunkCount(total + plans.size()),
                             [&](std::size_t begin, std::size_t end) {
                                 for (std::size_t k = begin; k < end; ++k)
                                     made[k] = BuildIntegerImage(plans[k], firsts[k], allocator);
                             });
    for (std::size_t k = 0; k < plans.size(); ++k) images.TryEmplace(fresh[k], std::move(made[k]));
    if (failure) std::rethrow_exception(failure);
}

// The first pass: images for every variable of `type` not yet in `images`, in the order met, and
// their flat copies.
Preparation PrepareImages(const Poly& p, VariableType type, ImageTable& images, FlatImages& flat, ImageMaker make,
                          std::uint32_t method) {
    const VariableAllocator* allocator = p.allocator.get();
    Preparation preparation;
    std::vector<IndexType> met;
    p.ForEachTerm([&](const Symbols& ids, double) {
        if (ids.size() > 2) preparation.packed = false;
        IndexType previous = FlatImages::Constant;
        for (IndexType id : ids) {
            const VariableType variable_type = VariableTypeOf(allocator, id);
            if (variable_type != type) {
                if (id == previous && variable_type != VariableType::Binary) preparation.packed = false;
                previous = id;
                continue;
            }
            previous = id;
            if (flat.slot_of[id] != 0) continue;
            flat.slot_of[id] = FlatImages::Met;
            met.push_back(id);
        }
    });
    std::vector<IndexType> fresh;
    for (const IndexType id : met) {
        if (!images.Contains(id)) fresh.push_back(id);
    }
    make(fresh, p.allocator, method, images);
    for (const IndexType id : met) flat.Add(id, images, *images.Position(id));
    preparation.packed = preparation.packed && flat.linear;

    p.ForEachTerm([&](const Symbols& ids, double) {
        std::uint64_t product = 1;
        for (IndexType id : ids) {
            if (VariableTypeOf(allocator, id) == type) product *= flat.End(id) - flat.Begin(id);
        }
        preparation.expected += product;
    });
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
        if (flat.slot_of[*it] == 0 || flat.slot_of[*it] == FlatImages::Met)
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

// The second pass: every term multiplied out over the images of its variables of `type`. The
// result is the same whether the terms run in one task or in chunks when every expanded term is
// a packed key: chunks append in order, and the sparse form sums each key's values in input
// order. Otherwise the order of the term map depends on the order of insertion, and one task
// keeps it.
Poly ExpandImages(const Poly& p, VariableType type, const FlatImages& flat, const Preparation& preparation,
                  std::source_location location) {
    PolyBuilder builder(p.allocator, preparation.expected, location);
    builder.AddExpandedTerms(p, preparation.expected, preparation.packed && builder.SparseVariableCount().has_value(),
                             [&](auto& sink, std::span<const IndexType> term, double c) {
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

// Whether the encodings of every variable of `type` in the allocator add at most `room` Binary
// variables (records that cannot be encoded count none: converting them fails).
bool EncodingsFit(const VariableAllocator& allocator, VariableType type, std::uint32_t method, std::uint64_t room) {
    if (type == VariableType::Integer && method > static_cast<std::uint32_t>(IntegerEncodingMethod::Default))
        return false;
    std::uint64_t total = 0;
    for (const VariableRecord& record : allocator.records) {
        if (record.type != type || !record.lower_bound || !record.upper_bound) continue;
        std::uint64_t added = method & 0xffu;
        if (type == VariableType::Integer) {
            const double lower = std::ceil(*record.lower_bound);
            const double upper = std::floor(*record.upper_bound);
            if (lower > upper || !(upper - lower < TwoToThe64)) continue;
            added = PlanIntegerEncoding(static_cast<std::uint64_t>(upper - lower),
                                        static_cast<IntegerEncodingMethod>(method))
                        .variables;
        }
        if (added > room - total) return false;
        total += added;
    }
    return true;
}

// Whether the expansions may wait until every image exists. A PolyBuilder chooses the sparse
// form by the variable count when it starts, and an expansion made right after its own images
// sees fewer variables than one made after all of them; the choice is the same for every count
// from SparseTermCap / 4 (where the term threshold stops growing) to MaxSparseVariables.
bool ExpansionsMayWait(const VariableAllocator& allocator, VariableType type, std::uint32_t method) {
    const std::uint64_t count = allocator.records.size();
    if (count < SparseTermCap / 4 || count > MaxSparseVariables) return false;
    return EncodingsFit(allocator, type, method, MaxSparseVariables - count);
}

// Every polynomial of `polys` replaced by its expansion, as preparing and expanding each in turn
// would give. When the expansions may wait, the images are made first (in the same order) and
// the expansions, which then only read, run on the pool.
void ConvertToBinary(std::span<PolyValRefVariant* const> polys, VariableType type, ImageMaker make,
                     std::uint32_t method, ImageTable& images, std::source_location location) {
    // A polynomial without an allocator has no variable to encode: it stays as it is, held by
    // value like every converted one.
    const VariableAllocator* shared = nullptr;
    bool one_allocator = true;
    std::size_t variable_count = 0;
    for (PolyValRefVariant* handle : polys) {
        const VariableAllocator* allocator = PolyOf(*handle).allocator.get();
        if (allocator == nullptr) continue;
        if (shared == nullptr) shared = allocator;
        one_allocator = one_allocator && allocator == shared;
        variable_count = std::max(variable_count, allocator->records.size());
    }
    // Ids met later are below the count before the first image: images add only Binary variables.
    FlatImages flat(variable_count);
    auto expand = [&](PolyValRefVariant& handle, const Preparation& preparation) {
        const Poly& p = PolyOf(handle);
        if (!p.allocator) {
            handle = PolyValRefVariant(std::in_place_index<0>, p);
        } else {
            handle = PolyValRefVariant(std::in_place_index<0>, ExpandImages(p, type, flat, preparation, location));
        }
    };
    auto prepare = [&](const PolyValRefVariant& handle) {
        const Poly& p = PolyOf(handle);
        return p.allocator ? PrepareImages(p, type, images, flat, make, method) : Preparation{};
    };
    if (shared == nullptr || !one_allocator || !ExpansionsMayWait(*shared, type, method)) {
        for (PolyValRefVariant* handle : polys) {
            // Polynomials of several allocators: each reads flat copies of its own.
            const VariableAllocator* allocator = PolyOf(*handle).allocator.get();
            if (!one_allocator && allocator != nullptr) flat = FlatImages(allocator->records.size());
            expand(*handle, prepare(*handle));
        }
        return;
    }
    std::vector<Preparation> preparations(polys.size());
    // Chunks are cut by expected terms: a model's few long rows often come after its many short
    // ones, and chunks cut by count would leave them all to one thread.
    std::vector<std::uint64_t> work(polys.size() + 1, 0);
    for (std::size_t k = 0; k < polys.size(); ++k) {
        preparations[k] = prepare(*polys[k]);
        work[k + 1] = work[k] + preparations[k].expected + 1;
    }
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

void IntegerToBinaryAll(std::span<PolyValRefVariant* const> polys, IntegerEncodingMethod method, ImageTable& images) {
    ConvertToBinary(polys, VariableType::Integer, &MakeIntegerImages, static_cast<std::uint32_t>(method), images,
                    std::source_location::current());
}

void RealToBinaryAll(std::span<PolyValRefVariant* const> polys, RealEncodingMethod method, ImageTable& images) {
    const auto value = static_cast<std::uint32_t>(method);
    ConvertToBinary(polys, VariableType::Real, &MakeRealImages, value, images, std::source_location::current());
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
