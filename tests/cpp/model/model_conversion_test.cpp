// The internals of the model conversion that are best checked directly: the insertion-ordered
// map, the composition of mapping tables, the intermediate mapping's lookup, iteration and
// reading back, the compact allocator's names, the renumbering of large term maps, the
// substitution manager, the left sides that intermediate constraints share with their sources,
// the integer encoding's choice of method, the random weights of the real
// encoding, the planning of one polynomial, and the Binary/Ising change of sparse forms whose
// result only the renumbering reads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/model/encoding.hpp"
#include "libvek/model/high_degree_type_change.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/model.hpp"
#include "libvek/model/model_converter.hpp"
#include "libvek/model/ordered_map.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/model/substitution.hpp"
#include "libvek/model/variable_type_change.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/settings.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::Degree;
using libvek::IndexType;
using libvek::Poly;
using libvek::VariableAllocator;
using libvek::VariableType;
using libvek::detail::MappingTable;
using poly_test::MakePoly;
using poly_test::TableOf;
using poly_test::TermTable;

std::shared_ptr<VariableAllocator> AllocatorWith(std::vector<VariableType> types) {
    auto allocator = std::make_shared<VariableAllocator>();
    for (VariableType type : types) allocator->AppendVariables(type, 1);
    return allocator;
}

TEST(OrderedMap, KeepsInsertionOrderAndTheFirstValue) {
    libvek::detail::OrderedMap<IndexType, int> map;
    for (IndexType key : {9u, 2u, 7u, 4u}) EXPECT_TRUE(map.TryEmplace(key, static_cast<int>(key) * 10));
    EXPECT_FALSE(map.TryEmplace(2, -1));
    map.InsertOrAssign(7, 5);
    std::vector<std::pair<IndexType, int>> seen(map.begin(), map.end());
    EXPECT_EQ(seen, (std::vector<std::pair<IndexType, int>>{{9, 90}, {2, 20}, {7, 5}, {4, 40}}));
    ASSERT_NE(map.Find(4), nullptr);
    EXPECT_EQ(*map.Find(4), 40);
    EXPECT_EQ(map.Find(3), nullptr);
}

// Binary y (id 1) and Integer x (id 0) on [0, 3], Binary encoding: the worked example of the
// mapping, where the encoding bits have no entry of their own.
TEST(IntermediateMapping, EncodedIntegerAndRenumberedBinary) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariable(VariableType::Integer, 0, 3);
    allocator->AppendVariables(VariableType::Binary, 1);
    libvek::Model model(std::make_shared<Poly>(MakePoly(allocator, {{{0}, 1.0}, {{1}, 1.0}})), {});
    libvek::AcceptableDegrees degrees;
    degrees.objective[0] = Degree::Quadratic;
    auto [intermediate, mapping] =
        model.ToIntermediateModel(degrees, {libvek::IntegerEncodingMethod::Binary, libvek::RealEncodingMethod::Random16,
                                            libvek::QuadratizationMethod::Substitute, 1.0});
    EXPECT_EQ(allocator->VariableCount(), 4u);
    const MappingTable& table = mapping.table;
    EXPECT_EQ(table.identity_count, 0u);
    ASSERT_EQ(table.images.size(), 1u);
    EXPECT_EQ(TableOf(*table.images.Find(0)), (TermTable{{{1}, 1.0}, {{2}, 2.0}}));
    ASSERT_EQ(table.ids.size(), 1u);
    EXPECT_EQ(*table.ids.Find(1), 0u);
    EXPECT_EQ(table.allocator, intermediate.objective->allocator);
    EXPECT_EQ(mapping.source_allocator, allocator);

    // Lookup, membership and iteration agree.
    for (IndexType id = 0; id < 4; ++id) EXPECT_EQ(mapping.Contains(id), mapping.Find(id).has_value()) << id;
    std::vector<IndexType> keys;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) keys.push_back(it.Key());
    EXPECT_EQ(keys, (std::vector<IndexType>{0, 1}));

    // Reading back: x from its bits, y from its own value; a short solution leaves no value.
    const libvek::Values user = mapping.MapBack(std::vector<double>{1.0, 1.0, 1.0}, 4);
    ASSERT_EQ(user.slots.size(), 4u);
    EXPECT_EQ(user.slots[0], 3.0);
    EXPECT_EQ(user.slots[1], 1.0);
    EXPECT_TRUE(std::isnan(user.slots[2]));
    EXPECT_TRUE(std::isnan(mapping.MapBack(std::vector<double>{}, 4).slots[1]));
}

// The terms an entry's visit reads, in order with their coefficients' bits, are those of the
// expression the entry makes, for every kind of entry: a flat linear image with its constant amid
// the terms, the compact images of a run, an image held as a polynomial, an id entry, the identity.
TEST(IntermediateMapping, EachEntrysTermsAreVisitedAsItsExpressionHoldsThem) {
    using Terms = std::vector<std::pair<std::vector<IndexType>, std::uint64_t>>;
    const auto collect = [](Terms& terms) {
        return [&terms](std::span<const IndexType> ids, double c) {
            terms.emplace_back(std::vector<IndexType>(ids.begin(), ids.end()), std::bit_cast<std::uint64_t>(c));
        };
    };
    auto intermediate = AllocatorWith(std::vector<VariableType>(12, VariableType::Binary));
    libvek::IntermediateMapping images_and_ids{AllocatorWith(std::vector<VariableType>(8, VariableType::Integer)), {}};
    MappingTable& table = images_and_ids.table;
    table.allocator = intermediate;
    const std::vector<IndexType> ids{4, libvek::detail::ImageTable::ConstantTerm, 2};
    const std::vector<double> coefficients{0.1, -3.5, 2.0};
    table.images.InsertOrAssignLinear(6, intermediate, ids, coefficients);
    ASSERT_TRUE(table.images.AppendCompactRun(0, 3, 7, intermediate, {2.0, -1.0}));
    table.images.TryEmplace(5, MakePoly(intermediate, {{{1, 3}, 1.5}, {{}, 0.25}, {{9}, -1.0}}));
    table.ids.TryEmplace(3, 11);
    libvek::IntermediateMapping identity{AllocatorWith({VariableType::Binary, VariableType::Binary}), {}};
    identity.table.identity_count = 2;
    identity.table.allocator = AllocatorWith({VariableType::Binary, VariableType::Binary});
    for (const libvek::IntermediateMapping* mapping : {&images_and_ids, &identity}) {
        std::size_t entries = 0;
        for (auto it = mapping->begin(); it != mapping->end(); ++it, ++entries) {
            const auto [id, expression] = *it;
            EXPECT_EQ(id, it.Key());
            Terms made;
            expression.ForEachTermIn(0, expression.size(), collect(made));
            Terms visited;
            it.ForEachTerm(collect(visited));
            EXPECT_EQ(visited, made) << id;
        }
        EXPECT_EQ(entries, mapping->size());
    }
}

TEST(IntermediateMapping, IdentityOfAnUntouchedModel) {
    auto allocator = AllocatorWith({VariableType::Binary, VariableType::Binary});
    libvek::Model model(std::make_shared<Poly>(MakePoly(allocator, {{{0, 1}, 1.0}})), {});
    libvek::AcceptableDegrees degrees;
    degrees.objective[0] = Degree::Quadratic;
    auto [intermediate, mapping] = model.ToIntermediateModel(degrees, {});
    EXPECT_EQ(mapping.table.identity_count, 2u);
    EXPECT_TRUE(mapping.table.ids.empty());
    EXPECT_NE(intermediate.objective->allocator, allocator);
    EXPECT_EQ(TableOf(*mapping.Find(1)), (TermTable{{{1}, 1.0}}));
    EXPECT_FALSE(mapping.Find(2).has_value());
    EXPECT_EQ(mapping.size(), 2u);
}

// A constraint whose ids the renumbering keeps reads its source's left side, made over the
// intermediate allocator only when asked for; one whose ids move holds its own.
TEST(IntermediateConstraints, KeptIdsShareTheSourcesLeftSide) {
    for (const bool unused_first : {false, true}) {
        auto allocator = AllocatorWith({VariableType::Binary, VariableType::Binary, VariableType::Binary});
        const IndexType first = unused_first ? 1 : 0;
        const Poly left = MakePoly(allocator, {{{first}, 1.0}, {{first + 1}, 2.0}, {{}, 0.5}});
        libvek::ConstraintList constraints;
        libvek::Conditional relation(left, libvek::Conditional::Kind::EQ, 0.0, 2.5);
        constraints.push_back(std::make_shared<libvek::Constraint>(std::move(relation), nullptr, "",
                                                                   libvek::PenaltyFormulation::Default));
        const Poly objective = MakePoly(allocator, {{{first}, 1.0}, {{first + 1}, -1.0}});
        libvek::Model model(std::make_shared<Poly>(objective), constraints);
        libvek::AcceptableDegrees degrees;
        degrees.objective[0] = Degree::Quadratic;
        auto [intermediate, mapping] = model.ToIntermediateModel(degrees, {});
        const libvek::Conditional& source = constraints[0]->Condition();
        const libvek::Conditional& converted = intermediate.constraints.at(0)->Condition();
        EXPECT_EQ(&converted.LeftTerms() == &source.Left(), !unused_first);
        EXPECT_EQ(converted.LeftAllocator(), intermediate.objective->allocator);
        const Poly& made = converted.Left();
        EXPECT_EQ(&converted.Left(), &made);
        EXPECT_EQ(made.allocator, intermediate.objective->allocator);
        EXPECT_EQ(TableOf(made), (TermTable{{{0}, 1.0}, {{1}, 2.0}, {{}, 0.5}}));
        EXPECT_EQ(TableOf(source.Left()), TableOf(left));
        EXPECT_EQ(source.Left().allocator, allocator);
    }
}

TEST(IntermediateMapping, ModelWithoutVariables) {
    libvek::Model model(std::make_shared<Poly>(3.0), {});
    auto [intermediate, mapping] = model.ToIntermediateModel(libvek::AcceptableDegrees{}, {});
    EXPECT_EQ(mapping.source_allocator, nullptr);
    EXPECT_TRUE(mapping.table.IsEmpty());
    EXPECT_FALSE(mapping.Find(0).has_value());
    EXPECT_EQ(TableOf(*intermediate.objective), (TermTable{{{}, 3.0}}));
}

// x = 3 + q0 + 2 q1 + q2 where q1 has no place after the renumbering: its term is dropped.
TEST(ComposeMappingTables, DropsTermsOfVariablesWithoutAPlace) {
    auto source = AllocatorWith({VariableType::Integer, VariableType::Binary, VariableType::Binary, VariableType::Binary});
    MappingTable accumulated;
    Poly image = MakePoly(source, {{{}, 3.0}, {{1}, 1.0}, {{2}, 2.0}, {{3}, 1.0}});
    accumulated.images.TryEmplace(0, image);
    auto compact = AllocatorWith({VariableType::Binary, VariableType::Binary});
    MappingTable stage;
    stage.ids.TryEmplace(1, 0);
    stage.ids.TryEmplace(3, 1);
    stage.allocator = compact;
    EXPECT_FALSE(libvek::detail::TryRemap(image, stage, compact).has_value());
    MappingTable result = libvek::detail::ComposeMappingTables(accumulated, stage, compact, 1, true);
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(TableOf(*result.images.Find(0)), (TermTable{{{}, 3.0}, {{0}, 1.0}, {{1}, 1.0}}));
    EXPECT_EQ(result.images.Find(0)->allocator, compact);
    EXPECT_TRUE(result.ids.empty());
}

TEST(ComposeMappingTables, FirstStageIsTakenAsItIs) {
    auto allocator = AllocatorWith({VariableType::Ising, VariableType::Binary});
    MappingTable stage;
    stage.images.TryEmplace(0, MakePoly(allocator, {{{1}, 2.0}, {{}, -1.0}}));
    MappingTable result = libvek::detail::ComposeMappingTables(MappingTable{}, stage, allocator, 0, false);
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(TableOf(*result.images.Find(0)), TableOf(*stage.images.Find(0)));
    EXPECT_EQ(result.allocator, nullptr);
}

TEST(ComposeMappingTables, FilterTurnsALongIdentityIntoIds) {
    auto allocator = AllocatorWith({VariableType::Binary, VariableType::Binary, VariableType::Binary});
    MappingTable stage;
    stage.identity_count = 3;
    stage.allocator = allocator;
    MappingTable result = libvek::detail::ComposeMappingTables(MappingTable{}, stage, allocator, 2, true);
    EXPECT_EQ(result.identity_count, 0u);
    std::vector<std::pair<IndexType, IndexType>> ids(result.ids.begin(), result.ids.end());
    EXPECT_EQ(ids, (std::vector<std::pair<IndexType, IndexType>>{{0, 0}, {1, 1}}));
    EXPECT_EQ(result.allocator, allocator);
}

TEST(ComposeMappingTables, RefusesImagesOfAnotherAllocator) {
    auto a = AllocatorWith({VariableType::Binary});
    auto b = AllocatorWith({VariableType::Binary});
    MappingTable accumulated;
    accumulated.images.TryEmplace(0, MakePoly(a, {{{0}, 1.0}}));
    MappingTable stage;
    stage.images.TryEmplace(0, MakePoly(a, {{{0}, 2.0}}));
    EXPECT_THROW(libvek::detail::ComposeMappingTables(accumulated, stage, b, 0, false), std::invalid_argument);
}

TEST(CompactAllocator, NamesFollowTheirVariables) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariables(VariableType::Binary, "x", {5});
    allocator->AddVariables(VariableType::Integer, "k", {}, 0.0, 4.0);
    allocator->AppendVariables(VariableType::Binary, 2);
    std::vector<std::uint8_t> used{0, 1, 1, 0, 1, 1, 0, 1};
    libvek::detail::IdMap ids;
    auto compact = libvek::detail::CompactAllocator(*allocator, used, &ids);
    ASSERT_EQ(compact->VariableCount(), 5u);
    std::vector<std::string> names;
    for (IndexType id = 0; id < 5; ++id) names.push_back(compact->GetName(id));
    EXPECT_EQ(names, (std::vector<std::string>{"x_1", "x_2", "x_4", "k", allocator->GetName(7)}));
    EXPECT_EQ(compact->records[3].upper_bound, 4.0);
    EXPECT_EQ(compact->records[3].type, VariableType::Integer);
    // x_1 and x_2 share one run, x_4 has its own.
    EXPECT_EQ(compact->name_groups.size(), 3u);
    EXPECT_EQ(*ids.Find(7), 4u);
    // New variables continue the old numbering.
    EXPECT_EQ(compact->scalar_counters, allocator->scalar_counters);
}

// A large allocator (compacted in parallel blocks) of array groups, scalar runs, explicit names
// and unnamed variables, under random masks: every kept variable keeps its record, its name and
// its order, both tables give the same new ids, and consecutive kept ids of one group share one
// new group.
TEST(CompactAllocator, LargeAllocatorsKeepRecordsNamesAndRuns) {
    for (const bool with_explicit : {false, true}) {
        VariableAllocator allocator;
        allocator.AddVariables(VariableType::Binary, "x", {100, 150});
        allocator.AppendVariables(VariableType::Ising, 12000);
        allocator.NewVariable(VariableType::Binary);
        allocator.AddVariables(VariableType::Integer, "k", {3000}, -2.0, 9.0);
        allocator.AddVariables(VariableType::Real, "r", {}, 0.5, std::nullopt);
        allocator.AppendVariables(VariableType::Binary, 9000);
        const std::size_t count = allocator.VariableCount();
        if (with_explicit)
            for (IndexType id = 5; id < count; id += 997) allocator.SetName(static_cast<IndexType>(id), "e" + std::to_string(id));
        std::mt19937 rng(with_explicit ? 7 : 8);
        for (const double share : {0.1, 0.5, 0.97}) {
            std::bernoulli_distribution keep(share);
            std::vector<std::uint8_t> used(count);
            for (auto& u : used) u = keep(rng) ? 1 : 0;
            libvek::detail::IdMap ids;
            auto by_map = libvek::detail::CompactAllocator(allocator, used, &ids);
            std::vector<IndexType> new_ids;
            auto by_table = libvek::detail::CompactAllocator(allocator, used, new_ids);
            IndexType next = 0;
            std::size_t runs = 0;
            std::optional<std::pair<const libvek::detail::NameGroup*, IndexType>> last;
            for (IndexType id = 0; id < count; ++id) {
                const IndexType* found = ids.Find(id);
                ASSERT_EQ(found == nullptr ? libvek::detail::NoNewId : *found, new_ids[id]) << id;
                if (!used[id]) {
                    ASSERT_EQ(found, nullptr);
                    continue;
                }
                ASSERT_EQ(*found, next);
                const libvek::VariableRecord& record = by_table->records[next];
                EXPECT_EQ(record.id, next);
                EXPECT_EQ(record.type, allocator.records[id].type);
                EXPECT_EQ(record.lower_bound, allocator.records[id].lower_bound);
                EXPECT_EQ(record.upper_bound, allocator.records[id].upper_bound);
                ASSERT_EQ(by_table->GetName(next), allocator.GetName(id)) << id;
                EXPECT_EQ(by_map->GetName(next), allocator.GetName(id)) << id;
                // The old group of a variable named by one (none for explicit names).
                const libvek::detail::NameGroup* group = nullptr;
                if (!allocator.explicit_names.contains(id))
                    for (const auto& candidate : allocator.name_groups)
                        if (id >= candidate.first && id < candidate.first + candidate.count) group = &candidate;
                if (group != nullptr && !(last && last->first == group && last->second + 1 == id)) ++runs;
                last = group != nullptr ? std::optional(std::pair{group, id}) : std::nullopt;
                ++next;
            }
            EXPECT_EQ(by_table->VariableCount(), next);
            EXPECT_EQ(by_table->name_groups.size(), runs);
            EXPECT_EQ(by_map->name_groups.size(), runs);
        }
    }
}

// Flags for a window of ids [first, first + flags) compact as the full flags with zeros outside
// the window do: the same records, names and runs, and a table of new ids over the window only
// that holds what the full table holds there (the full one holds NoNewId outside it).
TEST(CompactAllocator, WindowOfFlagsCompactsAsTheFullFlags) {
    for (const bool with_explicit : {false, true}) {
        VariableAllocator allocator;
        allocator.AddVariables(VariableType::Binary, "x", {40, 50});
        allocator.AppendVariables(VariableType::Ising, 3000);
        allocator.AddVariables(VariableType::Integer, "k", {700}, -2.0, 9.0);
        allocator.AppendVariables(VariableType::Binary, 2000);
        const std::size_t count = allocator.VariableCount();
        if (with_explicit)
            for (IndexType id = 3; id < count; id += 331) allocator.SetName(id, "e" + std::to_string(id));
        std::mt19937 rng(with_explicit ? 11 : 12);
        std::bernoulli_distribution keep(0.4);
        // Windows inside a group, across groups, at both ends and the whole allocator.
        for (const auto [first, end] : {std::pair<std::size_t, std::size_t>{2500, 2600}, {1900, 5200}, {0, 130},
                                        {5100, count}, {0, count}, {7, 8}}) {
            std::vector<std::uint8_t> full(count, 0);
            std::vector<std::uint8_t> window(end - first);
            for (std::size_t i = 0; i < window.size(); ++i) full[first + i] = window[i] = keep(rng) ? 1 : 0;
            std::vector<IndexType> by_full_ids;
            auto by_full = libvek::detail::CompactAllocator(allocator, full, by_full_ids);
            std::vector<IndexType> by_window_ids;
            auto by_window =
                libvek::detail::CompactAllocator(allocator, window, by_window_ids, static_cast<IndexType>(first));
            ASSERT_EQ(by_window_ids.size(), end - first);
            for (std::size_t id = 0; id < count; ++id) {
                const IndexType expected = id >= first && id < end ? by_window_ids[id - first] : libvek::detail::NoNewId;
                ASSERT_EQ(by_full_ids[id], expected) << first << " " << id;
            }
            ASSERT_EQ(by_window->VariableCount(), by_full->VariableCount());
            for (IndexType id = 0; id < by_full->VariableCount(); ++id) {
                EXPECT_EQ(by_window->records[id].type, by_full->records[id].type);
                EXPECT_EQ(by_window->records[id].lower_bound, by_full->records[id].lower_bound);
                EXPECT_EQ(by_window->records[id].upper_bound, by_full->records[id].upper_bound);
                ASSERT_EQ(by_window->GetName(id), by_full->GetName(id)) << first << " " << id;
            }
            EXPECT_EQ(by_window->name_groups.size(), by_full->name_groups.size());
        }
    }
}

// The dense table of new ids holds what the id map holds, and a renumbering composed through it
// (with the stage's id map cut to the kept keys) gives the table that the full id map gives.
TEST(CompactAllocator, DenseTableRenumbersAsTheIdMap) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariables(VariableType::Binary, "x", {4});
    allocator->AppendVariables(VariableType::Ising, 4);
    std::vector<std::uint8_t> used{0, 1, 0, 0, 1, 1, 0, 1};
    libvek::detail::IdMap ids;
    auto by_map = libvek::detail::CompactAllocator(*allocator, used, &ids);
    std::vector<IndexType> new_ids;
    auto by_table = libvek::detail::CompactAllocator(*allocator, used, new_ids);
    ASSERT_EQ(new_ids.size(), used.size());
    for (IndexType id = 0; id < used.size(); ++id) {
        const IndexType* found = ids.Find(id);
        EXPECT_EQ(found == nullptr ? libvek::detail::NoNewId : *found, new_ids[id]) << id;
    }
    ASSERT_EQ(by_table->VariableCount(), by_map->VariableCount());
    for (IndexType id = 0; id < by_map->VariableCount(); ++id) EXPECT_EQ(by_table->GetName(id), by_map->GetName(id));

    // x_0, x_2 and x_3 were replaced by images over the variables 4, 5 and 7; x_1 kept its id.
    auto make = [&](const std::shared_ptr<VariableAllocator>& a) {
        MappingTable accumulated;
        accumulated.allocator = a;
        accumulated.images.TryEmplace(0, MakePoly(a, {{{4}, 0.5}, {{}, 0.5}}));
        accumulated.images.TryEmplace(2, MakePoly(a, {{{5, 7}, 2.0}, {{5}, -1.0}}));
        accumulated.images.TryEmplace(3, MakePoly(a, {{{6}, 1.0}, {{7}, 3.0}}));
        accumulated.ids.TryEmplace(1, 1);
        return accumulated;
    };
    MappingTable full;
    full.ids = ids;
    full.allocator = by_map;
    const MappingTable expected = libvek::detail::ComposeMappingTables(make(allocator), full, by_map, 4, true);
    MappingTable cut;
    cut.ids.TryEmplace(1, *ids.Find(1));
    cut.allocator = by_table;
    // The same through a table of the flags from id 1 on, the first being unused.
    std::vector<IndexType> window;
    libvek::detail::CompactAllocator(*allocator, std::span<const std::uint8_t>(used).subspan(1), window, 1);
    ASSERT_EQ(window.size(), used.size() - 1);
    for (const auto& [table, first] : {std::pair{std::span<const IndexType>(new_ids), IndexType{0}},
                                       std::pair{std::span<const IndexType>(window), IndexType{1}}}) {
        SCOPED_TRACE(first);
        const MappingTable got =
            libvek::detail::ComposeMappingTables(make(allocator), cut, by_table, 4, true, table, first);
        ASSERT_EQ(got.images.size(), expected.images.size());
        for (std::size_t k = 0; k < expected.images.size(); ++k) {
            EXPECT_EQ(got.images.KeyAt(k), expected.images.KeyAt(k));
            std::vector<std::pair<std::vector<IndexType>, double>> expected_terms, got_terms;
            expected.images.ImageAt(k).ForEachTerm([&](const libvek::Symbols& key, double c) {
                expected_terms.emplace_back(std::vector<IndexType>(key.begin(), key.end()), c);
            });
            got.images.ImageAt(k).ForEachTerm([&](const libvek::Symbols& key, double c) {
                got_terms.emplace_back(std::vector<IndexType>(key.begin(), key.end()), c);
            });
            EXPECT_EQ(got_terms, expected_terms) << expected.images.KeyAt(k);
        }
        ASSERT_EQ(got.ids.size(), expected.ids.size());
        for (auto e = expected.ids.begin(), g = got.ids.begin(); e != expected.ids.end(); ++e, ++g) EXPECT_EQ(*g, *e);
    }
}

// A large term map of degree 3 and 4 whose cancelled terms were erased (the last entry moving into
// each one's place), renumbered by a shuffled id map, keeps every term in its place with the ids
// renamed and sorted and the coefficient's bits, and finds each key. A map that sends two ids to
// one merges the terms that meet, in order, as one merge per term would; an id the map lacks fails.
TEST(RemapImpl, LargeTermMapKeepsItsOrder) {
    constexpr IndexType K = 3000;
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AppendVariables(VariableType::Binary, K);
    auto target = std::make_shared<VariableAllocator>();
    target->AppendVariables(VariableType::Binary, K);
    std::mt19937_64 rng(7);
    Poly poly;
    poly.allocator = allocator;
    std::vector<std::pair<libvek::Symbols, double>> added;
    for (int t = 0; t < 40000; ++t) {
        std::vector<IndexType> ids;
        const std::size_t degree = 3 + rng() % 2;
        while (ids.size() < degree) {
            const auto id = static_cast<IndexType>(rng() % K);
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        const auto key = libvek::Symbols::FromSorted(ids.data(), ids.size());
        const double c = 1.0 + static_cast<double>(rng() % 3) + std::ldexp(static_cast<double>(rng() % 1024), -20);
        poly.terms.Merge(libvek::Symbols(key), c);
        added.emplace_back(key, c);
    }
    for (std::size_t t = 0; t < added.size(); t += 4) poly.terms.Merge(libvek::Symbols(added[t].first), -added[t].second);
    ASSERT_LT(poly.size(), 31000u);

    auto renamed = [](const libvek::Symbols& key, auto&& new_id) {
        std::vector<IndexType> ids;
        for (IndexType id : key) ids.push_back(new_id(id));
        std::sort(ids.begin(), ids.end());
        return libvek::Symbols::FromSorted(ids.data(), ids.size());
    };
    std::vector<IndexType> permutation(K);
    std::iota(permutation.begin(), permutation.end(), 0);
    std::shuffle(permutation.begin(), permutation.end(), rng);
    libvek::detail::IdMap shuffled;
    for (IndexType id = 0; id < K; ++id) shuffled.TryEmplace(id, permutation[id]);
    const Poly got = libvek::detail::RemapImpl(poly, target, shuffled);
    ASSERT_EQ(got.sparse_form, nullptr);
    EXPECT_EQ(got.allocator, target);
    ASSERT_EQ(got.size(), poly.size());
    for (std::size_t k = 0; k < poly.size(); ++k) {
        const libvek::Symbols key = renamed(poly.terms[k].first, [&](IndexType id) { return permutation[id]; });
        ASSERT_EQ(got.terms[k].first, key) << k;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.terms[k].second), std::bit_cast<std::uint64_t>(poly.terms[k].second));
        EXPECT_EQ(got.terms.IndexOf(key), k);
    }

    // Ids 0 and 1 both become 0.
    libvek::detail::IdMap folding;
    for (IndexType id = 0; id < K; ++id) folding.TryEmplace(id, id == 0 ? 0 : id - 1);
    libvek::detail::TermMap merged;
    for (const auto& [key, c] : poly.terms)
        merged.Merge(renamed(key, [](IndexType id) { return id == 0 ? 0 : id - 1; }), c);
    const Poly folded = libvek::detail::RemapImpl(poly, target, folding);
    ASSERT_EQ(folded.size(), merged.size());
    for (std::size_t k = 0; k < merged.size(); ++k) {
        ASSERT_EQ(folded.terms[k].first, merged[k].first) << k;
        EXPECT_EQ(folded.terms[k].second, merged[k].second);
    }

    libvek::detail::IdMap partial;
    for (const auto& [from, to] : shuffled)
        if (from != poly.terms[poly.size() / 2].first[0]) partial.TryEmplace(from, to);
    EXPECT_THROW(libvek::detail::RemapImpl(poly, target, partial), std::out_of_range);
}

// A chain over the ids [first, first + n) of `allocator` with a linear term on each end, built as
// the builder keeps it (a sparse form once it is large).
Poly ChainOver(const std::shared_ptr<VariableAllocator>& allocator, IndexType first, IndexType n) {
    libvek::PolyBuilder builder(allocator, n + 1);
    for (IndexType i = 0; i + 1 < n; ++i) builder.AddVariableProduct(first + i, first + i + 1, 1.0 + i % 7);
    builder.AddLinearTerm(first, 0.5);
    builder.AddLinearTerm(first + n - 1, -0.25);
    return builder.Build();
}

// A sparse form over the last ids of an allocator that earlier conversions filled (more ids below
// it than it has terms) is renumbered as a sparse form through a table of its own range: a form
// that nothing else holds is renamed in place, a shared one into a new form with its source left
// as it was; new ids that do not ascend leave an owned form untouched for the builder.
TEST(RemapImpl, SparseFormFarAboveIdZeroRenamedWithinItsRange) {
    constexpr IndexType Below = 30000;
    constexpr IndexType N = 5000;
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AppendVariables(VariableType::Binary, Below + N);
    auto target = std::make_shared<VariableAllocator>();
    target->AppendVariables(VariableType::Binary, N);
    std::vector<IndexType> shifted(Below + N, libvek::detail::NoNewId);
    std::vector<IndexType> reversed(Below + N, libvek::detail::NoNewId);
    for (IndexType i = 0; i < N; ++i) {
        shifted[Below + i] = i;
        reversed[Below + i] = N - 1 - i;
    }
    auto renamed = [](const Poly& p, const std::vector<IndexType>& new_ids) {
        TermTable table;
        for (const auto& [ids, c] : TableOf(p)) {
            std::vector<IndexType> key;
            for (IndexType id : ids) key.push_back(new_ids[id]);
            std::sort(key.begin(), key.end());
            table[key] = c;
        }
        return table;
    };
    const Poly shared = ChainOver(allocator, Below, N);
    ASSERT_NE(shared.sparse_form, nullptr);
    const TermTable source = TableOf(shared);
    const TermTable expected = renamed(shared, shifted);

    for (const bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned" : "shared");
        Poly poly = owned ? ChainOver(allocator, Below, N) : shared;
        const libvek::detail::QuadCsr* form = poly.sparse_form.get();
        libvek::PolyValRefVariant handle(std::in_place_index<0>, std::move(poly));
        const libvek::PolyValRefVariant got = libvek::detail::RemapImpl(std::move(handle), target, shifted);
        const Poly& result = libvek::detail::PolyOf(got);
        ASSERT_NE(result.sparse_form, nullptr);
        EXPECT_EQ(result.sparse_form.get() == form, owned);
        EXPECT_EQ(result.sparse_form->no_variable, N);
        EXPECT_EQ(result.allocator, target);
        EXPECT_EQ(TableOf(result), expected);
        EXPECT_EQ(TableOf(shared), source);
    }

    Poly poly = ChainOver(allocator, Below, N);
    libvek::PolyValRefVariant handle(std::in_place_index<0>, std::move(poly));
    const libvek::PolyValRefVariant got = libvek::detail::RemapImpl(std::move(handle), target, reversed);
    EXPECT_EQ(TableOf(libvek::detail::PolyOf(got)), renamed(shared, reversed));

    // Tables of a window of old ids from `first`: one that holds the form's ids renames it as the
    // table from id 0 does; one that ends before its last id fails as an id map that lacks it.
    for (const IndexType first : {Below, Below - 100}) {
        SCOPED_TRACE(first);
        for (const bool owned : {true, false}) {
            const std::span<const IndexType> window = std::span<const IndexType>(shifted).subspan(first);
            libvek::PolyValRefVariant held(std::in_place_index<0>, owned ? ChainOver(allocator, Below, N) : shared);
            const libvek::PolyValRefVariant by_window =
                libvek::detail::RemapImpl(std::move(held), target, window, first);
            ASSERT_NE(libvek::detail::PolyOf(by_window).sparse_form, nullptr);
            EXPECT_EQ(TableOf(libvek::detail::PolyOf(by_window)), expected);
            libvek::PolyValRefVariant short_of_it(std::in_place_index<0>, shared);
            EXPECT_THROW(libvek::detail::RemapImpl(std::move(short_of_it), target, window.first(window.size() - 1), first),
                         std::out_of_range);
        }
    }
}

// A range whose ids are all kept needs no table: the shift id - first renumbers a sparse form, a
// term map and a mapping as the table that holds it does, and fails as that table does for an id
// past the range; its allocator is the one the compaction of the same flags makes.
TEST(RemapImpl, ShiftRenumbersAsTheTableOfTheSameIds) {
    constexpr IndexType Below = 30000;
    constexpr IndexType N = 5000;
    using libvek::detail::NewIdTable;
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AppendVariables(VariableType::Binary, Below);
    allocator->AppendVariables(VariableType::Ising, N);
    std::vector<IndexType> shifted(N);
    std::iota(shifted.begin(), shifted.end(), 0);
    const NewIdTable table = NewIdTable::Dense(shifted, Below);
    const NewIdTable shift = NewIdTable::Shift(Below, N);
    for (IndexType id : {IndexType{0}, Below - 1, Below, Below + 7, Below + N - 1, Below + N, IndexType{0xffffffff}})
        EXPECT_EQ(shift[id], table[id]) << id;

    const std::vector<std::uint8_t> used(N, 1);
    std::vector<IndexType> new_ids;
    auto compacted = libvek::detail::CompactAllocator(*allocator, used, new_ids, Below);
    auto target = libvek::detail::RangeAllocator(*allocator, used.size(), Below);
    EXPECT_EQ(new_ids, shifted);
    ASSERT_EQ(target->VariableCount(), compacted->VariableCount());
    for (IndexType id = 0; id < N; ++id) {
        ASSERT_EQ(target->records[id].id, id);
        EXPECT_EQ(target->records[id].type, compacted->records[id].type);
        EXPECT_EQ(target->GetName(id), compacted->GetName(id));
    }

    const Poly form = ChainOver(allocator, Below, N);
    ASSERT_NE(form.sparse_form, nullptr);
    const Poly small = MakePoly(allocator, {{{Below + 3, Below + 9}, 1.5}, {{Below}, -2.0}, {{}, 0.25}});
    for (const Poly* source : {&form, &small}) {
        for (const bool owned : {true, false}) {
            libvek::PolyValRefVariant by_table(std::in_place_index<0>, *source);
            libvek::PolyValRefVariant by_shift(std::in_place_index<0>, *source);
            if (!owned) {
                by_table = std::cref(*source);
                by_shift = std::cref(*source);
            }
            const libvek::PolyValRefVariant expected = libvek::detail::RemapImpl(std::move(by_table), target, table);
            const libvek::PolyValRefVariant got = libvek::detail::RemapImpl(std::move(by_shift), target, shift);
            EXPECT_EQ(libvek::detail::PolyOf(got).sparse_form != nullptr,
                      libvek::detail::PolyOf(expected).sparse_form != nullptr);
            EXPECT_EQ(TableOf(libvek::detail::PolyOf(got)), TableOf(libvek::detail::PolyOf(expected)));
            libvek::PolyValRefVariant short_of_it(std::in_place_index<0>, *source);
            EXPECT_THROW(libvek::detail::RemapImpl(std::move(short_of_it), target, NewIdTable::Shift(Below, 9)),
                         std::out_of_range);
        }
    }

    // Ising variables 1 and 3 of the model replaced by images over the variables of the range.
    auto make = [&] {
        MappingTable accumulated;
        accumulated.allocator = allocator;
        const IndexType ids[] = {Below + 4, libvek::detail::ImageTable::ConstantTerm};
        const double coefficients[] = {0.5, 0.5};
        accumulated.images.InsertOrAssignLinear(1, allocator, ids, coefficients);
        accumulated.images.TryEmplace(3, MakePoly(allocator, {{{Below + 1, Below + 2}, 2.0}, {{Below + 8}, -1.0}}));
        return accumulated;
    };
    MappingTable stage;
    stage.allocator = target;
    const MappingTable expected =
        libvek::detail::ComposeMappingTables(make(), stage, target, Below, true, shifted, Below);
    const MappingTable got = libvek::detail::ComposeMappingTables(make(), stage, target, Below, true, shift);
    ASSERT_EQ(got.images.size(), 2u);
    ASSERT_EQ(expected.images.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(got.images.KeyAt(k), expected.images.KeyAt(k));
        EXPECT_EQ(TableOf(got.images.ImageAt(k)), TableOf(expected.images.ImageAt(k)));
        EXPECT_EQ(got.images.ImageAt(k).allocator, target);
    }
}

// The range of ids of a sparse form, read off the ends of its rows, is the one its terms span:
// quadratic rows far above id 0, with linear terms below the first row, between the rows or above
// the last column, with and without the constant; only linear terms; the constant alone.
TEST(UsedIdRange, SparseFormSpansItsTerms) {
    constexpr IndexType Below = 30000;
    constexpr IndexType N = 5000;
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AppendVariables(VariableType::Binary, Below + N + 10);
    auto range_of = [](const Poly& poly) {
        return libvek::detail::UsedIdRange(libvek::PolyValRefVariant(std::in_place_index<1>, std::cref(poly)));
    };
    const std::vector<std::pair<std::vector<IndexType>, double>> linear_parts{
        {{}, 0.0},          {{}, 2.0},          {{Below - 7}, 1.5}, {{Below + 40}, 0.0},
        {{Below + N + 9}, 0.0}, {{Below + N + 9}, -1.0}, {{3, Below + N + 4}, 0.0}};
    for (const bool quadratic : {true, false}) {
        for (const auto& [linear, constant] : linear_parts) {
            libvek::PolyBuilder builder(allocator, N + 4);
            for (IndexType i = 0; i + 1 < N; ++i) {
                if (quadratic) {
                    builder.AddVariableProduct(Below + i, Below + i + 1 + i % 3, 1.0 + i % 7);
                } else {
                    builder.AddLinearTerm(Below + i, 1.0 + i % 7);
                }
            }
            for (IndexType id : linear) builder.AddLinearTerm(id, 0.5);
            if (constant != 0.0) builder.AddConstant(constant);
            const Poly poly = builder.Build();
            ASSERT_NE(poly.sparse_form, nullptr);
            libvek::detail::IdRange expected;
            poly.ForEachTerm([&](const libvek::Symbols& key, double) {
                for (IndexType id : key) expected = expected.Union(libvek::detail::IdRange{id, id + 1});
            });
            const libvek::detail::IdRange got = range_of(poly);
            EXPECT_EQ(got.first, expected.first) << quadratic << " " << linear.size() << " " << constant;
            EXPECT_EQ(got.end, expected.end) << quadratic << " " << linear.size() << " " << constant;
        }
    }
    for (const double constant : {0.0, 2.0}) {
        auto form = std::make_shared<libvek::detail::QuadCsr>(libvek::detail::QuadCsr::Empty(Below + N + 10));
        if (constant != 0.0) {
            form->column_variables.push_back(form->no_variable);
            form->values.push_back(constant);
            form->row_offsets.back() = 1;
        }
        Poly poly;
        poly.allocator = allocator;
        poly.sparse_form = std::move(form);
        EXPECT_TRUE(range_of(poly).Empty()) << constant;
    }
}

// Whether a sparse form uses every id of a range, against its marks: consecutive rows, rows with a
// gap (which only the marks tell), with ids above the last row found among the columns of early rows, the last
// row's or the linear terms', or missing; linear terms below the rows with and without a gap; a
// form of linear terms only; ranges wider than the form's own on either side.
TEST(UsesEveryId, AgreesWithTheMarks) {
    constexpr IndexType Below = 3000;
    constexpr IndexType N = 400;
    auto Iota = [](IndexType n) {
        std::vector<IndexType> ids(n);
        std::iota(ids.begin(), ids.end(), IndexType{0});
        return ids;
    };
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AppendVariables(VariableType::Binary, Below + 2 * N);
    struct Case {
        const char* name;
        bool quadratic;
        IndexType skipped_row;  // N: none
        std::vector<std::pair<IndexType, IndexType>> products;
        std::vector<IndexType> linear;
    };
    const std::vector<Case> cases{
        {"chain", true, N, {}, {}},
        {"chain with some linear terms", true, N, {}, {0, 1, 2, 3}},
        {"gap in the rows", true, 17, {}, {}},
        {"gap in the rows, every linear term", true, 17, {}, Iota(N + 1)},
        {"columns far above, from the first row", true, N, {{0, N + 1}, {0, N + 2}}, {}},
        {"columns far above, one missing", true, N, {{0, N + 1}, {0, N + 3}}, {}},
        {"linear above the rows", true, N, {}, {N + 1, N + 2}},
        {"linear below the rows", true, N, {}, {}},
        {"linear only", false, N, {}, {}},
        {"linear only with a gap", false, 9, {}, {}},
    };
    for (const Case& c : cases) {
        for (const IndexType below : {IndexType{0}, IndexType{3}}) {
            libvek::PolyBuilder builder(allocator, 4 * (Below + 2 * N));
            // Linear terms of the ids [Below - below, Below) below the rows.
            for (IndexType i = 0; i < below; ++i) builder.AddLinearTerm(Below - below + i, 0.25 + i);
            for (IndexType i = 0; i < N; ++i) {
                if (i == c.skipped_row) continue;
                if (c.quadratic) {
                    builder.AddVariableProduct(Below + i, Below + i + 1, 1.0 + i % 7);
                } else {
                    builder.AddLinearTerm(Below + i, 1.0 + i % 7);
                }
            }
            for (const auto& [i, j] : c.products) builder.AddVariableProduct(Below + i, Below + j, 0.5);
            for (IndexType i : c.linear) builder.AddLinearTerm(Below + i, -0.5);
            builder.AddConstant(1.0);
            const Poly poly = builder.Build();
            ASSERT_NE(poly.sparse_form, nullptr) << c.name;
            const libvek::detail::IdRange own =
                libvek::detail::UsedIdRange(libvek::PolyValRefVariant(std::in_place_index<1>, std::cref(poly)));
            for (const auto& [wider_below, wider_above] :
                 std::vector<std::pair<IndexType, IndexType>>{{0, 0}, {1, 0}, {0, 1}}) {
                const libvek::detail::IdRange range{own.first - wider_below, own.end + wider_above};
                std::vector<std::uint8_t> used(range.Size(), 0);
                libvek::detail::MarkUsedVariables(used, *poly.sparse_form, range.first);
                const bool expected = std::find(used.begin(), used.end(), 0) == used.end();
                // Rows with a gap leave the answer to the marks, unless the linear terms tell it.
                const bool told = expected && (c.skipped_row == N || !c.quadratic || c.linear.size() == N + 1);
                EXPECT_EQ(libvek::detail::UsesEveryId(*poly.sparse_form, range), told)
                    << c.name << " below " << below << " wider " << wider_below << " " << wider_above;
            }
        }
    }
}

TEST(SubstitutionManager, WorkedExample) {
    auto allocator = AllocatorWith(std::vector<VariableType>(4, VariableType::Binary));
    const Poly objective = MakePoly(allocator, {{{0, 1, 2, 3}, 5.0}});
    libvek::detail::SubstitutionManager manager;
    manager.CountPairs(std::cref(objective), Degree::Quadratic);
    auto reduced = manager.ReduceDegree(std::cref(objective), Degree::Quadratic, 1.0, false);
    EXPECT_EQ(TableOf(libvek::detail::PolyOf(reduced)), (TermTable{{{4, 5}, 5.0}}));
    std::vector<std::uint64_t> keys;
    for (const auto& [key, substitution] : manager.Substitutions()) {
        keys.push_back(key);
        EXPECT_EQ(substitution.weight, 5.0);
    }
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{(0ull << 32) | 1, (2ull << 32) | 3}));
}

TEST(SubstitutionManager, CreationOrderOutlastsHashOrder) {
    // Many substitutions: the table still hands them out in the order made.
    const IndexType n = 64;
    auto allocator = AllocatorWith(std::vector<VariableType>(n, VariableType::Binary));
    Poly p;
    p.allocator = allocator;
    for (IndexType k = 0; k + 2 < n; k += 3) p.terms.Merge(libvek::Symbols{k, k + 1, k + 2}, 1.0);
    libvek::detail::SubstitutionManager manager;
    manager.CountPairs(std::cref(p), Degree::Quadratic);
    manager.ReduceDegree(std::cref(p), Degree::Quadratic, 1.0, false);
    IndexType previous = 0;
    for (const auto& [key, substitution] : manager.Substitutions()) {
        EXPECT_GT(substitution.variable, previous);
        previous = substitution.variable;
    }
    EXPECT_EQ(manager.Substitutions().size(), 21u);
}

TEST(EncodeInteger, DefaultChoosesTheFewestBits) {
    // Default: Unary for D of 0 to 2, Linear for 3 to 6 and 8 to 10, Binary for 7 and from 11 on.
    for (std::uint64_t D = 0; D <= 40; ++D) {
        auto allocator = std::make_shared<VariableAllocator>();
        const Poly image = libvek::detail::EncodeInteger(0.0, static_cast<double>(D), libvek::IntegerEncodingMethod::Default,
                                                         allocator);
        std::size_t expected;
        if (D <= 2) {
            expected = D;
        } else if (D == 7 || D >= 11) {
            expected = static_cast<std::size_t>(std::bit_width(D));
        } else {
            expected = static_cast<std::size_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(D) + 0.25) - 0.5));
        }
        EXPECT_EQ(allocator->VariableCount(), expected) << D;
        double sum = 0;
        for (const auto& [ids, c] : TableOf(image)) sum += c;
        EXPECT_EQ(sum, static_cast<double>(D)) << D;
    }
}

TEST(EncodeReal, WeightsFollowTheGenerator) {
    // One weight: the multiply-and-reject draw over the generator's outputs.
    libvek::SetSeed(11);
    libvek::Pcg32 copy = libvek::RandomGenerator();
    std::vector<std::uint64_t> expected;
    while (expected.size() < 1000) {
        const std::uint64_t m = std::uint64_t{copy()} * 10000;
        if ((m & 0xffffffffu) >= 7296) expected.push_back(1 + (m >> 32));
    }
    for (std::uint64_t w : expected) EXPECT_EQ(libvek::detail::DrawEncodingWeight(), w);
    EXPECT_EQ(libvek::RandomGenerator().state(), copy.state());
}

TEST(PlanStages, Verdicts) {
    using libvek::detail::PlanStages;
    using libvek::detail::StagePlan;
    const libvek::DegreeTable binary_quadratic{Degree::Quadratic, Degree::Zero, Degree::Zero, Degree::Zero};
    const libvek::DegreeTable both_quadratic{Degree::Quadratic, Degree::Quadratic, Degree::Zero, Degree::Zero};
    // A cubic Binary objective: reduce, fits Binary, not Ising.
    auto plan = std::get<StagePlan>(PlanStages({3, 0, 0, 0}, binary_quadratic, libvek::QuadratizationMethod::Substitute, true));
    EXPECT_TRUE(plan.reduce_degree);
    EXPECT_EQ(plan.binary_verdict, 0);
    EXPECT_EQ(plan.ising_verdict, 2);
    // Integer variables of degree 2 encoded: the Binary degree after the encoding counts.
    plan = std::get<StagePlan>(PlanStages({1, 0, 2, 0}, binary_quadratic, libvek::QuadratizationMethod::Substitute, true));
    EXPECT_TRUE(plan.convert_integers);
    EXPECT_FALSE(plan.reduce_degree);
    EXPECT_EQ(plan.binary_verdict, 0);
    // Ising only, both accepted: fits Ising as it is, Binary after the change.
    plan = std::get<StagePlan>(PlanStages({0, 2, 0, 0}, both_quadratic, libvek::QuadratizationMethod::Substitute, true));
    EXPECT_EQ(plan.binary_verdict, 1);
    EXPECT_EQ(plan.ising_verdict, 0);
    // Messages, not exceptions.
    EXPECT_EQ(std::get<const char*>(PlanStages({2, 0, 0, 0}, {Degree::Linear, Degree::Zero, Degree::Zero, Degree::Zero},
                                               libvek::QuadratizationMethod::Substitute, true)),
              std::string(libvek::detail::BelowQuadraticMessage));
    EXPECT_EQ(std::get<const char*>(PlanStages({3, 0, 0, 0}, binary_quadratic, libvek::QuadratizationMethod::IshikawaKZFD,
                                               false)),
              std::string(libvek::detail::IshikawaConstraintMessage));
}

TEST(ModelFormat, RefusesOtherSpecs) {
    auto allocator = AllocatorWith({VariableType::Binary});
    libvek::Model model(std::make_shared<Poly>(MakePoly(allocator, {{{0}, 1.0}})), {});
    EXPECT_EQ(fmt::format("{}", model), "minimize:\n  q_0");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), model), fmt::format_error);
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:rl}"), model), fmt::format_error);
    libvek::AcceptableDegrees degrees;
    degrees.equality_constraints[1] = Degree::Cubic;
    EXPECT_EQ(fmt::format("{}", degrees),
              "{\"objective\": {Binary: Zero, Ising: Zero, Integer: Zero, Real: Zero}, \"equality_constraints\": "
              "{Binary: Zero, Ising: Cubic, Integer: Zero, Real: Zero}, \"inequality_constraints\": {Binary: Zero, "
              "Ising: Zero, Integer: Zero, Real: Zero}}");
    EXPECT_EQ(fmt::format("{:r}", libvek::RealEncodingMethod{0x208}), "RealEncodingMethod.");
    EXPECT_EQ(fmt::format("{}", libvek::RealEncodingMethod{0x208}), "");
}

// --- Binary/Ising change of sparse forms -------------------------------------------------------

// The shape of a random quadratic form over n variables of one type.
struct SparseFormCase {
    const char* name;
    VariableType type;
    IndexType n;
    bool dense;          // every product, else 20 n random pairs
    bool integers;       // coefficients in {-2, -1, 1, 2}: many sums cancel
    bool linear;         // linear terms and a constant
    double tiny;         // when non-zero, the coefficient of the first product (dense only)
    bool sparse_result;  // the result is built as a sparse form (whatever the layout, from 2048 terms, or
                         // from four products a variable of a shorter form)
};

libvek::Poly RandomSparseForm(const std::shared_ptr<VariableAllocator>& allocator, const SparseFormCase& shape) {
    std::mt19937_64 random(shape.n * 7919 + (shape.integers ? 1 : 0));
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    std::uniform_int_distribution<int> integer(-2, 1);
    std::uniform_int_distribution<IndexType> id(0, shape.n - 1);
    auto coefficient = [&] {
        if (!shape.integers) return real(random);
        const int k = integer(random);
        return static_cast<double>(k < 0 ? k : k + 1);
    };
    libvek::PolyBuilder builder(allocator, std::uint64_t{shape.n} * shape.n);
    if (shape.dense) {
        for (IndexType i = 0; i < shape.n; ++i)
            for (IndexType j = i + 1; j < shape.n; ++j)
                builder.AddVariableProduct(i, j, i == 0 && j == 1 && shape.tiny != 0.0 ? shape.tiny : coefficient());
    } else {
        for (IndexType k = 0; k < 20 * shape.n; ++k) {
            const IndexType i = id(random);
            const IndexType j = id(random);
            if (i != j) builder.AddVariableProduct(i, j, coefficient());
        }
    }
    if (shape.linear) {
        for (IndexType i = 0; i < shape.n; ++i) builder.AddLinearTerm(i, coefficient());
        builder.AddConstant(1.5);
    }
    return builder.Build();
}

libvek::PolyValRefVariant ChangeOf(const libvek::Poly& p, VariableType from, libvek::detail::VariableTypeImages& partners,
                                   libvek::detail::ImageTable& images, libvek::detail::TypeChangeUse use) {
    const libvek::PolyValRefVariant handle(std::in_place_index<0>, p);
    return from == VariableType::Binary ? libvek::detail::BinaryToIsingImpl(handle, partners, images, use)
                                        : libvek::detail::IsingToBinaryImpl(handle, partners, images, use);
}

// A partner table covers only the ids from the smallest given to the largest, whatever order they
// come in, and keeps every partner through its growth either way.
TEST(PartnerTable, CoversTheRangeOfItsIdsInAnyOrder) {
    using libvek::detail::NoPartner;
    using libvek::detail::PartnerTable;
    struct Case {
        const char* name;
        std::vector<IndexType> ids;
    };
    std::vector<IndexType> descending(300);
    std::iota(descending.rbegin(), descending.rend(), IndexType{1000000});
    std::vector<IndexType> shuffled(300);
    std::iota(shuffled.begin(), shuffled.end(), IndexType{5000});
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const std::vector<Case> cases{{"ascending far from zero", {4000000, 4000001, 4000002, 4000010}},
                                  {"descending", descending},
                                  {"shuffled", shuffled},
                                  {"down to zero", {7, 3, 0, 12}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartnerTable table;
        EXPECT_EQ(table.Find(0), NoPartner);
        for (std::size_t k = 0; k < c.ids.size(); ++k) {
            table.Cover(c.ids[k], c.ids[k] + 1);
            table[c.ids[k]] = static_cast<IndexType>(k);
        }
        const auto [low, high] = std::minmax_element(c.ids.begin(), c.ids.end());
        EXPECT_LE(table.First(), *low);
        EXPECT_GE(table.First() + table.Size(), std::size_t{*high} + 1);
        // Growth may run ahead of the ids, by no more than the ids span again.
        EXPECT_LE(table.Size(), 2 * (std::size_t{*high} - *low + 1) + 1);
        for (std::size_t k = 0; k < c.ids.size(); ++k) EXPECT_EQ(table.Find(c.ids[k]), k);
        std::size_t held = 0;
        for (std::size_t id = table.First(); id < table.First() + table.Size(); ++id)
            held += table.Find(static_cast<IndexType>(id)) != NoPartner;
        EXPECT_EQ(held, c.ids.size());
        EXPECT_EQ(table.Find(*high + 1), NoPartner);
        if (*low > 0) EXPECT_EQ(table.Find(*low - 1), NoPartner);
        EXPECT_EQ(table.Find(std::numeric_limits<IndexType>::max() - 1), NoPartner);
    }
}

// A variable changed one way and back ends on the variable it started from, the partners of the
// second stage found in the tables the first one filled (the partner ids lie far above id 0).
TEST(VariableTypeImages, PartnersOfOneStageServeTheNextInBothDirections) {
    auto allocator = AllocatorWith(std::vector<VariableType>(3000, VariableType::Binary));
    libvek::detail::VariableTypeImages partners;
    std::vector<IndexType> order(3000);
    std::iota(order.rbegin(), order.rend(), IndexType{0});
    std::vector<IndexType> ising(order.size());
    libvek::detail::FindOrMakePartners(order, VariableType::Ising, partners, *allocator, ising);
    ASSERT_EQ(allocator->records.size(), 6000u);
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(ising[k], 3000 + k);
        EXPECT_EQ(allocator->records[ising[k]].type, VariableType::Ising);
        EXPECT_TRUE(partners.HasPartner(order[k]));
        EXPECT_TRUE(partners.HasPartner(ising[k]));
        EXPECT_EQ(partners.BinaryPartnerOf(ising[k], *allocator), order[k]);
    }
    // Back again, with some new ones among them: only those get new partners, in order.
    auto more = allocator->AppendVariables(VariableType::Ising, 2);
    std::vector<IndexType> back{ising[5], more, ising[0], more + 1};
    std::vector<IndexType> binary(back.size());
    libvek::detail::FindOrMakePartners(back, VariableType::Binary, partners, *allocator, binary);
    EXPECT_EQ(binary, (std::vector<IndexType>{order[5], 6002, order[0], 6003}));
    EXPECT_EQ(partners.IsingPartnerOf(6003, *allocator), more + 1);
    EXPECT_FALSE(partners.HasPartner(6004));
    EXPECT_EQ(allocator->records.size(), 6004u);
}

class SparseFormTypeChange : public ::testing::TestWithParam<SparseFormCase> {};

// The result for the renumbering has the walk's terms and coefficients (bit for bit, as a table),
// makes the same partners and images in the same order, and is a sparse form where it may be.
TEST_P(SparseFormTypeChange, HasTheTermsOfTheWalk) {
    const SparseFormCase& shape = GetParam();
    auto walked_allocator = AllocatorWith(std::vector<VariableType>(shape.n, shape.type));
    auto built_allocator = AllocatorWith(std::vector<VariableType>(shape.n, shape.type));
    const Poly walked_source = RandomSparseForm(walked_allocator, shape);
    const Poly built_source = RandomSparseForm(built_allocator, shape);
    ASSERT_TRUE(built_source.sparse_form);
    libvek::detail::VariableTypeImages walked_partners, built_partners;
    libvek::detail::ImageTable walked_images, built_images;
    const auto walked = ChangeOf(walked_source, shape.type, walked_partners, walked_images,
                                 libvek::detail::TypeChangeUse::Ordered);
    const auto built = ChangeOf(built_source, shape.type, built_partners, built_images,
                                libvek::detail::TypeChangeUse::Renumbered);
    const Poly& walked_poly = libvek::detail::PolyOf(walked);
    const Poly& built_poly = libvek::detail::PolyOf(built);
    EXPECT_FALSE(walked_poly.sparse_form);
    EXPECT_EQ(static_cast<bool>(built_poly.sparse_form), shape.sparse_result);
    EXPECT_EQ(TableOf(built_poly), TableOf(walked_poly));
    ASSERT_EQ(built_allocator->records.size(), walked_allocator->records.size());
    for (std::size_t k = 0; k < walked_allocator->records.size(); ++k)
        EXPECT_EQ(built_allocator->records[k].type, walked_allocator->records[k].type);
    EXPECT_EQ(built_allocator->name_groups.size(), walked_allocator->name_groups.size());
    ASSERT_EQ(built_images.size(), walked_images.size());
    for (std::size_t k = 0; k < walked_images.size(); ++k) {
        EXPECT_EQ(built_images.KeyAt(k), walked_images.KeyAt(k));
        EXPECT_EQ(TableOf(built_images.ImageAt(k)), TableOf(walked_images.ImageAt(k)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SparseFormTypeChange,
    ::testing::Values(SparseFormCase{"DenseBinary", VariableType::Binary, 90, true, false, false, 0.0, true},
                      SparseFormCase{"DenseIsing", VariableType::Ising, 90, true, false, true, 0.0, true},
                      SparseFormCase{"CancellingBinary", VariableType::Binary, 100, true, true, true, 0.0, true},
                      SparseFormCase{"CancellingIsing", VariableType::Ising, 100, true, true, true, 0.0, true},
                      SparseFormCase{"BinaryProductInTheZeroBand", VariableType::Binary, 90, true, false, false, 3e-10,
                                     true},
                      SparseFormCase{"FirstMetOutOfOrder", VariableType::Binary, 400, false, false, true, 0.0, true},
                      SparseFormCase{"FewProducts", VariableType::Ising, 40, true, false, true, 0.0, true},
                      SparseFormCase{"FewerProductsThanFourAVariable", VariableType::Ising, 8, true, false, true, 0.0,
                                     false},
                      SparseFormCase{"FewerBinaryProductsThanFourAVariable", VariableType::Binary, 8, true, false,
                                     true, 0.0, false}),
    [](const ::testing::TestParamInfo<SparseFormCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Compactions of an allocator whose records are runs and written parts, few or more than a
// compaction keeps as runs: every kept record comes out as the old one renumbered, by flags, by
// a window of flags, by a list of kept ids, and for a range whose ids are all kept.
TEST(CompactAllocator, RunsAndWrittenPartsKeepTheirRecords) {
    std::mt19937 rng(5);
    for (const std::size_t pieces : {2u, 7u, 60u}) {
        VariableAllocator allocator;
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::size_t count = 1 + rng() % 300;
            if (p % 3 == 2) {
                allocator.AddVariables(VariableType::Integer, "k", {count}, -2.0, 9.0);
            } else {
                allocator.AppendVariables(p % 2 == 0 ? VariableType::Binary : VariableType::Ising, count);
            }
        }
        const std::size_t count = allocator.VariableCount();
        auto expect_kept = [&](const VariableAllocator& compact, std::span<const IndexType> kept) {
            ASSERT_EQ(compact.VariableCount(), kept.size());
            for (std::size_t k = 0; k < kept.size(); ++k) {
                const libvek::VariableRecord record = compact.records[k];
                const libvek::VariableRecord old = allocator.records[kept[k]];
                ASSERT_EQ(record.id, k);
                ASSERT_EQ(record.type, old.type) << k;
                ASSERT_EQ(record.lower_bound, old.lower_bound) << k;
                ASSERT_EQ(record.upper_bound, old.upper_bound) << k;
            }
        };
        for (int repeat = 0; repeat < 4; ++repeat) {
            std::vector<std::uint8_t> used(count);
            for (auto& u : used) u = rng() % 3 != 0;
            std::vector<IndexType> kept;
            for (std::size_t id = 0; id < count; ++id)
                if (used[id]) kept.push_back(static_cast<IndexType>(id));
            std::vector<IndexType> new_ids;
            expect_kept(*libvek::detail::CompactAllocator(allocator, used, new_ids), kept);
            for (std::size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(new_ids[kept[k]], k);
            expect_kept(*libvek::detail::CompactAllocator(allocator, kept), kept);
            const auto first = static_cast<IndexType>(rng() % count);
            const std::span<const std::uint8_t> window(used.data() + first, count - first);
            std::vector<IndexType> kept_in_window;
            for (const IndexType id : kept)
                if (id >= first) kept_in_window.push_back(id);
            expect_kept(*libvek::detail::CompactAllocator(allocator, window, new_ids, first), kept_in_window);
            std::vector<IndexType> range(count - first);
            std::iota(range.begin(), range.end(), first);
            expect_kept(*libvek::detail::RangeAllocator(allocator, count - first, first), range);
        }
    }
}

}  // namespace
