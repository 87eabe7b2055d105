// The Binary/Ising change of a polynomial of degree above 2, on the worker pool.
//
// The term walk expands every term, in storage order, into one term per subset of its replaced
// variables (masks upward) and merges each into a term map under the zero rule. Here the terms are
// read in place, and every expanded term becomes a flat record, merged by the term map's rule as
// the walk merges it (poly/expanded_term_merge.hpp). The tables by id are advised onto huge pages:
// at 10^7 terms they are freshly mapped.
#include "libvek/model/high_degree_type_change.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "libvek/poly/expanded_term_merge.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/bit_count.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/mi_allocator.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/release_storage.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

// Below this many terms the walk costs less than the set-up.
constexpr std::uint64_t MinHighDegreeTerms = 256;
constexpr std::uint32_t MaxHighDegree = expanded_terms::MaxWidth;
using expanded_terms::MaxGenerations;
using expanded_terms::Padding;
using expanded_terms::Record;

enum class HighDegreeRole : std::uint8_t { Absent, Replaced, Kept, Refused };

// The term's replaced ids moved to its back by the walk's partition, in the walk's order.
// Returns the number of replaced ids; ids holds the term's ids.
inline std::uint32_t PartitionTerm(const Symbols& term, const HighDegreeRole* role, IndexType* ids) {
    const std::uint32_t n = term.size();
    std::copy(term.data(), term.data() + n, ids);
    IndexType* split = std::partition(ids, ids + n, [&](IndexType id) { return role[id] != HighDegreeRole::Replaced; });
    return static_cast<std::uint32_t>(ids + n - split);
}

// What the expansion reads; its tables by id are freed once the terms are expanded.
struct Expansion {
    const Term* entries;
    std::vector<HighDegreeRole> role;
    std::vector<IndexType> partner;
    // |scale| and its sign by (k, picked).
    std::array<std::array<double, MaxHighDegree + 1>, MaxHighDegree + 1> magnitude;
    std::array<std::array<bool, MaxHighDegree + 1>, MaxHighDegree + 1> negative;
};

// Calls emit(hash, write) for every expanded term of terms [first, last), the first of generation
// `generation`, in the walk's order: hash is its key's HashIds, and write(record) fills in its
// record where it goes. The key's ids are stored there one by one, not assembled and copied: a
// copy would read them back in wider pieces than they were written, which stalls each time.
template <std::uint32_t W, class Emit>
void ExpandTerms(const Expansion& e, std::uint64_t first, std::uint64_t last, std::uint64_t generation, Emit&& emit) {
    IndexType ids[MaxHighDegree];
    // The term's ids after the change, ascending, each with the mask bit that picks it (0: every
    // subset holds it), so that every subset's key is a subsequence.
    IndexType sorted[MaxHighDegree];
    std::uint32_t pick[MaxHighDegree];
    for (std::uint64_t t = first; t < last; ++t) {
        const Symbols& term = e.entries[t].first;
        const double c = e.entries[t].second;
        const std::uint32_t n = term.size();
        const std::uint32_t k = PartitionTerm(term, e.role.data(), ids);
        const std::uint32_t others = n - k;
        for (std::uint32_t i = 0; i < n; ++i) {
            const IndexType id = i < others ? ids[i] : e.partner[ids[i]];
            const std::uint32_t bit = i < others ? 0u : 1u << (i - others);
            std::uint32_t at = i;
            for (; at > 0 && sorted[at - 1] > id; --at) {
                sorted[at] = sorted[at - 1];
                pick[at] = pick[at - 1];
            }
            sorted[at] = id;
            pick[at] = bit;
        }
        const std::uint32_t subsets = 1u << k;
        for (std::uint32_t mask = 0; mask < subsets; ++mask) {
            // HashIds of the key, word by word as the ids come.
            std::uint64_t hash = 0;
            std::uint64_t word = 0;
            std::uint32_t size = 0;
            for (std::uint32_t j = 0; j < n; ++j) {
                if ((pick[j] & ~mask) != 0) continue;
                const std::uint64_t id = sorted[j];
                if (size % 2 == 0) {
                    word = id;
                } else {
                    word |= id << 32;
                    hash = size == 1 ? HashFold(word) : HashCombine(hash, word);
                }
                ++size;
            }
            if (size % 2 == 1) hash = size == 1 ? HashFold(word) : HashCombine(hash, word);
            const std::uint32_t picked = static_cast<std::uint32_t>(std::popcount(mask));
            const double scaled = c * e.magnitude[k][picked];
            const double value = e.negative[k][picked] ? -scaled : scaled;
            const auto g = static_cast<std::uint32_t>(generation++);
            emit(hash, [&](Record<W>& record) {
                std::uint32_t at = 0;
                for (std::uint32_t j = 0; j < n; ++j)
                    if ((pick[j] & ~mask) == 0) record.ids[at++] = sorted[j];
                for (; at < W; ++at) record.ids[at] = Padding;
                record.generation = g;
                record.value = value;
            });
        }
    }
}


template <std::uint32_t W>
std::optional<Poly> ChangeWithWidth(const Poly& p, Expansion& e, std::uint64_t T, std::uint64_t chunks,
                     const std::vector<std::uint64_t>& chunk_generation) {
    auto chunk_terms = [&](std::uint64_t c) { return std::pair{c * T / chunks, (c + 1) * T / chunks}; };
    return expanded_terms::Merge<W>(
        p.allocator, chunks, chunk_generation,
        [&](std::uint64_t c, auto&& emit) {
            const auto [first, last] = chunk_terms(c);
            ExpandTerms<W>(e, first, last, chunk_generation[c], emit);
        },
        [&] {
            ReleaseStorage(e.role);
            ReleaseStorage(e.partner);
            return true;
        });
}

}  // namespace

void FindOrMakePartners(std::span<const IndexType> order, VariableType to, VariableTypeImages& partners,
                        VariableAllocator& allocator, std::span<IndexType> out) {
    const auto first_partner = static_cast<IndexType>(allocator.records.size());
    if (order.empty()) return;
    const std::uint64_t chunks = StandardChunkCount(order.size());
    // Where no id of their range has a partner yet (a model's first change), each makes the next,
    // read in one pass on the calling thread where the pool would take one chunk anyway.
    if (chunks == 1) {
        const auto [smallest, largest] = std::minmax_element(order.begin(), order.end());
        if (!partners.MayHavePartnerIn(*smallest, *largest + 1)) {
            for (std::size_t k = 0; k < order.size(); ++k) out[k] = first_partner + static_cast<IndexType>(k);
            [[maybe_unused]] const IndexType appended = allocator.AppendVariables(to, order.size());
            assert(appended == first_partner);
            partners.AddPairs(order, first_partner, to);
            return;
        }
    }
    // Each chunk counts the ids that have no partner yet, then gives them the next ids from the
    // count before it; found partners are only read, so the chunks may look them up at once.
    const std::uint64_t made = CountThenWrite(
        order.size(), chunks,
        [&](std::size_t low, std::size_t high) {
            std::uint64_t unpaired = 0;
            for (std::size_t k = low; k < high; ++k) unpaired += !partners.HasPartner(order[k]);
            return unpaired;
        },
        [&](std::size_t low, std::size_t high, std::uint64_t next) {
            for (std::size_t k = low; k < high; ++k) {
                const IndexType id = order[k];
                if (!partners.HasPartner(id)) {
                    out[k] = first_partner + static_cast<IndexType>(next++);
                } else {
                    out[k] = to == VariableType::Binary ? partners.BinaryPartnerOf(id, allocator)
                                                        : partners.IsingPartnerOf(id, allocator);
                }
            }
        });
    if (made == 0) return;
    [[maybe_unused]] const IndexType appended = allocator.AppendVariables(to, made);
    assert(appended == first_partner);
    if (made == order.size()) {
        partners.AddPairs(order, first_partner, to);
        return;
    }
    // The made partners ascend in order.
    std::vector<IndexType> unpaired;
    unpaired.reserve(made);
    for (std::size_t k = 0; k < order.size(); ++k)
        if (out[k] >= first_partner) unpaired.push_back(order[k]);
    partners.AddPairs(unpaired, first_partner, to);
}

std::optional<Poly> ChangeHighDegree(const Poly& p, VariableType from, VariableType to,
                                     const VariableTypeImages& partners,
                                     const std::function<double(std::uint32_t, std::uint32_t)>& scale,
                                     const std::function<void(std::span<const IndexType>, std::span<IndexType>)>& partners_of) {
    const std::uint64_t T = p.size();
    if (!p.allocator || p.sparse_form || T < MinHighDegreeTerms) return std::nullopt;
    const VariableAllocator& allocator = *p.allocator;
    const std::uint64_t M = allocator.records.size();
    // Tables by id cost no more than the terms.
    if (M > 16 * T) return std::nullopt;
    const Term* entries = p.terms.Entries().data();
    // A polynomial of degree at most 2 is found before any table by id is made: the converter
    // hands every penalty here in turn, each of a few thousand terms over a model of many more
    // variables, and the tables cost each of them a pass over the whole allocator.
    if (p.Degree() < 3) return std::nullopt;

    // Roles by id.
    std::vector<HighDegreeRole> role;
    ResizeOnHugePages(role, M, HighDegreeRole::Absent);
    ParallelFor<std::uint64_t>(0, M, StandardChunkCount(M), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t id = first; id < last; ++id) {
            const VariableType type = allocator.records[id].type;
            const auto i = static_cast<IndexType>(id);
            role[id] = type == from                                  ? HighDegreeRole::Replaced
                       : type == to && !partners.HasPartner(i) ? HighDegreeRole::Kept
                                                                     : HighDegreeRole::Refused;
        }
    });

    // Each term checked (ascending ids of accepted roles, degree at most 8), the generations per
    // chunk, and the replaced ids each chunk needs, in a bitset of its own (a table of first needs
    // by id would have the threads meet at random places).
    const std::uint64_t chunks = StandardChunkCount(T);
    auto chunk_terms = [&](std::uint64_t c) { return std::pair{c * T / chunks, (c + 1) * T / chunks}; };
    const std::uint64_t words = M / 64 + 1;
    std::vector<std::uint64_t> needs;
    ResizeOnHugePages(needs, chunks * words, 0);
    std::vector<std::uint64_t> chunk_generation(chunks + 1, 0);
    std::atomic<bool> fits{true};
    std::atomic<std::uint32_t> degree{0};
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            const auto [first, last] = chunk_terms(c);
            std::uint64_t* needed = needs.data() + c * words;
            bool ok = true;
            std::uint32_t largest = 0;
            std::uint64_t generations = 0;
            IndexType ids[MaxHighDegree];
            for (std::uint64_t t = first; t < last && ok; ++t) {
                const Symbols& term = entries[t].first;
                const std::uint32_t n = term.size();
                if (n > MaxHighDegree) {
                    ok = false;
                    break;
                }
                largest = std::max(largest, n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const IndexType id = term[i];
                    ok = ok && id < M && (i == 0 || term[i - 1] < id) &&
                         (role[id] == HighDegreeRole::Replaced || role[id] == HighDegreeRole::Kept);
                }
                if (!ok) break;
                const std::uint32_t k = PartitionTerm(term, role.data(), ids);
                for (std::uint32_t i = n - k; i < n; ++i) needed[ids[i] / 64] |= std::uint64_t{1} << (ids[i] % 64);
                generations += std::uint64_t{1} << k;
            }
            if (!ok) fits.store(false, std::memory_order_relaxed);
            chunk_generation[c + 1] = generations;
            std::uint32_t seen = degree.load(std::memory_order_relaxed);
            while (largest > seen && !degree.compare_exchange_weak(seen, largest, std::memory_order_relaxed)) {
            }
        }
    });
    const std::uint32_t D = degree.load();
    if (!fits.load() || D < 3) return std::nullopt;
    for (std::uint64_t c = 0; c < chunks; ++c) chunk_generation[c + 1] += chunk_generation[c];
    if (chunk_generation[chunks] > MaxGenerations) return std::nullopt;

    // The replaced ids in the order of their first need: each id stays only in the set of the
    // first chunk that needs it, and each chunk lists its ids as its terms first need them (the
    // replaced ids of a term in the walk's order), at its place after the chunks before it.
    KeepFirstSliceBits(needs, chunks, words);
    std::vector<std::uint64_t> list_base(chunks + 1, 0);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            std::uint64_t listed = 0;
            for (std::uint64_t w = 0; w < words; ++w) listed += static_cast<std::uint64_t>(CountBits(needs[c * words + w]));
            list_base[c + 1] = listed;
        }
    });
    for (std::uint64_t c = 0; c < chunks; ++c) list_base[c + 1] += list_base[c];
    std::vector<IndexType> order;
    ResizeOnHugePages(order, list_base[chunks]);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t c = a; c < b; ++c) {
            const auto [first, last] = chunk_terms(c);
            std::uint64_t* needed = needs.data() + c * words;
            IndexType* list = order.data() + list_base[c];
            IndexType ids[MaxHighDegree];
            for (std::uint64_t t = first; t < last; ++t) {
                const Symbols& term = entries[t].first;
                const std::uint32_t n = term.size();
                const std::uint32_t k = PartitionTerm(term, role.data(), ids);
                for (std::uint32_t i = n - k; i < n; ++i) {
                    std::uint64_t& bits = needed[ids[i] / 64];
                    const std::uint64_t bit = std::uint64_t{1} << (ids[i] % 64);
                    if ((bits & bit) == 0) continue;
                    bits &= ~bit;
                    *list++ = ids[i];
                }
            }
        }
    });
    ReleaseStorage(needs);
    // Their partners, by id.
    std::vector<IndexType> found;
    ResizeOnHugePages(found, order.size());
    partners_of(order, found);
    std::vector<IndexType> partner;
    ResizeOnHugePages(partner, M, 0);
    ParallelFor<std::size_t>(0, order.size(), StandardChunkCount(order.size()), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) partner[order[k]] = found[k];
    });
    ReleaseStorage(order);
    ReleaseStorage(found);

    Expansion e{entries, std::move(role), std::move(partner), {}, {}};
    for (std::uint32_t k = 0; k <= MaxHighDegree; ++k) {
        for (std::uint32_t picked = 0; picked <= k; ++picked) {
            const double s = scale(k, picked);
            e.magnitude[k][picked] = std::fabs(s);
            e.negative[k][picked] = std::signbit(s);
        }
    }
    if (D == 3) return ChangeWithWidth<3>(p, e, T, chunks, chunk_generation);
    if (D == 4) return ChangeWithWidth<4>(p, e, T, chunks, chunk_generation);
    return ChangeWithWidth<MaxHighDegree>(p, e, T, chunks, chunk_generation);
}

}  // namespace libvek::detail
