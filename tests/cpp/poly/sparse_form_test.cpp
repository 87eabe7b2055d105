// The sparse quadratic form: BuildQuadCsr and MergeQuadCsrMany against the term map on fixed
// tables and random inputs (every thread count 1..8), and the Poly operations on the form.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"
#include "../poly_test_support.hpp"

using libvek::IndexType;
using libvek::Poly;
using libvek::Symbols;
using libvek::detail::BuildQuadCsr;
using libvek::detail::MergeQuadCsrMany;
using libvek::detail::PackKey;
using libvek::detail::QuadCsr;
using libvek::detail::QuadTermBlock;

namespace {

using poly_test::TableOf;
using poly_test::TermTable;
using poly_test::ThreadCounts;

// Tracing is read once, at the first trace point; switch it on before any test runs.
const bool trace_switched_on = [] { return setenv("ORVANE_TRACE_POLY", "1", 1) == 0; }();


template <class T, class A>
std::vector<T> Plain(const std::vector<T, A>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// The structural invariants every form keeps.
void ExpectValidForm(const QuadCsr& form) {
    const auto V = form.no_variable;
    ASSERT_FALSE(form.row_variables.empty());
    ASSERT_EQ(form.row_offsets.size(), form.row_variables.size() + 1);
    EXPECT_EQ(form.row_offsets.front(), 0u);
    EXPECT_EQ(form.row_offsets.back(), form.values.size());
    EXPECT_EQ(form.column_variables.size(), form.values.size());
    EXPECT_EQ(form.row_variables.back(), V);
    for (std::size_t i = 0; i < form.row_variables.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(form.row_variables[i - 1], form.row_variables[i]);
        }
        const auto begin = form.row_offsets[i];
        const auto end = form.row_offsets[i + 1];
        if (i + 1 < form.row_variables.size()) {
            EXPECT_LT(begin, end) << "empty real row";
        }
        // A constant that comes first stands before linear terms, in a form with products.
        const bool constant_first = form.constant_first && i + 1 == form.row_variables.size();
        if (constant_first) {
            EXPECT_GT(form.row_variables.size(), 1u);
            EXPECT_TRUE(form.in_term_order);
            ASSERT_LT(begin + 1, end);
            EXPECT_EQ(form.column_variables[begin], V);
        }
        const auto ascending_from = begin + (constant_first ? 1 : 0);
        for (auto k = begin; k < end; ++k) {
            if (k > ascending_from) {
                EXPECT_LT(form.column_variables[k - 1], form.column_variables[k]);
            }
            if (form.row_variables[i] != V) {
                EXPECT_LE(form.row_variables[i], form.column_variables[k]);
                EXPECT_LT(form.column_variables[k], V);
            }
            EXPECT_FALSE(libvek::detail::IsZeroCoefficient(form.values[k]));
        }
    }
}

TermTable TableOfForm(const QuadCsr& form) {
    TermTable table;
    form.ForEachEntry([&](IndexType r, IndexType c, double x) {
        const Symbols key = form.TermOf(r, c);
        table[std::vector<IndexType>(key.begin(), key.end())] = x;
    });
    return table;
}


// The term-map result of the same keys, by the merge rule in input order.
TermTable TableOfKeys(const std::vector<std::uint64_t>& keys, const std::vector<double>& values, IndexType V) {
    libvek::detail::TermMap map;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto r = static_cast<IndexType>(keys[k] >> 32);
        const auto c = static_cast<IndexType>(keys[k]);
        map.Merge(r == V ? (c == V ? Symbols() : Symbols::One(c)) : Symbols::Two(r, c), values[k]);
    }
    TermTable table;
    for (const auto& [key, c] : map) table[std::vector<IndexType>(key.begin(), key.end())] = c;
    return table;
}

QuadCsr Build(const std::vector<std::uint64_t>& keys, const std::vector<double>& values, IndexType V) {
    const QuadTermBlock block{keys, values};
    return BuildQuadCsr(std::span<const QuadTermBlock>(&block, 1), V);
}

TEST(BuildQuadCsr, NoKeys) {
    const QuadCsr form = Build({}, {}, 4);
    EXPECT_EQ(Plain(form.row_variables), (std::vector<IndexType>{4}));
    EXPECT_EQ(Plain(form.row_offsets), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_TRUE(form.values.empty());
}

TEST(BuildQuadCsr, SmallTable) {
    const QuadCsr form = Build({PackKey(0, 2), PackKey(3, 2), PackKey(3, 3)}, {1.0, 2.0, 5.0}, 3);
    EXPECT_EQ(Plain(form.row_variables), (std::vector<IndexType>{0, 3}));
    EXPECT_EQ(Plain(form.row_offsets), (std::vector<std::uint64_t>{0, 1, 3}));
    EXPECT_EQ(Plain(form.column_variables), (std::vector<IndexType>{2, 2, 3}));
    EXPECT_EQ(Plain(form.values), (std::vector<double>{1.0, 2.0, 5.0}));
}

TEST(BuildQuadCsr, DuplicatesSumAndCancellationsVanish) {
    const QuadCsr summed = Build({PackKey(1, 3), PackKey(1, 3)}, {1.0, 0.5}, 5);
    EXPECT_EQ(TableOfForm(summed), (TermTable{{{1, 3}, 1.5}}));
    const QuadCsr cancelled = Build({PackKey(5, 5), PackKey(5, 5), PackKey(2, 4), PackKey(1, 1)}, {2.0, -2.0, 1e-10, 3.0}, 5);
    EXPECT_EQ(Plain(cancelled.row_variables), (std::vector<IndexType>{1, 5}));
    EXPECT_EQ(Plain(cancelled.row_offsets), (std::vector<std::uint64_t>{0, 1, 1}));
    ExpectValidForm(cancelled);
}

// Rows whose columns already ascend keep their values as they are, without the zeros; the others
// are summed. In dense mode (V = 6: at least 4 (V + 1) keys) and in compressed mode.
TEST(BuildQuadCsr, AscendingRowsKeepTheirValues) {
    for (const IndexType V : {IndexType{6}, IndexType{1000}}) {
        std::vector<std::uint64_t> keys{PackKey(0, 2), PackKey(4, 5), PackKey(0, 3), PackKey(0, 5), PackKey(4, 5),
                                        PackKey(1, 2), PackKey(1, 4), PackKey(V, 3), PackKey(V, V)};
        std::vector<double> values{0.25, 1.0, 1e-11, -3.0, 2.0, 7.0, 0.0, 0.5, -1.0};
        keys.resize(keys.size() + 24, PackKey(V, V));
        values.resize(keys.size(), 0.0);
        const QuadCsr form = Build(keys, values, V);
        ExpectValidForm(form);
        EXPECT_EQ(Plain(form.row_variables), (std::vector<IndexType>{0, 1, 4, V}));
        EXPECT_EQ(Plain(form.row_offsets), (std::vector<std::uint64_t>{0, 2, 3, 4, 6}));
        EXPECT_EQ(Plain(form.column_variables), (std::vector<IndexType>{2, 5, 2, 5, 3, V}));
        EXPECT_EQ(Plain(form.values), (std::vector<double>{0.25, -3.0, 7.0, 3.0, 0.5, -1.0}));
        EXPECT_EQ(TableOfForm(form), TableOfKeys(keys, values, V));
    }
}

TEST(MergeQuadCsrMany, AllCancelLeavesOnlyNoVariableRow) {
    const QuadCsr a = Build({PackKey(0, 1), PackKey(3, 3)}, {1.0, 2.0}, 3);
    const QuadCsr b = Build({PackKey(0, 1), PackKey(3, 3)}, {-1.0, -2.0}, 3);
    const QuadCsr* inputs[] = {&a, &b};
    const QuadCsr merged = MergeQuadCsrMany(inputs, 3);
    EXPECT_EQ(Plain(merged.row_variables), (std::vector<IndexType>{3}));
    EXPECT_EQ(merged.size(), 0u);
}

TEST(MergeQuadCsrMany, SmallerNoVariableIsRenamed) {
    const QuadCsr a = Build({PackKey(5, 2), PackKey(5, 5), PackKey(1, 4)}, {1.0, 7.0, 3.0}, 5);
    const QuadCsr b = Build({PackKey(10, 8), PackKey(10, 10)}, {2.0, 1.0}, 10);
    const QuadCsr* inputs[] = {&a, &b};
    const QuadCsr merged = MergeQuadCsrMany(inputs, 10);
    ExpectValidForm(merged);
    EXPECT_EQ(Plain(merged.row_variables), (std::vector<IndexType>{1, 10}));
    EXPECT_EQ(Plain(merged.column_variables), (std::vector<IndexType>{4, 2, 8, 10}));
    EXPECT_EQ(Plain(merged.values), (std::vector<double>{3.0, 1.0, 2.0, 8.0}));
}

// Many forms whose no-variable rows hold linear terms over most ids (the row where every summand
// of a penalty sum meets): each column's sum is the values added in form order from 0.0, to the
// bit, with the sums in the zero band left out.
TEST(MergeQuadCsrMany, ManyFormsSumEachColumnInFormOrder) {
    constexpr IndexType V = 400;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<QuadCsr> forms;
    std::map<std::uint64_t, double> expected;
    std::map<std::uint64_t, double> cancelling;  // the first value of each key that must cancel
    for (int f = 0; f < 40; ++f) {
        std::vector<std::uint64_t> keys;
        std::vector<double> values;
        for (IndexType id = 0; id < V; ++id) {
            if (id >= 8 && rng() % 4 == 0) continue;
            // Ids below 8 cancel to the zero band in the second form.
            double value = uniform(rng);
            if (id < 8 && f == 0) cancelling[PackKey(V, id)] = value;
            if (id < 8 && f == 1) value = -cancelling[PackKey(V, id)] + 1e-12;
            if (id < 8 && f > 1) continue;
            keys.push_back(PackKey(V, id));
            values.push_back(value);
        }
        keys.push_back(PackKey(static_cast<IndexType>(f), static_cast<IndexType>(f + 1)));
        values.push_back(uniform(rng));
        for (std::size_t k = 0; k < keys.size(); ++k) {
            auto [it, fresh] = expected.try_emplace(keys[k], 0.0);
            it->second += values[k];
        }
        forms.push_back(Build(keys, values, V));
    }
    std::vector<const QuadCsr*> inputs;
    for (const QuadCsr& form : forms) inputs.push_back(&form);
    const QuadCsr merged = MergeQuadCsrMany(inputs, V);
    ExpectValidForm(merged);
    std::vector<std::uint64_t> keys;
    std::vector<double> values;
    for (std::size_t i = 0; i < merged.row_variables.size(); ++i)
        for (std::uint64_t k = merged.row_offsets[i]; k < merged.row_offsets[i + 1]; ++k) {
            keys.push_back(PackKey(merged.row_variables[i], merged.column_variables[k]));
            values.push_back(merged.values[k]);
        }
    std::vector<std::uint64_t> expected_keys;
    std::vector<double> expected_values;
    for (const auto& [key, value] : expected) {
        if (libvek::detail::IsZeroCoefficient(value)) continue;
        expected_keys.push_back(key);
        expected_values.push_back(value);
    }
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(values, expected_values);
    // Only the products stand before the linear term of id 8: ids below 8 cancelled.
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](std::uint64_t key) { return key < PackKey(V, 8); }), 40);
}

struct RandomKeys {
    std::vector<std::uint64_t> keys;
    std::vector<double> values;
};

RandomKeys MakeRandomKeys(std::mt19937_64& rng, std::size_t n, IndexType V, IndexType span) {
    RandomKeys out;
    for (std::size_t k = 0; k < n; ++k) {
        const auto kind = rng() % 10;
        IndexType i = static_cast<IndexType>(rng() % span);
        IndexType j = static_cast<IndexType>(rng() % span);
        if (i > j) std::swap(i, j);
        if (kind == 0) {
            out.keys.push_back(PackKey(V, V));
        } else if (kind < 3) {
            out.keys.push_back(PackKey(V, j));
        } else {
            out.keys.push_back(PackKey(i, j));
        }
        out.values.push_back(static_cast<double>(static_cast<int>(rng() % 7) - 3));  // exact sums, zeros too
    }
    return out;
}


TEST_P(ThreadCounts, BuildMatchesTermMapInBothModes) {
    std::mt19937_64 rng(GetParam());
    struct Case {
        std::size_t n;
        IndexType V;
        IndexType span;
    };
    // Compressed mode (n < 4 (V + 1)) and dense mode, each also split over several blocks; in
    // compressed mode also ids in a narrow part of many variables, whose rows are long.
    for (const Case c : {Case{30000, 100000, 100000}, Case{40000, 100000, 300}, Case{40000, 400000, 20000},
                         Case{60000, 300, 300}, Case{20000, 50, 50}, Case{9000, 7, 3}}) {
        const RandomKeys input = MakeRandomKeys(rng, c.n, c.V, c.span);
        const QuadCsr whole = Build(input.keys, input.values, c.V);
        ExpectValidForm(whole);
        const TermTable expected = TableOfKeys(input.keys, input.values, c.V);
        EXPECT_EQ(TableOfForm(whole), expected);
        std::vector<QuadTermBlock> blocks;
        for (std::size_t start = 0; start < c.n; start += 7000) {
            const std::size_t len = std::min<std::size_t>(7000, c.n - start);
            blocks.push_back({std::span<const std::uint64_t>(input.keys).subspan(start, len),
                              std::span<const double>(input.values).subspan(start, len)});
        }
        const QuadCsr split = BuildQuadCsr(blocks, c.V);
        EXPECT_EQ(Plain(split.row_variables), Plain(whole.row_variables));
        EXPECT_EQ(Plain(split.column_variables), Plain(whole.column_variables));
        EXPECT_EQ(Plain(split.values), Plain(whole.values));
    }
}

// The form the build must give, from the keys alone: the keys sorted stably, each key's values
// added in input order from 0.0, the zeros dropped.
QuadCsr ReferenceForm(const std::vector<std::uint64_t>& keys, const std::vector<double>& values, IndexType V) {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    QuadCsr form;
    form.no_variable = V;
    for (std::size_t k = 0; k < order.size();) {
        const std::uint64_t key = keys[order[k]];
        double sum = 0.0;
        for (; k < order.size() && keys[order[k]] == key; ++k) sum += values[order[k]];
        if (libvek::detail::IsZeroCoefficient(sum)) continue;
        const auto row = static_cast<IndexType>(key >> 32);
        if (form.row_variables.empty() || form.row_variables.back() != row) {
            form.row_variables.push_back(row);
            form.row_offsets.push_back(form.values.size());
        }
        form.column_variables.push_back(static_cast<IndexType>(key));
        form.values.push_back(sum);
    }
    if (form.row_variables.empty() || form.row_variables.back() != V) {
        form.row_variables.push_back(V);
        form.row_offsets.push_back(form.values.size());
    }
    form.row_offsets.push_back(form.values.size());
    return form;
}

// Rows, columns and every bit of the values equal.
void ExpectSameForm(const QuadCsr& form, const QuadCsr& expected) {
    EXPECT_EQ(Plain(form.row_variables), Plain(expected.row_variables));
    EXPECT_EQ(Plain(form.row_offsets), Plain(expected.row_offsets));
    EXPECT_EQ(Plain(form.column_variables), Plain(expected.column_variables));
    ASSERT_EQ(form.values.size(), expected.values.size());
    for (std::size_t k = 0; k < form.values.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(form.values[k]), std::bit_cast<std::uint64_t>(expected.values[k])) << k;
}

// Many blocks of keys over many rows: rows in ascending and in mixed column order, short and
// long (one of more than 65536 entries), keys given several times with inexact values (so that the
// order of the additions shows in the bits) and keys that cancel, and a linear row of more than 65536
// entries in random order.
// Rows, columns and values must be those of the reference, bit for bit, in both modes.
TEST_P(ThreadCounts, BuildOfManyBlocksKeepsOrderAndBits) {
    std::mt19937_64 rng(300 + GetParam());
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Three rounds over 20000 variables give the dense mode, one over 150000 the compressed one.
    for (const auto& [V, rounds] : {std::pair<IndexType, int>{20000, 3}, std::pair<IndexType, int>{150000, 1}}) {
        std::vector<std::uint64_t> keys;
        std::vector<double> values;
        auto add = [&](IndexType r, IndexType c, double x) {
            keys.push_back(PackKey(r, c));
            values.push_back(x);
        };
        for (int round = 0; round < rounds; ++round) {
            for (IndexType i = 0; i + 1 < V; ++i) {
                const IndexType j = static_cast<IndexType>(rng() % V);
                add(V, j, uniform(rng) * 1e3);
                if (i % 3 == 0) add(i, i + 1, uniform(rng));  // ascending rows
                if (i % 3 == 1) add(std::min(i + 1, j), std::max(i + 1, j), uniform(rng));  // any order
                if (i % 5 == 0) add(V, i, 0.1);  // repeated keys
                if (i % 7 == 0) {  // cancelling keys
                    add(i / 2, i, 0.75);
                    add(i / 2, i, -0.75);
                }
            }
        }
        for (IndexType c = 0; c < 300; ++c) add(7, 7 + (c * 37) % 4000, uniform(rng));  // a medium row
        for (IndexType c = 0; c < 20; ++c) add(11, 30 - c, uniform(rng));  // a short one
        for (IndexType c = 0; c < 70000; ++c) add(3, 4 + (c * 7919) % (V - 4), uniform(rng));  // a long one
        add(V, V, 0.5);
        add(V, V, 1e-17);
        std::vector<QuadTermBlock> blocks;
        for (std::size_t start = 0; start < keys.size(); start += 9973) {
            const std::size_t len = std::min<std::size_t>(9973, keys.size() - start);
            blocks.push_back({std::span<const std::uint64_t>(keys).subspan(start, len),
                              std::span<const double>(values).subspan(start, len)});
        }
        const QuadCsr form = BuildQuadCsr(blocks, V);
        ExpectValidForm(form);
        const QuadCsr expected = ReferenceForm(keys, values, V);
        ExpectSameForm(form, expected);
    }
}

// The no-variable row in every shape the build meets it in: alone or beside products, in both
// modes, its columns ascending, repeated in random order, cancelling, or a few among many
// products; each column's values must be added in input order, bit for bit.
TEST_P(ThreadCounts, LinearRowKeepsOrderAndBitsInEveryShape) {
    struct Case {
        const char* name;
        IndexType V;
        std::size_t linear;    // linear terms
        bool ascending;        // their columns ascend (else random, with repeats)
        std::size_t products;  // products (i, i + 1 + random)
        bool cancel;           // every fourth linear term taken back again later
    };
    const Case cases[] = {
        {"random, alone, compressed", 200000, 150000, false, 0, false},
        {"ascending, alone, compressed", 200000, 150000, true, 0, false},
        {"random with products, compressed", 300000, 200000, false, 200000, true},
        {"ascending with products, dense", 20000, 60000, true, 90000, false},
        {"random with products, dense", 20000, 90000, false, 60000, true},
        {"few among products, dense", 5000, 40, false, 120000, true},
        {"constant and few, compressed", 400000, 30, false, 30000, false},
    };
    std::mt19937_64 rng(700 + GetParam());
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> keys;
        std::vector<double> values;
        std::vector<std::size_t> linear_at;
        for (std::size_t k = 0; k < c.linear + c.products; ++k) {
            const bool linear = rng() % (c.linear + c.products) < c.linear;
            if (linear) {
                const IndexType column = c.ascending ? static_cast<IndexType>(keys.size() % c.V)
                                                     : static_cast<IndexType>(rng() % c.V);
                linear_at.push_back(keys.size());
                keys.push_back(PackKey(c.V, column));
                values.push_back(uniform(rng) * 1e3);
            } else {
                const auto i = static_cast<IndexType>(rng() % (c.V - 1));
                keys.push_back(PackKey(i, i + 1 + static_cast<IndexType>(rng() % (c.V - 1 - i))));
                values.push_back(uniform(rng));
            }
            if (k % 5000 == 0) {
                keys.push_back(PackKey(c.V, c.V));
                values.push_back(uniform(rng));
            }
        }
        if (c.cancel) {
            for (std::size_t k = 0; k < linear_at.size(); k += 4) {
                keys.push_back(keys[linear_at[k]]);
                values.push_back(-values[linear_at[k]]);
            }
        }
        std::vector<QuadTermBlock> blocks;
        for (std::size_t start = 0; start < keys.size(); start += 12345) {
            const std::size_t len = std::min<std::size_t>(12345, keys.size() - start);
            blocks.push_back({std::span<const std::uint64_t>(keys).subspan(start, len),
                              std::span<const double>(values).subspan(start, len)});
        }
        const QuadCsr form = BuildQuadCsr(blocks, c.V);
        ExpectValidForm(form);
        const QuadCsr expected = ReferenceForm(keys, values, c.V);
        ExpectSameForm(form, expected);
    }
}

TEST_P(ThreadCounts, MergeMatchesTermMapForManySources) {
    std::mt19937_64 rng(100 + GetParam());
    // 2 inputs (pairwise merge), 5 (scan) and 40 (scan that switches to the heap).
    for (const std::size_t count : {2u, 5u, 40u}) {
        std::vector<QuadCsr> forms;
        std::vector<std::uint64_t> all_keys;
        std::vector<double> all_values;
        const IndexType V = 2000;
        for (std::size_t f = 0; f < count; ++f) {
            const IndexType own_v = (f % 2 == 0) ? V : V - 500;  // a smaller no_variable is renamed
            const RandomKeys input = MakeRandomKeys(rng, 60000 / count + 100, own_v, own_v);
            forms.push_back(Build(input.keys, input.values, own_v));
            for (std::size_t k = 0; k < input.keys.size(); ++k) {
                auto r = static_cast<IndexType>(input.keys[k] >> 32);
                auto c = static_cast<IndexType>(input.keys[k]);
                all_keys.push_back(PackKey(r == own_v ? V : r, c == own_v ? V : c));
                all_values.push_back(input.values[k]);
            }
        }
        std::vector<const QuadCsr*> inputs;
        for (const auto& form : forms) inputs.push_back(&form);
        const QuadCsr merged = MergeQuadCsrMany(inputs, V);
        ExpectValidForm(merged);
        // Same terms as the sum of the inputs' term maps.
        TermTable expected;
        libvek::detail::TermMap sum;
        for (const auto& form : forms)
            form.ForEachEntry([&](IndexType r, IndexType c, double x) { sum.Merge(form.TermOf(r, c), x); });
        for (const auto& [key, c] : sum) expected[std::vector<IndexType>(key.begin(), key.end())] = c;
        EXPECT_EQ(TableOfForm(merged), expected) << count << " inputs";
        EXPECT_EQ(TableOfForm(merged), TableOfKeys(all_keys, all_values, V));
    }
}

INSTANTIATE_TEST_SUITE_P(OneToEight, ThreadCounts, testing::Range<std::uint32_t>(1, 9));

// --- the form inside a Poly ----------------------------------------------------------------

std::shared_ptr<libvek::VariableAllocator> MakeAllocator(std::size_t n) {
    auto allocator = std::make_shared<libvek::VariableAllocator>();
    for (std::size_t i = 0; i < n; ++i) allocator->NewVariable(libvek::VariableType::Integer);
    return allocator;
}

Poly SparsePoly(const std::shared_ptr<libvek::VariableAllocator>& allocator, const RandomKeys& input) {
    Poly p;
    p.allocator = allocator;
    p.sparse_form = std::make_shared<const QuadCsr>(Build(input.keys, input.values,
                                                          static_cast<IndexType>(allocator->records.size())));
    return p;
}

TEST(SparsePoly, SumsKeepOrLeaveTheForm) {
    auto allocator = MakeAllocator(50);
    std::mt19937_64 rng(3);
    const Poly a = SparsePoly(allocator, MakeRandomKeys(rng, 500, 50, 50));
    const Poly b = SparsePoly(allocator, MakeRandomKeys(rng, 500, 50, 50));
    const TermTable a_terms = TableOf(a);

    Poly zero_added = a;
    zero_added += 0.0;
    EXPECT_EQ(zero_added.sparse_form, a.sparse_form);
    // A number added keeps a copy of the form, which stands for the term map that leaving the
    // form and adding the number makes: its terms in the map's order.
    Poly one_added = a;
    one_added += 1.0;
    ASSERT_TRUE(one_added.sparse_form);
    EXPECT_NE(one_added.sparse_form, a.sparse_form);
    EXPECT_TRUE(one_added.sparse_form->in_term_order);
    ExpectValidForm(*one_added.sparse_form);
    Poly one_added_to_map = a;
    one_added_to_map.Expression();
    one_added_to_map += 1.0;
    std::vector<std::pair<Symbols, double>> kept_terms, map_terms;
    for (const auto& [key, c] : one_added) kept_terms.emplace_back(key, c);
    for (const auto& [key, c] : one_added_to_map) map_terms.emplace_back(key, c);
    EXPECT_EQ(kept_terms, map_terms);
    // A product added leaves the form.
    Poly pair_added = a;
    pair_added += Poly(allocator, Symbols{1, 3});
    EXPECT_FALSE(pair_added.sparse_form);
    EXPECT_TRUE(a.sparse_form);  // the copy left, the original still holds the shared form

    Poly sum = a;
    sum += b;
    ASSERT_TRUE(sum.sparse_form);
    ExpectValidForm(*sum.sparse_form);
    Poly expected;
    expected.AddTerms(a);
    expected.AddTerms(b);
    EXPECT_EQ(TableOf(sum), TableOf(expected));
    EXPECT_TRUE(sum == expected);

    Poly empty_form;
    empty_form.sparse_form = std::make_shared<const QuadCsr>(QuadCsr::Empty(50));
    Poly unchanged = a;
    EXPECT_TRUE(unchanged.AddSparseForm(empty_form));
    EXPECT_EQ(unchanged.sparse_form, a.sparse_form);
    Poly map_side = Poly(allocator, Symbols{1});
    EXPECT_FALSE(map_side.AddSparseForm(a));
    EXPECT_EQ(TableOf(a), a_terms);
}

// Linear terms after a constant, as the square of a sum of Ising variables plus a linear sum
// gives them, keep the form with the constant first: its terms in the order of the term map that
// the sum would make, equal to that map and to the form of the same terms with the constant last.
TEST(SparsePoly, LinearTermsAfterTheConstantKeepTheFormWithTheConstantFirst) {
    auto allocator = MakeAllocator(6);
    const IndexType V = 6;
    const std::vector<std::uint64_t> keys{PackKey(0, 1), PackKey(1, 3), PackKey(V, V)};
    const std::vector<double> values{2.0, -1.0, 5.0};
    Poly square;
    square.allocator = allocator;
    square.sparse_form = std::make_shared<const QuadCsr>(Build(keys, values, V));
    auto linear_sum = [&](std::vector<std::pair<IndexType, double>> terms) {
        Poly sum;
        sum.allocator = allocator;
        for (const auto& [id, c] : terms) sum.terms.Merge(Symbols{id}, c);
        return sum;
    };
    auto terms_of = [](const Poly& p) {
        std::vector<std::pair<Symbols, double>> terms;
        for (const auto& [key, c] : p) terms.emplace_back(key, c);
        return terms;
    };
    auto as_map = [](Poly p) {
        p.Expression();
        return p;
    };

    Poly kept = square;
    kept += linear_sum({{2, 1.5}, {4, -2.0}});
    ASSERT_TRUE(kept.sparse_form);
    EXPECT_TRUE(kept.sparse_form->constant_first);
    ExpectValidForm(*kept.sparse_form);
    Poly map = as_map(square);
    map += linear_sum({{2, 1.5}, {4, -2.0}});
    EXPECT_EQ(terms_of(kept), terms_of(map));
    EXPECT_EQ(kept.ConstantTerm(), 5.0);
    EXPECT_TRUE(kept == map);
    std::vector<std::uint64_t> all_keys = keys;
    std::vector<double> all_values = values;
    all_keys.insert(all_keys.end(), {PackKey(V, 2), PackKey(V, 4)});
    all_values.insert(all_values.end(), {1.5, -2.0});
    Poly constant_last;
    constant_last.allocator = allocator;
    constant_last.sparse_form = std::make_shared<const QuadCsr>(Build(all_keys, all_values, V));
    EXPECT_FALSE(constant_last.sparse_form->constant_first);
    EXPECT_TRUE(kept == constant_last);

    // Later sums sum the constant and the held ids in place and append ids above them.
    for (const Poly& addend : {linear_sum({{4, 1.0}, {5, 3.0}}), Poly(1.0)}) {
        kept += addend;
        map += addend;
        ASSERT_TRUE(kept.sparse_form);
        EXPECT_TRUE(kept.sparse_form->constant_first);
        ExpectValidForm(*kept.sparse_form);
        EXPECT_EQ(terms_of(kept), terms_of(map));
    }
    EXPECT_EQ(kept.ConstantTerm(), 6.0);
    // An id between the held ones leaves the form, as the map appends it out of the form's order.
    Poly left = kept;
    left += linear_sum({{3, 1.0}});
    map += linear_sum({{3, 1.0}});
    EXPECT_FALSE(left.sparse_form);
    EXPECT_EQ(terms_of(left), terms_of(map));
    // Without products a constant stays last: a form of linear terms keeps to its map.
    Poly constant;
    constant.allocator = allocator;
    constant.sparse_form = std::make_shared<const QuadCsr>(Build({PackKey(V, V)}, {5.0}, V));
    constant += linear_sum({{2, 1.5}});
    EXPECT_FALSE(constant.sparse_form);
}

TEST(SparsePoly, ScalingRefusedBelowTheBandLeavesTheForm) {
    auto allocator = MakeAllocator(4);
    Poly p = SparsePoly(allocator, RandomKeys{{PackKey(0, 1), PackKey(4, 2)}, {50.0, 1e3}});
    Poly refused = p;
    EXPECT_FALSE(refused.ScaleSparseForm(1e-12));  // 50 * 1e-12 would be a zero coefficient
    EXPECT_EQ(refused.sparse_form, p.sparse_form);
    Poly doubled = p;
    doubled *= 2.0;
    ASSERT_TRUE(doubled.sparse_form);
    EXPECT_EQ(TableOf(doubled), (TermTable{{{0, 1}, 100.0}, {{2}, 2e3}}));
    p = SparsePoly(allocator, RandomKeys{{PackKey(0, 1), PackKey(4, 2)}, {5e-8, 1e3}});
    p *= 1e-3;
    EXPECT_FALSE(p.sparse_form);
    EXPECT_EQ(TableOf(p), (TermTable{{{2}, 1.0}}));
}

TEST(SparsePoly, QueriesReadTheFormDirectly) {
    auto allocator = MakeAllocator(4);
    const Poly p = SparsePoly(allocator, RandomKeys{{PackKey(4, 4), PackKey(1, 3), PackKey(4, 2)}, {3.0, 1.0, 2.0}});
    EXPECT_EQ(p.Degree(), 2);
    EXPECT_EQ(p.ConstantTerm(), 3.0);
    EXPECT_TRUE(p.FirstTerm().first == (Symbols{1, 3}));
    const Poly negated = -p;
    ASSERT_TRUE(negated.sparse_form);
    EXPECT_EQ(TableOf(negated), (TermTable{{{1, 3}, -1.0}, {{2}, -2.0}, {{}, -3.0}}));
    const Poly halved = p / 2.0;
    ASSERT_TRUE(halved.sparse_form);
    EXPECT_EQ(halved.ConstantTerm(), 1.5);
    // Walk order: quadratic, then linear, then the constant.
    std::vector<std::size_t> degrees;
    for (const auto& [key, c] : p) degrees.push_back(key.size());
    EXPECT_EQ(degrees, (std::vector<std::size_t>{2, 1, 0}));
}

// Each way out of the sparse form names the operation that needed the term map.
TEST(SparsePoly, LeavingTheFormIsTracedWithItsPlace) {
    ASSERT_TRUE(trace_switched_on);
    std::mutex mutex;
    std::vector<std::string> lines;
    libvek::SetLoggingOutput([&](libvek::LogLevel level, const std::string& text) {
        std::lock_guard lock(mutex);
        if (level == libvek::LogLevel::Debug) lines.push_back(text);
        return true;
    });
    auto allocator = MakeAllocator(4);
    const Poly p = SparsePoly(allocator, RandomKeys{{PackKey(0, 1), PackKey(4, 2)}, {1.0, 2.0}});
    Poly by_accessor = p;
    by_accessor.Expression();
    Poly by_add_terms = p;
    by_add_terms.AddTerms(Poly(allocator, Symbols{1, 3}));
    Poly by_pipeline = p;
    { Poly::TermPipeline pipeline(by_pipeline); }
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
    ASSERT_EQ(lines.size(), 3u);
    const char* places[] = {"Expression", "AddTerms", "TermPipeline"};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(lines[k].rfind("Poly left the sparse form (2 terms) from ", 0), 0u) << lines[k];
        EXPECT_NE(lines[k].find(places[k]), std::string::npos) << lines[k];
    }
    EXPECT_TRUE(p.sparse_form);
    EXPECT_EQ(by_add_terms.size(), 3u);
}

}  // namespace
