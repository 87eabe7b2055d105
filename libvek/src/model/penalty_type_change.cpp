// The Binary/Ising change of short polynomials, term for term what the walk of ChangeType makes:
// the walk rewrites a term of k replaced variables into its 2^k subsets over their partners
// (subset masks in ascending order, partners made as a term first needs them) and adds each to a
// PolyBuilder. Here the terms are read twice instead: once for the ids they need, in order, and
// once to add their subsets, either as the builder's packed terms (when it would build the sparse
// form) or by the term map's merge rule through a place per id, with no hash or Symbols per term.
#include "libvek/model/penalty_type_change.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek::detail {

PenaltyTypeChange::PenaltyTypeChange(VariableType from, std::shared_ptr<VariableAllocator> allocator)
    : from_(from), allocator_(std::move(allocator)) {
    // The walk's coefficients: from Ising c * 2^p * (-1)^(k-p), from Binary c / 2^k; each factor is
    // a power of two or its negative, so c times it is the walk's product bit for bit.
    for (std::uint32_t k = 0; k < 3; ++k) {
        for (std::uint32_t p = 0; p <= k; ++p) {
            const double power = static_cast<double>(std::uint64_t{1} << (from_ == VariableType::Ising ? p : k));
            factors_[k][p] = from_ == VariableType::Ising ? ((k - p) % 2 == 1 ? -power : power) : 1.0 / power;
        }
    }
}

bool PenaltyTypeChange::ListIds(const Poly& p) {
    const VariableAllocator& allocator = *allocator_;
    const std::size_t covered = slot_of_.size();
    listed_.clear();
    expanded_ = 0;
    bool fits = true;
    auto list = [&](const Symbols& key) {
        const std::size_t n = key.size();
        if (n > 2 || (n == 2 && key[0] == key[1])) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const IndexType id = key[i];
            if (id >= covered) return false;
            if (slot_of_[id] != 0) continue;
            if (id >= from_prefix_ && allocator.records[id].type != from_) return false;
            listed_.push_back(id);
            slot_of_[id] = static_cast<std::uint32_t>(listed_.size());
        }
        expanded_ += std::uint64_t{1} << n;
        return true;
    };
    if (p.sparse_form) {
        p.ForEachTerm([&](const Symbols& key, double) { fits = fits && list(key); });
    } else {
        for (const auto& [key, c] : p.terms) {
            if (!list(key)) {
                fits = false;
                break;
            }
        }
    }
    return fits;
}

void PenaltyTypeChange::ForgetIds() {
    for (const IndexType id : listed_) slot_of_[id] = 0;
}

std::optional<Poly> PenaltyTypeChange::Change(const Poly& p, VariableTypeImages& partners, ImageTable& images) {
    // The walk's builder traces its choices; a traced run takes the walk.
    if (p.allocator != allocator_ || !allocator_ || p.size() >= SparseTermCap || PolyTraceEnabled())
        return std::nullopt;
    VariableAllocator& allocator = *allocator_;
    if (slot_of_.size() == 0) {
        slot_of_ = ZeroSlots(allocator.records.size());
        // A model's own variables of one type come first: their records need no reading.
        if (!allocator.records.empty() && allocator.records[0].type == from_) from_prefix_ = allocator.UniformPrefix();
    }
    if (!ListIds(p)) {
        ForgetIds();
        return std::nullopt;
    }
    // The walk's builder takes the variable count before any partner is made.
    const auto variable_count = static_cast<IndexType>(allocator.records.size());
    const bool to_ising = from_ == VariableType::Binary;
    const double factor = to_ising ? 0.5 : 2.0;
    const double constant = to_ising ? 0.5 : -1.0;
    partner_.resize(listed_.size());
    bool made_here = false;
    for (std::size_t s = 0; s < listed_.size(); ++s) {
        const IndexType id = listed_[s];
        const IndexType q = to_ising ? partners.IsingPartnerOf(id, allocator) : partners.BinaryPartnerOf(id, allocator);
        partner_[s] = q;
        made_here = made_here || q >= variable_count;
        // As the walk does, also over an image the stage recorded already (the same one, written
        // again in its place: a run of compact images held by their rule is then written out).
        const IndexType image_ids[2] = {q, ImageTable::ConstantTerm};
        const double coefficients[2] = {factor, constant};
        images.InsertOrAssignLinear(id, allocator_, image_ids, coefficients);
    }
    // The builder keeps the sparse form while every key fits its variable count (no partner made
    // here) and it holds enough terms for that count.
    const std::uint64_t V = variable_count;
    const bool sparse = V >= 1 && V <= MaxSparseVariables && !made_here && expanded_ >= MinSparseTerms(V);
    Poly result = sparse ? BuildSparse(p, variable_count) : BuildTermMap(p);
    ForgetIds();
    return result;
}

Poly PenaltyTypeChange::BuildSparse(const Poly& p, IndexType variable_count) {
    const IndexType V = variable_count;
    keys_.resize(expanded_);
    values_.resize(expanded_);
    std::uint64_t* key = keys_.data();
    double* value = values_.data();
    const auto& f = factors_;
    auto add = [&](const Symbols& ids, double c) {
        switch (ids.size()) {
            case 0:
                *key++ = PackKey(V, V);
                *value++ = c;
                return;
            case 1: {
                const IndexType a = partner_[slot_of_[ids[0]] - 1];
                *key++ = PackKey(V, V);
                *value++ = c * f[1][0];
                *key++ = PackKey(V, a);
                *value++ = c * f[1][1];
                return;
            }
            default: {
                const IndexType a = partner_[slot_of_[ids[0]] - 1];
                const IndexType b = partner_[slot_of_[ids[1]] - 1];
                *key++ = PackKey(V, V);
                *value++ = c * f[2][0];
                *key++ = PackKey(V, a);
                *value++ = c * f[2][1];
                *key++ = PackKey(V, b);
                *value++ = c * f[2][1];
                *key++ = PackKey(std::min(a, b), std::max(a, b));
                *value++ = c * f[2][2];
                return;
            }
        }
    };
    p.ForEachTerm(add);
    const QuadTermBlock block{std::span<const std::uint64_t>(keys_.data(), expanded_),
                              std::span<const double>(values_.data(), expanded_)};
    Poly result;
    result.allocator = allocator_;
    result.sparse_form = std::make_shared<const QuadCsr>(BuildQuadCsr(std::span<const QuadTermBlock>(&block, 1), V));
    return result;
}

void PenaltyTypeChange::Merge(std::uint32_t owner, std::uint64_t key, double c) {
    if (IsZeroCoefficient(c)) return;
    std::uint32_t& at = at_[owner];
    if (at == 0) {
        merged_.push_back({key, c, owner});
        at = static_cast<std::uint32_t>(merged_.size());
        return;
    }
    const std::size_t place = at - 1;
    const double sum = merged_[place].value + c;
    if (!IsZeroCoefficient(sum)) {
        merged_[place].value = sum;
        return;
    }
    // The term map erases the entry and moves its last one into the hole.
    at = 0;
    const std::size_t last = merged_.size() - 1;
    if (place != last) {
        merged_[place] = merged_[last];
        if (merged_[place].owner != NoOwner) at_[merged_[place].owner] = static_cast<std::uint32_t>(place + 1);
    }
    merged_.pop_back();
}

Poly PenaltyTypeChange::BuildTermMap(const Poly& p) {
    at_.assign(listed_.size() + 1, 0);
    merged_.clear();
    const auto& f = factors_;
    auto add = [&](const Symbols& ids, double c) {
        switch (ids.size()) {
            case 0:
                Merge(0, 0, c);
                return;
            case 1: {
                const std::uint32_t s = slot_of_[ids[0]];
                Merge(0, 0, c * f[1][0]);
                Merge(s, partner_[s - 1], c * f[1][1]);
                return;
            }
            default: {
                const std::uint32_t s = slot_of_[ids[0]];
                const std::uint32_t t = slot_of_[ids[1]];
                const IndexType a = partner_[s - 1];
                const IndexType b = partner_[t - 1];
                Merge(0, 0, c * f[2][0]);
                Merge(s, a, c * f[2][1]);
                Merge(t, b, c * f[2][1]);
                // Distinct products of p have distinct products of partners: each is met once.
                if (const double product = c * f[2][2]; !IsZeroCoefficient(product))
                    merged_.push_back({PackKey(std::min(a, b), std::max(a, b)), product, NoOwner});
                return;
            }
        }
    };
    p.ForEachTerm(add);
    Poly result;
    result.allocator = allocator_;
    TermMap& terms = result.terms;
    terms.reserve(merged_.size());
    for (const MergedTerm& term : merged_) {
        Symbols key = term.owner == 0         ? Symbols()
                      : term.owner == NoOwner ? Symbols::Two(static_cast<IndexType>(term.key >> 32),
                                                             static_cast<IndexType>(term.key))
                                              : Symbols::One(static_cast<IndexType>(term.key));
        const std::uint64_t hash = SymbolsHash{}(key);
        terms.EmplaceUnique(std::move(key), term.value, hash);
    }
    return result;
}

}  // namespace libvek::detail
