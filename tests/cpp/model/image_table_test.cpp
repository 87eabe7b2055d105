// The flat table of a mapping's images: the polynomial made of an entry is the one inserted,
// term by term in its stored order, and linear images renamed flat through a renumbering are the
// polynomials the renumbering of each image makes.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
    ImageTable appended, present, run_only;
    appended.AppendLinearImages(keys, 2, a, fill);
    // A table that already holds one of the keys replaces its image in place.
    present.TryEmplace(5, MakePoly(a, {{{1, 2}, 1.0}}));
    present.TryEmplace(6, MakePoly(a, {{{2}, 1.0}}));
    present.AppendLinearImages(keys, 2, a, fill);
    // So does a table that holds nothing but a run by rule (keys 4 to 6).
    ASSERT_TRUE(run_only.AppendCompactRun(4, 3, 12, a, {0.5, 0.5}));
    run_only.AppendLinearImages(keys, 2, a, fill);
    ASSERT_EQ(appended.size(), keys.size());
    ASSERT_EQ(present.size(), keys.size() + 1);
    ASSERT_EQ(run_only.size(), keys.size() + 2);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const Poly expected = MakePoly(a, {{{static_cast<IndexType>(8 + k)}, 2.0}, {{}, -1.0}});
        EXPECT_EQ(appended.KeyAt(k), keys[k]);
        EXPECT_EQ(TermsOf(appended.ImageAt(k)), TermsOf(expected));
        EXPECT_EQ(TermsOf(*present.Find(keys[k])), TermsOf(expected));
        EXPECT_EQ(TermsOf(*run_only.Find(keys[k])), TermsOf(expected));
    }
    EXPECT_EQ(present.KeyAt(0), 5u);
    EXPECT_EQ(present.KeyAt(1), 6u);
    EXPECT_EQ(run_only.KeyAt(1), 5u);
    EXPECT_EQ(TermsOf(*run_only.Find(6)), TermsOf(MakePoly(a, {{{14}, 0.5}, {{}, 0.5}})));
}

// The images of a type change (a variable and the constant, with the coefficients of one
// direction) share their two coefficients; each reads back as the polynomial it stands for.
TEST(ImageTable, ImagesOfATypeChangeShareTheirCoefficients) {
    auto a = BinaryAllocator(64);
    const std::vector<IndexType> keys = {7, 2, 9, 4, 30};
    ImageTable table;
    table.AppendLinearImages(keys, 2, a, [](std::size_t k, IndexType* ids, double* coefficients) {
        ids[0] = static_cast<IndexType>(40 + k);
        ids[1] = ImageTable::ConstantTerm;
        coefficients[0] = 0.5;
        coefficients[1] = 0.5;
    });
    // One at a time, as the term walk records them.
    for (IndexType key : {11, 12}) {
        const IndexType ids[] = {static_cast<IndexType>(key + 20), ImageTable::ConstantTerm};
        const double coefficients[] = {0.5, 0.5};
        table.InsertOrAssignLinear(key, a, ids, coefficients);
    }
    ASSERT_EQ(table.size(), keys.size() + 2);
    for (std::size_t k = 0; k < table.size(); ++k) {
        const IndexType partner = k < keys.size() ? static_cast<IndexType>(40 + k) : table.KeyAt(k) + 20;
        EXPECT_TRUE(table.IsLinearAt(k));
        EXPECT_EQ(table.TermCountAt(k), 2u);
        EXPECT_EQ(table.LinearCoefficientsAt(k).data(), table.LinearCoefficientsAt(0).data()) << k;
        EXPECT_EQ(std::vector<IndexType>(table.LinearIdsAt(k).begin(), table.LinearIdsAt(k).end()),
                  (std::vector<IndexType>{partner, ImageTable::ConstantTerm}));
        EXPECT_EQ(TermsOf(table.ImageAt(k)), TermsOf(MakePoly(a, {{{partner}, 0.5}, {{}, 0.5}})));
        EXPECT_EQ(table.ImageAt(k).allocator, a);
    }
    EXPECT_EQ(table.KeyAt(5), 11u);
    EXPECT_EQ(table.Position(30), 4u);
}

// The images of a type change in direction `form` (0: Ising to Binary, 1: Binary to Ising) over
// the partners first, first + 1, ... modulo `variables`.
struct TypeChangeFill {
    std::size_t form;
    IndexType first;
    IndexType variables;

    void operator()(std::size_t k, IndexType* ids, double* coefficients) const {
        ids[0] = (first + static_cast<IndexType>(k)) % variables;
        ids[1] = ImageTable::ConstantTerm;
        coefficients[0] = form == 0 ? 2.0 : 0.5;
        coefficients[1] = form == 0 ? -1.0 : 0.5;
    }
};

// A table made by a random sequence of every kind of insertion (appended runs of type-change
// images in several directions, runs of other images, one image at a time of every shape, over
// the table's allocator or another, replacements in place and copies of entries of another
// table) holds, at every position, the image that the same insertions give a list of
// polynomials; and carried through a renumbering, each kept image is its renamed polynomial, or
// its carried one where the renaming fails.
class RandomImageTables {
public:
    static constexpr IndexType Keys = 120;
    static constexpr IndexType Variables = 64;
    // The renaming fails for this id.
    static constexpr IndexType Unnamed = 13;

    explicit RandomImageTables(std::uint64_t seed) : rng_(seed) {}

    // Applies `steps` random insertions to `table` and to the list.
    void Fill(ImageTable& table, std::size_t steps, bool polynomials) {
        if (table.empty()) Set(table, 0, LinearImage({1, ImageTable::ConstantTerm}, {2.0, -1.0}, a));
        for (std::size_t step = 0; step < steps; ++step) {
            switch (rng_() % (polynomials ? 7 : 4)) {
                case 0:
                case 1: AppendRun(table, true); break;
                case 2: AppendRun(table, false); break;
                case 3: InsertLinear(table, a); break;
                case 4: Set(table, Id(Keys), MakePoly(a, {{{Id(8), 8 + Id(8)}, 1.5}, {{}, 0.25}})); break;
                case 5: InsertLinear(table, b); break;
                default: {
                    if (other_.empty()) {
                        other_.AppendLinearImages(std::vector<IndexType>{3, 1, 4}, 2, a, TypeChangeFill{0, 50, Variables});
                        other_.TryEmplace(5, MakePoly(a, {{{9}, 1.0}, {{10}, -1.0}, {{}, 3.0}}));
                        other_.TryEmplace(6, MakePoly(a, {{{2, 3}, 4.0}}));
                    }
                    const std::size_t k = rng_() % other_.size();
                    const IndexType key = Id(Keys);
                    if (table.TryEmplaceCopy(key, other_, k)) Record(key, other_.ImageAt(k));
                    break;
                }
            }
        }
    }

    // Every position of `table` against the list.
    void Check(const ImageTable& table) const {
        ASSERT_EQ(table.size(), images.size());
        for (std::size_t k = 0; k < images.size(); ++k) {
            const auto& [key, image] = images[k];
            ASSERT_EQ(table.KeyAt(k), key) << k;
            EXPECT_EQ(table.Position(key), k);
            EXPECT_EQ(TermsOf(table.ImageAt(k)), TermsOf(image)) << k;
            EXPECT_EQ(table.ImageAt(k).allocator, image.allocator) << k;
            EXPECT_EQ(table.TermCountAt(k), image.size()) << k;
            EXPECT_EQ(table.AllocatorAt(k), image.allocator) << k;
            if (!table.IsLinearAt(k)) continue;
            const Poly flat = LinearImage({table.LinearIdsAt(k).begin(), table.LinearIdsAt(k).end()},
                                          {table.LinearCoefficientsAt(k).begin(), table.LinearCoefficientsAt(k).end()},
                                          image.allocator);
            EXPECT_EQ(TermsOf(flat), TermsOf(image)) << k;
        }
    }

    // Carried through a renaming of id -> (5 id + 3) mod 64 (failing for Unnamed) onto `target`,
    // keeping the keys that keep(key) accepts, then checked against the list carried alike.
    template <class Keep>
    void CheckCarried(ImageTable& table, bool consume, Keep keep) {
        auto target = BinaryAllocator(Variables);
        auto renamed_id = [](IndexType id) { return id == ImageTable::ConstantTerm ? id : (5 * id + 3) % Variables; };
        auto rename = [&](std::span<const IndexType> ids, std::span<IndexType> renamed) {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (ids[i] == Unnamed) return false;
                renamed[i] = renamed_id(ids[i]);
            }
            return true;
        };
        auto carry = [&](const Poly& image) {
            Poly carried(image);
            carried.allocator = target;
            return carried;
        };
        std::vector<std::pair<IndexType, Poly>> expected;
        for (std::size_t k = 0; k < images.size(); ++k) {
            const auto& [key, image] = images[k];
            if (!keep(key)) continue;
            std::vector<poly_test::TermEntry> terms;
            bool renamed = image.allocator == a;
            image.ForEachTerm([&](const libvek::Symbols& ids, double c) {
                renamed = renamed && ids.size() <= 1 && (ids.size() == 0 || ids[0] != Unnamed);
                std::vector<IndexType> term(ids.begin(), ids.end());
                for (IndexType& id : term) id = renamed_id(id);
                terms.push_back({term, c});
            });
            expected.emplace_back(key, renamed ? MakePoly(target, terms) : carry(image));
        }
        const std::vector<std::pair<IndexType, Poly>> before = images;
        ImageTable carried = table.Carried(target, consume, keep, rename, carry);
        images = expected;
        Check(carried);
        if (consume) {
            // The keys with empty images, or nothing once the index has moved.
            const bool every_key = expected.size() == before.size();
            EXPECT_EQ(table.size(), every_key ? 0 : before.size());
            for (std::size_t k = 0; k < table.size(); ++k) EXPECT_EQ(table.TermCountAt(k), 0u);
            for (const auto& [key, image] : before) EXPECT_EQ(table.Contains(key), !every_key) << key;
        } else {
            images = before;
            Check(table);
        }
        images = before;
    }

    std::shared_ptr<VariableAllocator> a = BinaryAllocator(Variables);
    std::shared_ptr<VariableAllocator> b = BinaryAllocator(Variables);
    std::vector<std::pair<IndexType, Poly>> images;

private:
    static Poly LinearImage(const std::vector<IndexType>& ids, const std::vector<double>& coefficients,
                            const std::shared_ptr<VariableAllocator>& allocator) {
        std::vector<poly_test::TermEntry> terms;
        for (std::size_t i = 0; i < ids.size(); ++i)
            terms.push_back({ids[i] == ImageTable::ConstantTerm ? std::vector<IndexType>{} : std::vector<IndexType>{ids[i]},
                             coefficients[i]});
        return MakePoly(allocator, terms);
    }
    IndexType Id(IndexType below) { return static_cast<IndexType>(rng_() % below); }
    // Six pairs of coefficients, more than the table keeps compact.
    std::pair<double, double> Form() {
        static constexpr std::array<std::pair<double, double>, 6> forms{
            {{2.0, -1.0}, {0.5, 0.5}, {1.0, 0.25}, {-3.0, 1.0}, {0.75, -2.0}, {1.0, 1.0}}};
        return forms[rng_() % (rng_() % 2 == 0 ? 2 : forms.size())];
    }
    // One to three distinct terms, the constant among them or not, anywhere.
    std::pair<std::vector<IndexType>, std::vector<double>> RandomLinear() {
        const std::size_t count = 1 + rng_() % 3;
        std::vector<IndexType> ids;
        while (ids.size() < count) {
            const IndexType id = rng_() % 5 == 0 ? ImageTable::ConstantTerm : Id(Variables);
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        std::vector<double> coefficients;
        const auto [factor, constant] = Form();
        for (std::size_t i = 0; i < count; ++i) coefficients.push_back(i == 0 ? factor : i == 1 ? constant : 1.5);
        return {ids, coefficients};
    }
    // A run of new or present keys: type-change images of one direction, or images of mixed shapes.
    void AppendRun(ImageTable& table, bool uniform) {
        std::vector<IndexType> keys;
        const std::size_t count = 1 + rng_() % 12;
        while (keys.size() < count) {
            const IndexType key = Id(Keys);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
        if (uniform && rng_() % 3 == 0) {
            AppendRuleRun(table, count);
            return;
        }
        if (uniform) {
            const std::size_t form = rng_() % 2;
            const IndexType first = Id(Variables);
            const TypeChangeFill fill{form, first, Variables};
            table.AppendLinearImages(keys, 2, a, fill);
            for (std::size_t k = 0; k < keys.size(); ++k) {
                IndexType ids[2];
                double coefficients[2];
                fill(k, ids, coefficients);
                Record(keys[k], LinearImage({ids[0], ids[1]}, {coefficients[0], coefficients[1]}, a));
            }
            return;
        }
        std::vector<std::pair<std::vector<IndexType>, std::vector<double>>> made;
        for (std::size_t k = 0; k < keys.size(); ++k) made.push_back(RandomLinear());
        // Two terms each (of several coefficients) or any number.
        const bool two = rng_() % 2 == 0;
        if (two)
            for (auto& [ids, coefficients] : made) {
                ids = {ids[0] == ImageTable::ConstantTerm ? 1 : ids[0], ImageTable::ConstantTerm};
                const auto [factor, constant] = Form();
                coefficients = {factor, constant};
            }
        std::vector<std::size_t> begins{0};
        for (const auto& [ids, coefficients] : made) begins.push_back(begins.back() + ids.size());
        auto fill = [&](std::size_t k, IndexType* ids, double* coefficients) {
            std::copy(made[k].first.begin(), made[k].first.end(), ids);
            std::copy(made[k].second.begin(), made[k].second.end(), coefficients);
        };
        if (two) {
            table.AppendLinearImages(keys, 2, a, fill);
        } else {
            table.AppendLinearImages(keys, [&](std::size_t k) { return begins[k]; }, a, fill);
        }
        for (std::size_t k = 0; k < keys.size(); ++k) Record(keys[k], LinearImage(made[k].first, made[k].second, a));
    }
    // A type change's images of keys and partners that run up by one, held by their rule: the run
    // continues the last one, or starts anywhere (refused where a key is present).
    void AppendRuleRun(ImageTable& table, std::size_t count) {
        const bool continues = rng_() % 2 == 0 && next_key_ + count <= Keys && next_variable_ + count <= Variables;
        const IndexType key = continues ? next_key_ : Id(Keys - static_cast<IndexType>(count));
        const IndexType variable = continues ? next_variable_ : Id(Variables - static_cast<IndexType>(count));
        const std::size_t form = continues ? next_form_ : rng_() % 2;
        const TypeChangeFill fill{form, variable, Variables};
        IndexType ids[2];
        double coefficients[2];
        fill(0, ids, coefficients);
        bool fresh = true;
        for (std::size_t k = 0; k < count; ++k)
            for (const auto& [held, image] : images) fresh = fresh && held != key + k;
        const bool appended =
            table.AppendCompactRun(key, count, variable, a, std::array<double, 2>{coefficients[0], coefficients[1]});
        ASSERT_EQ(appended, fresh);
        if (!appended) return;
        for (std::size_t k = 0; k < count; ++k) {
            fill(k, ids, coefficients);
            Record(key + static_cast<IndexType>(k), LinearImage({ids[0], ids[1]}, {coefficients[0], coefficients[1]}, a));
        }
        next_key_ = key + static_cast<IndexType>(count);
        next_variable_ = variable + static_cast<IndexType>(count);
        next_form_ = form;
    }
    // One linear image over `allocator`, inserted or replacing.
    void InsertLinear(ImageTable& table, const std::shared_ptr<VariableAllocator>& allocator) {
        const auto [ids, coefficients] = RandomLinear();
        const IndexType key = Id(Keys);
        table.InsertOrAssignLinear(key, allocator, ids, coefficients);
        Record(key, LinearImage(ids, coefficients, allocator));
    }
    void Set(ImageTable& table, IndexType key, Poly image) {
        table.InsertOrAssign(key, image);
        Record(key, std::move(image));
    }
    void Record(IndexType key, Poly image) {
        for (auto& [held, held_image] : images) {
            if (held != key) continue;
            held_image = std::move(image);
            return;
        }
        images.emplace_back(key, std::move(image));
    }

    std::mt19937_64 rng_;
    ImageTable other_;
    IndexType next_key_ = 0;
    IndexType next_variable_ = 0;
    std::size_t next_form_ = 0;
};

TEST(ImageTable, RandomInsertionsHoldTheImagesOfAListOfPolynomials) {
    for (std::uint64_t seed = 0; seed < 24; ++seed) {
        RandomImageTables tables(seed);
        ImageTable table;
        for (int round = 0; round < 6; ++round) {
            tables.Fill(table, 20, true);
            tables.Check(table);
            if (::testing::Test::HasFailure()) return;
        }
        ImageTable copy = table;
        tables.Check(copy);
    }
}

TEST(ImageTable, RandomTablesCarriedThroughARenamingHoldTheRenamedPolynomials) {
    for (std::uint64_t seed = 0; seed < 24; ++seed) {
        for (const bool consume : {false, true}) {
            for (const bool polynomials : {false, true}) {
                // Some keys dropped, or every key kept (the index moves, or the entries too).
                for (const IndexType drop : {IndexType{5}, IndexType{0}}) {
                    RandomImageTables tables(seed);
                    ImageTable table;
                    tables.Fill(table, 60, polynomials);
                    tables.CheckCarried(table, consume, [drop](IndexType key) { return drop == 0 || key % drop != 0; });
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// A type change's compact images carried through a shift of ids, shifted in place (or, held as a
// run by their rule, shifted whole), are the images the renaming call makes of the same images
// written one by one: those whose variable lies outside the shift's range are carried as
// polynomials all the same, and the other entries are left to the call.
TEST(ImageTable, CompactImagesCarriedByAShiftAreThoseTheRenamingMakes) {
    constexpr IndexType First = 10;
    constexpr std::size_t Count = 30;
    auto a = BinaryAllocator(64);
    auto target = BinaryAllocator(Count);
    // Variables from `first` for `count` keys: 7 to 46 lie three below the range and seven above
    // it, 10 to 39 all in it. Written one by one, or held by their rule, after two other entries.
    auto make = [&](IndexType first, std::size_t count, bool by_rule) {
        ImageTable table;
        const std::array<IndexType, 3> ids{12, 13, ImageTable::ConstantTerm};
        const std::array<double, 3> coefficients{0.5, -0.25, 1.0};
        table.InsertOrAssignLinear(50, a, ids, coefficients);
        table.TryEmplace(51, MakePoly(a, {{{12, 14}, 1.5}, {{}, 2.0}}));
        if (by_rule) {
            EXPECT_TRUE(table.AppendCompactRun(0, count, first, a, {2.0, -1.0}));
        } else {
            std::vector<IndexType> keys(count);
            for (IndexType k = 0; k < keys.size(); ++k) keys[k] = k;
            table.AppendLinearImages(keys, 2, a, [first](std::size_t k, IndexType* ids, double* coefficients) {
                ids[0] = static_cast<IndexType>(first + k);
                ids[1] = ImageTable::ConstantTerm;
                coefficients[0] = 2.0;
                coefficients[1] = -1.0;
            });
        }
        return table;
    };
    auto rename = [&](std::span<const IndexType> ids, std::span<IndexType> renamed) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const IndexType to = ids[i] == ImageTable::ConstantTerm ? ids[i] : ids[i] - First;
            if (ids[i] != ImageTable::ConstantTerm && to >= Count) return false;
            renamed[i] = to;
        }
        return true;
    };
    auto carry = [&](const Poly& image) {
        Poly carried(image);
        carried.allocator = target;
        return carried;
    };
    const std::array<std::tuple<IndexType, std::size_t, bool>, 3> layouts{
        {{First - 3, 40, false}, {First - 3, 40, true}, {First, Count, true}}};
    for (const auto& [first, count, by_rule] : layouts) {
        for (const bool consume : {false, true}) {
            for (const IndexType drop : {IndexType{0}, IndexType{4}}) {
                auto keep = [drop](IndexType key) { return drop == 0 || key % drop != 0; };
                ImageTable by_call_source = make(first, count, false);
                ImageTable shifted_source = make(first, count, by_rule);
                const ImageTable by_call = by_call_source.Carried(target, consume, keep, rename, carry);
                const ImageTable shifted =
                    shifted_source.Carried(target, consume, keep, rename, carry, ImageTable::IdShift{First, Count});
                ASSERT_EQ(shifted.size(), by_call.size());
                for (std::size_t k = 0; k < shifted.size(); ++k) {
                    ASSERT_EQ(shifted.KeyAt(k), by_call.KeyAt(k)) << k;
                    EXPECT_EQ(shifted.Position(shifted.KeyAt(k)), k);
                    EXPECT_EQ(shifted.IsLinearAt(k), by_call.IsLinearAt(k)) << k;
                    EXPECT_EQ(TermsOf(shifted.ImageAt(k)), TermsOf(by_call.ImageAt(k))) << k;
                    EXPECT_EQ(shifted.AllocatorAt(k), target) << k;
                }
                EXPECT_EQ(shifted_source.size(), by_call_source.size());
                for (std::size_t k = 0; k < shifted_source.size(); ++k)
                    EXPECT_EQ(TermsOf(shifted_source.ImageAt(k)), TermsOf(by_call_source.ImageAt(k))) << k;
            }
        }
    }
    // Keys kept below a bound, told as the bound: the run is kept or written out as the calls of
    // keep have it.
    for (const auto& [first, count, by_rule] : layouts) {
        for (const bool consume : {false, true}) {
            for (const std::uint64_t bound : {std::uint64_t{20}, std::uint64_t{count}, std::uint64_t{count + 7},
                                              std::numeric_limits<std::uint64_t>::max()}) {
                auto keep = [bound](IndexType key) { return key < bound; };
                ImageTable by_call_source = make(first, count, by_rule);
                ImageTable told_source = make(first, count, by_rule);
                const ImageTable by_call =
                    by_call_source.Carried(target, consume, keep, rename, carry, ImageTable::IdShift{First, Count});
                const ImageTable told =
                    told_source.Carried(target, consume, keep, rename, carry, ImageTable::IdShift{First, Count}, bound);
                ASSERT_EQ(told.size(), by_call.size()) << bound;
                for (std::size_t k = 0; k < told.size(); ++k) {
                    ASSERT_EQ(told.KeyAt(k), by_call.KeyAt(k)) << k;
                    EXPECT_EQ(told.Position(told.KeyAt(k)), k);
                    EXPECT_EQ(TermsOf(told.ImageAt(k)), TermsOf(by_call.ImageAt(k))) << k;
                }
            }
        }
    }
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
