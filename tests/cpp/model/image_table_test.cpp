// The flat table of a mapping's images: the polynomial made of an entry is the one inserted,
// term by term in its stored order, and linear images renamed flat through a renumbering are the
// polynomials the renumbering of each image makes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/model/image_table.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/poly/evaluate.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::IndexType;
using libvek::Poly;
using libvek::VariableAllocator;
using libvek::VariableType;
using libvek::detail::ImageTable;
using libvek::detail::MappingTable;
using poly_test::MakePoly;

// The terms of a polynomial in stored order, with their coefficients' bits.
using OrderedTerms = std::vector<std::pair<std::vector<IndexType>, std::uint64_t>>;
OrderedTerms TermsOf(const Poly& p) {
    OrderedTerms terms;
    p.ForEachTerm([&](const libvek::Symbols& ids, double c) {
        terms.emplace_back(std::vector<IndexType>(ids.begin(), ids.end()), std::bit_cast<std::uint64_t>(c));
    });
    return terms;
}

std::shared_ptr<VariableAllocator> BinaryAllocator(std::uint64_t count) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AppendVariables(VariableType::Binary, count);
    return allocator;
}

TEST(ImageTable, EveryImageIsMadeAgainAsItWasInserted) {
    auto a = BinaryAllocator(8);
    auto b = BinaryAllocator(8);
    Poly empty;
    empty.allocator = a;
    // (key, image, stored flat)
    const std::vector<std::tuple<IndexType, Poly, bool>> rows = {
        {9, MakePoly(a, {{{4}, 0.5}, {{}, 0.5}}), true},
        {2, MakePoly(a, {{{}, -1.0}, {{6}, 2.0}, {{1}, 0.1 + 0.2}}), true},
        {7, MakePoly(a, {{{}, 3.0}}), true},
        {5, empty, true},
        {4, MakePoly(a, {{{1, 2}, 2.0}, {{3}, -1.0}}), false},
        {11, MakePoly(b, {{{0}, 1.0}}), false},
        {0, Poly(2.5), false},
    };
    ImageTable table;
    for (const auto& [key, image, flat] : rows) EXPECT_TRUE(table.TryEmplace(key, image));
    EXPECT_FALSE(table.TryEmplace(2, MakePoly(a, {{{0}, 1.0}})));
    ASSERT_EQ(table.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& [key, image, flat] = rows[k];
        EXPECT_EQ(table.KeyAt(k), key);
        EXPECT_EQ(table.IsLinearAt(k), flat) << key;
        EXPECT_EQ(table.TermCountAt(k), image.size()) << key;
        EXPECT_EQ(TermsOf(table.ImageAt(k)), TermsOf(image)) << key;
        EXPECT_EQ(table.ImageAt(k).allocator, image.allocator) << key;
        ASSERT_TRUE(table.Find(key).has_value());
        EXPECT_EQ(TermsOf(*table.Find(key)), TermsOf(image)) << key;
    }
    EXPECT_FALSE(table.Contains(3));
    EXPECT_FALSE(table.Find(3).has_value());
}

TEST(ImageTable, AReplacedImageKeepsItsPlace) {
    auto a = BinaryAllocator(8);
    ImageTable table;
    table.TryEmplace(1, MakePoly(a, {{{0}, 1.0}, {{}, 1.0}}));
    table.TryEmplace(2, MakePoly(a, {{{1, 2}, 1.0}}));
    table.TryEmplace(3, MakePoly(a, {{{3}, 1.0}}));
    // Linear over linear of the same length, longer, a product over linear, linear over a product.
    const std::vector<std::pair<IndexType, Poly>> replacements = {
        {1, MakePoly(a, {{{}, -2.0}, {{5}, 4.0}})},
        {3, MakePoly(a, {{{6}, 1.5}, {{7}, -1.5}, {{}, 0.25}})},
        {1, MakePoly(a, {{{5, 6}, 3.0}})},
        {2, MakePoly(a, {{{2}, 7.0}})},
    };
    for (const auto& [key, image] : replacements) table.InsertOrAssign(key, image);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.KeyAt(0), 1u);
    EXPECT_EQ(table.KeyAt(1), 2u);
    EXPECT_EQ(table.KeyAt(2), 3u);
    EXPECT_EQ(TermsOf(table.ImageAt(0)), TermsOf(replacements[2].second));
    EXPECT_EQ(TermsOf(table.ImageAt(1)), TermsOf(replacements[3].second));
    EXPECT_EQ(TermsOf(table.ImageAt(2)), TermsOf(replacements[1].second));
    EXPECT_FALSE(table.IsLinearAt(0));
    EXPECT_TRUE(table.IsLinearAt(1));
}

TEST(ImageTable, AppendedImagesMatchOneInsertionEach) {
    auto a = BinaryAllocator(16);
    const std::vector<IndexType> keys = {3, 0, 5, 1};
    auto fill = [](std::size_t k, IndexType* ids, double* coefficients) {
        ids[0] = static_cast<IndexType>(8 + k);
        coefficients[0] = 2.0;
        ids[1] = ImageTable::ConstantTerm;
        coefficients[1] = -1.0;
    };
    ImageTable appended, present;
    appended.AppendLinearImages(keys, 2, a, fill);
    // A table that already holds one of the keys replaces its image in place.
    present.TryEmplace(5, MakePoly(a, {{{1, 2}, 1.0}}));
    present.TryEmplace(6, MakePoly(a, {{{2}, 1.0}}));
    present.AppendLinearImages(keys, 2, a, fill);
    ASSERT_EQ(appended.size(), keys.size());
    ASSERT_EQ(present.size(), keys.size() + 1);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const Poly expected = MakePoly(a, {{{static_cast<IndexType>(8 + k)}, 2.0}, {{}, -1.0}});
        EXPECT_EQ(appended.KeyAt(k), keys[k]);
        EXPECT_EQ(TermsOf(appended.ImageAt(k)), TermsOf(expected));
        EXPECT_EQ(TermsOf(*present.Find(keys[k])), TermsOf(expected));
    }
    EXPECT_EQ(present.KeyAt(0), 5u);
    EXPECT_EQ(present.KeyAt(1), 6u);
}

// Random linear images over 40 variables composed through a renumbering that keeps some of them
// (in a shuffled order): each composed image is the renumbering of its polynomial, or, where a
// variable has no place, the polynomial composition.
TEST(ImageTable, LinearImagesComposedThroughARenumberingAreThePolynomialsComposed) {
    std::mt19937_64 rng(7);
    constexpr IndexType Variables = 40;
    auto source = BinaryAllocator(Variables);
    std::vector<IndexType> order(Variables);
    for (IndexType i = 0; i < Variables; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    const IndexType kept = 34;
    auto compact = BinaryAllocator(kept);
    MappingTable stage;
    stage.allocator = compact;
    for (IndexType i = 0; i < kept; ++i) stage.ids.TryEmplace(order[i], i);

    for (const bool consume : {false, true}) {
        MappingTable accumulated;
        std::vector<Poly> images;
        for (IndexType key = 0; key < 60; ++key) {
            std::vector<poly_test::TermEntry> terms;
            const std::size_t count = 1 + rng() % 5;
            std::vector<IndexType> ids(order.begin(), order.end());
            std::shuffle(ids.begin(), ids.end(), rng);
            const std::size_t constant_at = rng() % (count + 1);
            for (std::size_t t = 0; t < count; ++t) {
                if (t == constant_at) terms.push_back({{}, 0.5 + static_cast<double>(t)});
                terms.push_back({{ids[t]}, std::ldexp(static_cast<double>(rng() % 1000) - 500.0, -3)});
            }
            images.push_back(MakePoly(source, terms));
            accumulated.images.TryEmplace(key, images.back());
        }
        MappingTable composed = consume ? libvek::detail::ComposeMappingTables(std::move(accumulated), stage, compact, 0, false)
                                        : libvek::detail::ComposeMappingTables(accumulated, stage, compact, 0, false);
        ASSERT_EQ(composed.images.size(), images.size());
        for (std::size_t k = 0; k < images.size(); ++k) {
            std::optional<Poly> expected = libvek::detail::TryRemap(images[k], stage, compact);
            if (!expected) expected = libvek::detail::ComposeImage(images[k], stage, compact);
            EXPECT_EQ(composed.images.KeyAt(k), k);
            EXPECT_EQ(TermsOf(composed.images.ImageAt(k)), TermsOf(*expected)) << k;
            EXPECT_EQ(composed.images.ImageAt(k).allocator, compact);
        }
    }
}

// Reading back evaluates each image as its polynomial would be, whether its values are all there
// and in their domains (read flat) or not (the polynomial decides).
TEST(ImageTable, ReadingBackEvaluatesEveryImageAsItsPolynomial) {
    auto source = BinaryAllocator(4);
    auto intermediate = BinaryAllocator(6);
    libvek::IntermediateMapping mapping;
    mapping.source_allocator = source;
    mapping.table.images.TryEmplace(2, MakePoly(intermediate, {{{0}, 0.1}, {{}, 0.7}, {{1}, -0.3}}));
    mapping.table.images.TryEmplace(0, MakePoly(intermediate, {{{}, 1.0 / 3.0}, {{2}, 2.0}}));
    mapping.table.images.TryEmplace(3, MakePoly(intermediate, {{{3}, 0.5}, {{4}, 0.25}, {{5}, 1e-3}}));
    mapping.table.images.TryEmplace(1, MakePoly(intermediate, {{{4, 5}, 1.5}, {{}, 0.5}}));
    constexpr double NoValue = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> rows = {
        {1, 1, 0, 1, 1, 0},
        {1, 0, 1, 0, 1, 1},
        {1, NoValue, 1, 0, 1, 1},    // a variable without a value
        {1, 0, 0.5, 0, 1, 1},        // a value outside the domain
        {1, 0, 1},                   // fewer values than variables
    };
    for (const std::vector<double>& values : rows) {
        const libvek::Values back = mapping.MapBack(values, 4);
        const std::vector<double>& slots = back.slots;
        for (IndexType id = 0; id < 4; ++id) {
            const double expected = libvek::EvaluatePoly(*mapping.Find(id), values, NoValue);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(slots[id]), std::bit_cast<std::uint64_t>(expected)) << id;
        }
    }
}

}  // namespace
