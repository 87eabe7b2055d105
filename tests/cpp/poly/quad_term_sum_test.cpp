// QuadTermSum against BuildQuadCsr of the same terms held together: the same form, bit for bit,
// however the terms are cut into calls and blocks, over small and large variable counts (classes
// left empty and all used), with repeated keys whose sums depend on their order, cancellations,
// values in the zero band, the no-variable row and the constant.
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/quad_csr.hpp"

using libvek::IndexType;
using libvek::detail::BuildQuadCsr;
using libvek::detail::MergeQuadCsrMany;
using libvek::detail::PackKey;
using libvek::detail::QuadCsr;
using libvek::detail::QuadTermBlock;
using libvek::detail::QuadTermSum;

namespace {

struct Terms {
    std::vector<std::uint64_t> keys;
    std::vector<double> values;
};

// Keys over few distinct pairs, so that most keys repeat; values of mixed magnitudes, so that a
// sum in another order gives other bits.
Terms RandomTerms(IndexType V, std::uint64_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<IndexType> id(0, V);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<std::uint64_t> pool;
    for (std::uint64_t k = 0; k < n / 8 + 2; ++k) {
        IndexType i = id(rng);
        IndexType j = id(rng);
        if (i > j) std::swap(i, j);
        // A pair, a linear term (V, i) or the constant (V, V).
        pool.push_back(j == V ? PackKey(V, i) : PackKey(i, j));
    }
    pool.push_back(PackKey(V, V));
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    Terms terms;
    // The latest value of each key, for the terms that cancel it.
    std::unordered_map<std::uint64_t, double> latest;
    for (std::uint64_t k = 0; k < n; ++k) {
        terms.keys.push_back(pool[pick(rng)]);
        double x = value(rng);
        switch (kind(rng)) {
            case 0:
                x *= 1e-12;  // inside the zero band
                break;
            case 1:
                x *= 1e16;
                break;
            case 2:
                // Cancels the previous value of the same key, if any.
                if (const auto it = latest.find(terms.keys.back()); it != latest.end()) x = -it->second;
                break;
            default:
                break;
        }
        terms.values.push_back(x);
        latest[terms.keys.back()] = x;
    }
    return terms;
}

void ExpectSameForm(const QuadCsr& a, const QuadCsr& b) {
    EXPECT_EQ(a.no_variable, b.no_variable);
    ASSERT_EQ(std::vector<IndexType>(a.row_variables.begin(), a.row_variables.end()),
              std::vector<IndexType>(b.row_variables.begin(), b.row_variables.end()));
    ASSERT_EQ(std::vector<std::uint64_t>(a.row_offsets.begin(), a.row_offsets.end()),
              std::vector<std::uint64_t>(b.row_offsets.begin(), b.row_offsets.end()));
    ASSERT_EQ(std::vector<IndexType>(a.column_variables.begin(), a.column_variables.end()),
              std::vector<IndexType>(b.column_variables.begin(), b.column_variables.end()));
    ASSERT_EQ(a.values.size(), b.values.size());
    for (std::size_t k = 0; k < a.values.size(); ++k)
        ASSERT_EQ(0, std::memcmp(&a.values[k], &b.values[k], sizeof(double))) << k;
}

// The terms cut into `calls` calls of `blocks` blocks each (uneven cuts, empty blocks included).
QuadCsr SummedInParts(const Terms& terms, IndexType V, std::uint64_t calls, std::uint64_t blocks) {
    QuadTermSum sum(V);
    const std::uint64_t n = terms.keys.size();
    const std::uint64_t pieces = calls * blocks;
    std::uint64_t start = 0;
    for (std::uint64_t c = 0; c < calls; ++c) {
        std::vector<QuadTermBlock> parts;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t piece = c * blocks + b + 1;
            const std::uint64_t end = piece == pieces ? n : n * piece * piece / (pieces * pieces);
            parts.push_back({std::span(terms.keys).subspan(start, end - start),
                             std::span(terms.values).subspan(start, end - start)});
            start = end;
        }
        sum.Add(parts);
    }
    EXPECT_EQ(sum.Count(), n);
    return sum.Build();
}

}  // namespace

TEST(QuadTermSum, MatchesTheBulkBuild) {
    struct Case {
        IndexType V;
        std::uint64_t n;
    };
    // Fewer variables than classes and many more; few terms for the variable count and many.
    for (const Case& c : {Case{1, 50}, Case{40, 3000}, Case{9000, 200}, Case{9000, 60000}, Case{300000, 40000},
                          Case{300000, 400000}}) {
        for (std::uint32_t seed = 1; seed <= 2; ++seed) {
            const Terms terms = RandomTerms(c.V, c.n, seed);
            const QuadTermBlock whole{terms.keys, terms.values};
            const QuadCsr expected = BuildQuadCsr(std::span(&whole, 1), c.V);
            for (const auto& [calls, blocks] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {3, 4}, {7, 1}}) {
                SCOPED_TRACE(testing::Message() << "V=" << c.V << " n=" << c.n << " calls=" << calls);
                ExpectSameForm(SummedInParts(terms, c.V, calls, blocks), expected);
            }
        }
    }
}

TEST(QuadTermSum, NoTermsGiveTheEmptyForm) {
    QuadTermSum sum(7);
    sum.Add({});
    ExpectSameForm(sum.Build(), QuadCsr::Empty(7));
}

// Rows summed in windows of their columns: bands met from either end (windows widened at the
// front and at the back), a row that stays narrow, one that widens past what its keys pay for and
// moves to its class's table mid-stream, and rows already in the tables when the windows start.
TEST(QuadTermSum, BandedRowsMatchTheBulkBuild) {
    constexpr IndexType V = 2000;
    constexpr IndexType Band = 40;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Terms terms;
    auto add = [&](IndexType i, IndexType j, double x) {
        terms.keys.push_back(i == j ? PackKey(V, i) : PackKey(std::min(i, j), std::max(i, j)));
        terms.values.push_back(x);
    };
    // A few scattered terms first, before the terms reach the variable count.
    for (IndexType k = 0; k < 300; ++k) add(k * 7 % V, (k * 13 + 5) % V, value(rng));
    for (IndexType start = 0; start + Band <= V; ++start) {
        const bool descending = start % 3 == 0;
        for (IndexType a = 0; a < Band; ++a)
            for (IndexType b = a; b < Band; ++b) {
                const IndexType i = start + (descending ? Band - 1 - a : a);
                const IndexType j = start + (descending ? Band - 1 - b : b);
                add(i, j, value(rng) * (a == b ? 1e8 : 1.0));
            }
        // Row 5 widens far beyond its band.
        if (start % 50 == 0) add(5, 5 + 100 + start / 50 * 97 % (V - 200), value(rng));
        add(V, V, value(rng));
    }
    const QuadTermBlock whole{terms.keys, terms.values};
    const QuadCsr expected = BuildQuadCsr(std::span(&whole, 1), V);
    for (const auto& [calls, blocks] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {5, 3}, {40, 2}}) {
        SCOPED_TRACE(testing::Message() << "calls=" << calls << " blocks=" << blocks);
        ExpectSameForm(SummedInParts(terms, V, calls, blocks), expected);
    }
}

// An earlier form merged into the sums as they are laid out: the merge of the two forms, bit for
// bit, with keys of either alone, sums that cancel (rows emptied so leave) and rows of the earlier
// form only, over the same and a smaller variable count.
TEST(QuadTermSum, MergesAnEarlierFormAsTheMergeOfBothForms) {
    for (const IndexType V : {IndexType{60}, IndexType{5000}}) {
        const Terms terms = RandomTerms(V, 20000, 5);
        const QuadTermBlock whole{terms.keys, terms.values};
        const QuadCsr sums = BuildQuadCsr(std::span(&whole, 1), V);
        for (const IndexType earlier_v : {V, V - 1}) {
            // Every third entry of the sums (under earlier_v) cancelled, nearly cancelled or
            // changed, a row cancelled whole, and keys of their own.
            Terms own = RandomTerms(earlier_v, 300, 11);
            for (auto& key : own.keys)
                if ((key >> 32) == earlier_v || (key & 0xffffffffULL) == earlier_v) key = PackKey(earlier_v, earlier_v);
            for (std::size_t r = 0; r < sums.row_variables.size(); ++r) {
                const IndexType row = sums.row_variables[r];
                for (std::uint64_t k = sums.row_offsets[r]; k < sums.row_offsets[r + 1]; ++k) {
                    const IndexType column = sums.column_variables[k];
                    if (r != 1 && k % 3 != 0) continue;
                    if ((row != V && row >= earlier_v) || (column != V && column >= earlier_v)) continue;
                    const double x = sums.values[k];
                    own.keys.push_back(PackKey(row == V ? earlier_v : row, column == V ? earlier_v : column));
                    own.values.push_back(r == 1 || k % 9 == 0 ? -x : k % 9 == 3 ? -x * (1 + 1e-15) : x * 0.37);
                }
            }
            const QuadTermBlock part{own.keys, own.values};
            const QuadCsr earlier = BuildQuadCsr(std::span(&part, 1), earlier_v);
            const QuadCsr* both[2] = {&earlier, &sums};
            const QuadCsr expected = MergeQuadCsrMany(both, V);
            SCOPED_TRACE(testing::Message() << "V=" << V << " earlier V=" << earlier_v);
            QuadTermSum sum(V);
            const std::uint64_t half = terms.keys.size() / 2;
            const QuadTermBlock first{std::span(terms.keys).first(half), std::span(terms.values).first(half)};
            const QuadTermBlock second{std::span(terms.keys).subspan(half), std::span(terms.values).subspan(half)};
            sum.Add(std::span(&first, 1));
            sum.Add(std::span(&second, 1));
            ExpectSameForm(sum.Build(&earlier), expected);
        }
    }
}
