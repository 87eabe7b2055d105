// IshikawaKZFD quadratization: the rules for one term of degree d with coefficient a, appended
// to one work list in the order the rules give, then summed by one builder.
#include "libvek/model/quadratization.hpp"

#include <cmath>
#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {
namespace {

using WorkList = std::vector<std::pair<Symbols, double>>;

// Puts the smaller index first, so Pair(5, 2) and Pair(2, 5) give the same key.
Symbols Pair(IndexType a, IndexType b) { return Symbols::Two(std::min(a, b), std::max(a, b)); }

// a * min over w of [S2 + sum_i w_i (c_i (2(i+1) - S1) - 1)] for a > 0 (Ishikawa), and
// a * min over w of w (S1 - (d - 1)) for a <= 0.
void BinaryRule(const Symbols& x, double a, VariableAllocator& allocator, WorkList& out) {
    // The caller passes only d >= 3, so m is at least 1 below and w + m - 1 stays inside the new
    // block.
    const std::uint32_t d = x.size();
    if (a > 0) {
        const std::uint32_t m = (d - 1) / 2;
        const IndexType w = allocator.AppendVariables(VariableType::Binary, m);
        for (std::uint32_t i = 0; i < d; ++i)
            for (std::uint32_t j = i + 1; j < d; ++j) out.emplace_back(Pair(x[i], x[j]), a);
        // Covers the auxiliaries with c_i = 2, whose linear weight is 4(t+1) - 1 = 4t + 3. For
        // even d that is all m of them; for odd d it stops one short.
        for (std::uint32_t t = 0; t + 2 <= d / 2; ++t) {
            for (std::uint32_t p = 0; p < d; ++p) out.emplace_back(Pair(w + t, x[p]), -2.0 * a);
            out.emplace_back(Symbols::One(w + t), (4.0 * t + 3.0) * a);
        }
        // With odd d the last auxiliary has c_i = 1, giving weight 2m - 1 = d - 2. For d = 3 and
        // all x = 1, the pairs give 3a and w = 1 adds (1 - 3)a, leaving a; with two ones, a - a =
        // 0.
        if (d % 2 == 1) {
            const IndexType last = w + m - 1;
            for (std::uint32_t p = 0; p < d; ++p) out.emplace_back(Pair(last, x[p]), -a);
            out.emplace_back(Symbols::One(last), (static_cast<double>(d) - 2.0) * a);
        }
        return;
    }
    // One auxiliary is enough here: S1 - (d - 1) is positive only when all x are 1, so with a < 0
    // the minimum picks w = 1 just then and yields a, otherwise 0.
    const IndexType w = allocator.AppendVariables(VariableType::Binary, 1);
    for (std::uint32_t p = 0; p < d; ++p) out.emplace_back(Pair(w, x[p]), a);
    out.emplace_back(Symbols::One(w), -(static_cast<double>(d) - 1.0) * a);
}

// The spin form: for every spin assignment the minimum over the auxiliary spins u is a * s_1 ... s_d.
void IsingRule(const Symbols& s, double a, VariableAllocator& allocator, WorkList& out) {
    const std::uint32_t d = s.size();
    const double A = std::fabs(a);
    const bool odd = d % 2 == 1;
    // Sign and parity together pick the offsets; a itself is not used again, only A and case1.
    const bool case1 = (odd && a > 0) || (!odd && a < 0);
    const std::uint32_t m = case1 ? d / 2 : (d - 1) / 2;
    const IndexType u = allocator.AppendVariables(VariableType::Ising, m);
    for (std::uint32_t i = 0; i < d; ++i) {
        for (std::uint32_t j = i + 1; j < d; ++j) out.emplace_back(Pair(s[i], s[j]), A);
        if (odd) out.emplace_back(Symbols::One(s[i]), case1 ? A : -A);
    }
    const double dd = d;
    // Minimising over a spin u subtracts the absolute value of its total coefficient. For d = 3, a
    // = 1 and all s = 1: pairs 3, linear 3, constant 3, and u has -6 - 2 = -8, so 9 - 8 = 1, the
    // product.
    for (std::uint32_t k = 0; k < m; ++k) {
        for (std::uint32_t p = 0; p < d; ++p) out.emplace_back(Pair(u + k, s[p]), -2.0 * A);
        out.emplace_back(Symbols::One(u + k), (8.0 * k - 2.0 * dd + (case1 ? 4.0 : 8.0)) * A);
    }
    double constant;
    if (odd) {
        constant = dd * dd - dd;
    } else {
        constant = case1 ? dd * dd + dd - 2.0 : dd * dd - 3.0 * dd + 2.0;
    }
    out.emplace_back(Symbols(), A / 2.0 * constant);
}

}  // namespace

PolyValRefVariant QuadratizeIshikawaKZFD(const PolyValRefVariant& poly) {
    const Poly& p = detail::PolyOf(poly);
    WorkList work;
    work.reserve(p.size());
    p.ForEachTerm([&](const Symbols& ids, double a) {
        // Terms of degree 0 to 2 pass unchanged before types are looked at, so a pair of mixed
        // types is accepted.
        if (ids.size() < 3) {
            work.emplace_back(ids, a);
            return;
        }
        const VariableAllocator* types = p.allocator.get();
        bool binary = true;
        bool ising = true;
        for (IndexType id : ids) {
            const VariableType type = detail::VariableTypeOf(types, id);
            binary = binary && type == VariableType::Binary;
            ising = ising && type == VariableType::Ising;
        }
        if (binary) {
            // New variables go into the input's own allocator, which the result is also built on,
            // so old and new indices share one numbering.
            BinaryRule(ids, a, *p.allocator, work);
        } else if (ising) {
            IsingRule(ids, a, *p.allocator, work);
        } else {
            // Reached when a term of degree 3 or more is neither all Binary nor all Ising.
            // Variables appended for earlier terms are not taken back here.
            throw std::invalid_argument(detail::MixedQuadratizationMessage);
        }
    });
    PolyBuilder builder(p.allocator, work.size(), std::source_location::current());
    // The ids are moved out, so the work list is spent after this loop.
    for (auto& [ids, c] : work) builder.AddGeneralTerm(std::move(ids), c);
    return PolyValRefVariant(std::in_place_index<0>, builder.Build());
}

}  // namespace libvek
