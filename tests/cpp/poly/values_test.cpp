// The values record: entry sequence, lookups, cache life cycle of copies and moves, text forms,
// the packing of its slots, and evaluation of polynomial arrays at a record's slots.
#include "libvek/poly/values.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_evaluate.hpp"
#include "libvek/array/variable_generator.hpp"
#include "libvek/poly/evaluate.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::Poly;
using libvek::Values;
using libvek::VariableType;

using poly_test::Inf;
using poly_test::NaN;

// Variable i gets id i, because the generator starts empty and the scalars are added in order. The
// position of a value in the list given to Make is therefore the id of the variable it belongs to,
// and x[i] is the key that finds it.
struct Fixture {
    libvek::VariableGenerator gen;
    std::vector<Poly> x;

    explicit Fixture(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) x.push_back(gen.Scalar(VariableType::Binary, {}, {}, ""));
    }
    // The list may be shorter than the number of variables. LookupChecks relies on this: three
    // slots for four variables leave id 3 without a value.
    Values Make(std::vector<double> slots) const { return Values(gen.allocator, std::move(slots)); }
};

// Takes the polynomial by value, so that the fixture's own variable stays unscaled for later
// checks.
Poly Scaled(Poly p, double factor) {
    p *= factor;
    return p;
}

// Copies the entries into a vector that compares with ==. The two iterators come from two calls of
// Map, which works because Map returns the same container again once it is filled. The call fills
// the map cache, so it has no place in checks that expect an empty one.
std::vector<std::pair<std::uint64_t, double>> Entries(const Values& v) {
    return {v.Map().begin(), v.Map().end()};
}

TEST(ValuesTest, MapHoldsFiniteSlotsInAscendingId) {
    Fixture f(6);
    const Values v = f.Make({2.5, NaN, Inf, -Inf, 0.0, -0.0});
    // Ids 1 to 3 hold NaN and the infinities and get no entry. The rest keep their slot number as
    // id and are not renumbered, so 0.0 from slot 4 is still entry 4.
    const std::vector<std::pair<std::uint64_t, double>> expected{{0, 2.5}, {4, 0.0}, {5, -0.0}};
    EXPECT_EQ(Entries(v), expected);
    // The comparison above can't tell -0.0 from 0.0, as the two are equal, so the sign is checked
    // by itself.
    EXPECT_TRUE(std::signbit(v.Map()[2].second));
    EXPECT_EQ(v.View().size(), 3u);
}

// The order of the calls carries the meaning: lookups come first and must leave both caches empty,
// then Map fills its own, then View fills the other. With Map or View called earlier, the first
// two expectations on the caches would say nothing about lookups.
TEST(ValuesTest, CachesFillOnceAndOnlyWhenEntriesAreNeeded) {
    Fixture f(2);
    const Values v = f.Make({1.0, 0.0});
    EXPECT_TRUE(v.Contains(f.x[0]));
    EXPECT_EQ(v.At(f.x[1]), 0.0);
    EXPECT_FALSE(v.HasMapCache());
    EXPECT_FALSE(v.HasViewCache());
    // The address is kept so that the last line can show that View left the map in place instead
    // of building it again.
    const auto* map = &v.Map();
    EXPECT_TRUE(v.HasMapCache());
    EXPECT_FALSE(v.HasViewCache());
    v.View();
    EXPECT_TRUE(v.HasViewCache());
    EXPECT_EQ(&v.Map(), map);
}

TEST(ValuesTest, ViewBuildsFreshKeyPolynomials) {
    Fixture f(3);
    const Values v = f.Make({NaN, 4.0, 1.0});
    std::vector<std::pair<Poly, double>> items;
    for (auto&& item : v.View()) items.push_back(item);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].first, f.x[1]);
    // The key is built from an id alone, so it must be given the record's allocator to count as
    // the same variable as the one in the fixture.
    EXPECT_EQ(items[0].first.allocator, f.gen.allocator);
    EXPECT_EQ(items[0].second, 4.0);
    EXPECT_EQ(items[1].first, f.x[2]);
}

TEST(ValuesTest, CopiesAndMovesCarryNoCaches) {
    Fixture f(2);
    Values v = f.Make({1.0, NaN});
    // Formatting fills the view cache, which gives the source something that a copy could wrongly
    // carry along. The text then serves as the reference for the contents of each copy.
    const std::string text = fmt::format("{:r}", v);
    ASSERT_TRUE(v.HasViewCache());

    Values copy(v);
    EXPECT_FALSE(copy.HasMapCache());
    EXPECT_FALSE(copy.HasViewCache());
    EXPECT_EQ(copy.allocator, v.allocator);
    EXPECT_EQ(fmt::format("{:r}", copy), text);

    Values moved(std::move(copy));
    EXPECT_FALSE(moved.HasMapCache());
    EXPECT_EQ(fmt::format("{:r}", moved), text);

    // The target has used its own caches for an empty record before the assignment. If it kept
    // them, its text would still be empty instead of that of v.
    Values assigned = f.Make({});
    assigned.View();
    assigned = v;
    EXPECT_FALSE(assigned.HasMapCache());
    EXPECT_EQ(fmt::format("{:r}", assigned), text);
}

TEST(ValuesTest, SlotsPackOnlyWhenAllAreExactlyZeroAndOneOrMinusOneAndOne) {
    Fixture f(100);
    std::vector<double> slots(100, 0.0);
    slots[7] = 1.0;
    const Values binary = f.Make(slots);
    ASSERT_NE(binary.PackedSlots(), nullptr);
    // Two calls give the same pointer, so the packed form is made once and kept by the record.
    EXPECT_EQ(binary.PackedSlots(), binary.PackedSlots());
    // A copy shares what its record packed: it depends on the slots alone.
    EXPECT_EQ(Values(binary).PackedSlots(), binary.PackedSlots());
    // Both values need not occur: a record of ones alone packs too.
    EXPECT_NE(f.Make(std::vector<double>(100, 1.0)).PackedSlots(), nullptr);
    // Values in the domain that are not exactly 0 or 1, and no value at all.
    for (const double odd : {-0.0, 1e-12, 1.0 + 1e-12, NaN}) {
        // The same slot is overwritten in each round, so exactly one slot is off while the other
        // 99 stay 0 or 1. One such slot is enough to refuse packing.
        slots[9] = odd;
        EXPECT_EQ(f.Make(slots).PackedSlots(), nullptr) << odd;
    }

    libvek::VariableGenerator gen;
    for (int i = 0; i < 4; ++i) gen.Scalar(VariableType::Binary, {}, {}, "");
    for (int i = 0; i < 4; ++i) gen.Scalar(VariableType::Ising, {}, {}, "");
    EXPECT_NE(Values(gen.allocator, {1, 1, 1, 1, -1, 1, -1, 1}).PackedSlots(), nullptr);
    // The first slot is a valid 0 for a Binary variable, but the Ising slots hold -1. One record
    // must use a single pair of values throughout, {0, 1} or {-1, 1}, so this mix is refused
    // although each value suits its own type.
    EXPECT_EQ(Values(gen.allocator, {0, 1, 1, 1, -1, 1, -1, 1}).PackedSlots(), nullptr);
    // The allocator grew past the slots: they are no longer the resolved values.
    const Values before(gen.allocator, {1, 1, 1, 1, -1, 1, -1, 1});
    gen.Scalar(VariableType::Binary, {}, {}, "");
    EXPECT_EQ(before.PackedSlots(), nullptr);
}

TEST(ValuesTest, NeighbouringTermsTellWhetherIdsAreMetInOrder) {
    Fixture f(3000);
    Poly chain;
    Poly scattered;
    for (std::size_t i = 0; i + 1 < f.x.size(); ++i) {
        chain += f.x[i] * f.x[i + 1];
        // The factors jump through the ids: the first products are x[0]*x[5], x[1237]*x[2736] and
        // x[2474]*x[2467]. The two indices never meet, since their difference is odd for each i
        // while 3000 is even, so no product becomes a square.
        scattered += f.x[(i * 1237) % f.x.size()] * f.x[(i * 2731 + 5) % f.x.size()];
    }
    ASSERT_FALSE(chain.sparse_form);
    EXPECT_TRUE(libvek::detail::MeetsIdsInOrder(chain));
    EXPECT_FALSE(libvek::detail::MeetsIdsInOrder(scattered));
    // A constant has no ids that could be out of order, so it counts as ordered.
    EXPECT_TRUE(libvek::detail::MeetsIdsInOrder(Poly(2.0)));
}

TEST(ValuesTest, LookupChecks) {
    Fixture f(4);
    const Values v = f.Make({1.0, NaN, 0.0});
    libvek::VariableGenerator other;
    const Poly foreign = other.Scalar(VariableType::Binary, {}, {}, "");
    const Poly later = f.gen.Scalar(VariableType::Binary, {}, {}, "");  // id 4, past the slots

    const std::vector<std::pair<Poly, bool>> cases{
        {f.x[0], true},
        {f.x[2], true},
        {f.x[1], false},                // NaN slot
        {f.x[3], false},                // past the slots
        {later, false},                 // made after the record
        {foreign, false},               // another allocator, id 0 exists here
        {Scaled(f.x[0], 1.0 + 5e-11), true},  // still the variable
        {Scaled(f.x[0], 2.0), false},
        {f.x[0] + f.x[2], false},
        {Poly(1.0), false},
        {Poly(), false},
    };
    // Contains and At must agree on each key: At throws exactly where Contains says false, and its
    // message is the text of the key with nothing added.
    for (const auto& [key, present] : cases) {
        EXPECT_EQ(v.Contains(key), present) << fmt::format("{}", key);
        if (present) {
            EXPECT_NO_THROW(v.At(key));
        } else {
            try {
                v.At(key);
                ADD_FAILURE() << "no exception for " << fmt::format("{}", key);
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), fmt::format("{}", key));
            }
        }
    }
    // A key within the tolerance returns the slot itself. The value is not divided by the factor,
    // which would give slightly less than 1.
    EXPECT_EQ(v.At(Scaled(f.x[0], 1.0 + 5e-11)), 1.0);
}

TEST(ValuesTest, EmptyAllocatorHasNoKeys) {
    Fixture f(1);
    // Without an allocator no key can match, even though slot 0 has a value and the key has id 0.
    // The entries depend on the slots alone, so the view still has one.
    const Values v(nullptr, {1.0});
    EXPECT_FALSE(v.Contains(f.x[0]));
    EXPECT_THROW(v.At(f.x[0]), std::invalid_argument);
    EXPECT_EQ(v.View().size(), 1u);
}

TEST(ValuesTest, TextForms) {
    Fixture f(3);
    const Values v = f.Make({1.0, NaN, 0.25});
    // The NaN slot leaves no gap and no extra separator, and the last variable is still called
    // q_2.
    EXPECT_EQ(fmt::format("{:r}", v), "Poly(q_0): 1, Poly(q_2): 0.25");
    EXPECT_EQ(fmt::format("{}", v), "q_0: 1, q_2: 0.25");
    EXPECT_EQ(fmt::format("{:l}", v), "q_0: 1, q_2: 0.25");
    EXPECT_EQ(fmt::format("{}", libvek::Join(v, "; ")), "q_0: 1; q_2: 0.25");
    EXPECT_EQ(fmt::format("{:r}", f.Make({NaN})), "");
    // A literal format string can already be refused while compiling. fmt::runtime puts the
    // parsing off until the call, so that the exception can be observed.
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:x}"), v), fmt::format_error);
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:rr}"), v), fmt::format_error);
}

TEST(ValuesTest, AllocatorCheck) {
    Fixture f(1);
    libvek::VariableGenerator other;
    const Poly foreign = other.Scalar(VariableType::Binary, {}, {}, "");
    const Values v = f.Make({1.0});
    // The check passes for a variable of the same allocator, for a constant, which has no
    // variables, and for a record without an allocator, whatever the polynomial. It throws only
    // where both sides have allocators and these differ.
    EXPECT_NO_THROW(libvek::CheckValuesAllocator(v, f.x[0]));
    EXPECT_NO_THROW(libvek::CheckValuesAllocator(v, Poly(3.0)));
    EXPECT_NO_THROW(libvek::CheckValuesAllocator(Values(nullptr, {}), foreign));
    EXPECT_THROW(libvek::CheckValuesAllocator(v, foreign), std::invalid_argument);
}

TEST(PolyArrayEvaluateTest, RowMajorOverViews) {
    libvek::VariableGenerator gen;
    const auto a = gen.MakeArray(VariableType::Integer, {2, 3}, -10.0, 10.0, "n");
    const std::vector<double> slots{0, 1, 2, 3, 4, 5};
    // The transpose visits its elements in its own logical order.
    const libvek::PolyArray t(a.owner(), a.data(), {3, 2}, {1, 3});
    EXPECT_EQ(libvek::EvaluatePolyArray(t, libvek::Values(gen.allocator, slots), std::nullopt),
              (std::vector<double>{0, 3, 1, 4, 2, 5}));
    // Id 0 has a NaN slot and stays a variable, while id 1 becomes the constant 7. Id 1 is element
    // (1, 0) of the transpose, which is position 1 * 2 + 0 = 2 of the row-major result.
    const auto partial = libvek::EvaluatePolyArrayPartially(t, std::vector<double>{NaN, 7.0}, gen.allocator);
    EXPECT_EQ(partial.shape(), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(partial.data()[0], a.data()[0]);
    EXPECT_EQ(partial.data()[2], Poly(7.0));

    libvek::VariableGenerator other;
    EXPECT_THROW(libvek::EvaluatePolyArray(t, libvek::Values(other.allocator, slots), std::nullopt), std::invalid_argument);
    EXPECT_THROW(libvek::EvaluatePolyArrayPartially(t, slots, other.allocator), std::invalid_argument);
}

TEST(PolyArrayEvaluateTest, IntoAGivenBufferAtZeroOneSlots) {
    libvek::VariableGenerator gen;
    const auto a = gen.MakeArray(VariableType::Binary, {2, 3}, std::nullopt, std::nullopt, "q");
    const std::vector<double> slots{0, 1, 1, 0, 1, 0};
    const libvek::Values values(gen.allocator, slots);
    ASSERT_TRUE(values.SlotsAreResolvedValues());
    const libvek::PolyArray t(a.owner(), a.data(), {3, 2}, {1, 3});
    // The filler -7 can't be a result at slots of 0 and 1, so an element that was not written
    // would show.
    std::vector<double> out(6, -7.0);
    libvek::EvaluatePolyArray(t, values, std::nullopt, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(libvek::EvaluatePolyArray(t, values, std::nullopt), out);

    libvek::VariableGenerator other;
    const auto b = other.MakeArray(VariableType::Binary, {6}, std::nullopt, std::nullopt, "q");
    EXPECT_THROW(libvek::EvaluatePolyArray(b, values, std::nullopt, out), std::invalid_argument);
}

// The ids an array of variables evaluates from: read on first use, a run kept as its first, and
// distrusted after a noted change and while an element reference is open.
TEST(PolyArrayEvaluateTest, ElementIdsFollowChangesAndReferences) {
    libvek::VariableGenerator gen;
    const std::size_t n = 100;
    auto a = gen.MakeArray(VariableType::Binary, {n}, std::nullopt, std::nullopt, "q");
    std::vector<double> slots(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<double>(i % 3 == 0);
    const libvek::Values values(gen.allocator, slots);
    ASSERT_TRUE(values.SlotsAreResolvedValues());

    libvek::ElementIds known = libvek::ElementVariableIds(a);
    EXPECT_EQ(known.allocator, gen.allocator.get());
    // The ids are 0 to 99 without a gap, so no table is needed: a null ids pointer with first says
    // that element i has id first + i.
    EXPECT_EQ(known.ids, nullptr);
    EXPECT_EQ(known.first, 0u);
    EXPECT_EQ(libvek::EvaluatePolyArray(a, values, std::nullopt), slots);
    // A view at an offset reads the same copy.
    const libvek::PolyArray tail(a.owner(), a.data() + 40, {60}, {1});
    EXPECT_EQ(libvek::ElementVariableIds(tail).first, 40u);

    // A change noted through a view reaches the copy of the whole buffer.
    std::swap(a.data()[1], a.data()[2]);
    libvek::NoteElementsChange(tail);
    known = libvek::ElementVariableIds(a);
    // After the swap the ids no longer form one run, so a table appears that is indexed by element
    // position.
    ASSERT_NE(known.ids, nullptr);
    EXPECT_EQ(known.ids[1], 2u);
    EXPECT_EQ(known.ids[2], 1u);
    std::vector<double> swapped = slots;
    std::swap(swapped[1], swapped[2]);
    EXPECT_EQ(libvek::EvaluatePolyArray(a, values, std::nullopt), swapped);

    // Not exactly a variable: nothing known, the kernel evaluates.
    a.data()[5] *= 1.00000000001;
    libvek::NoteElementsChange(a);
    EXPECT_EQ(libvek::ElementVariableIds(a).allocator, nullptr);

    // An open reference keeps the buffer alive and distrusts the copy while open.
    Poly* element = a.data() + 7;
    auto* reference = libvek::OpenElementReference(a);
    ASSERT_NE(reference, nullptr);
    a.data()[5] = a.data()[6];
    libvek::NoteElementsChange(a);
    a = libvek::PolyArray();
    EXPECT_EQ(fmt::format("{}", *element), "q_7");
    libvek::CloseElementReference(reference);

    // Small parts of a large buffer, and arrays without a buffer of their own, read nothing.
    const auto big = gen.MakeArray(VariableType::Binary, {1000}, std::nullopt, std::nullopt, "r");
    // This view covers 100 of 1000 elements and is not read, whereas the view of 60 out of 100
    // above was.
    EXPECT_EQ(libvek::ElementVariableIds(libvek::PolyArray(big.owner(), big.data(), {100}, {1})).allocator, nullptr);
    EXPECT_EQ(libvek::ElementVariableIds(libvek::PolyArray()).allocator, nullptr);
}

}  // namespace
