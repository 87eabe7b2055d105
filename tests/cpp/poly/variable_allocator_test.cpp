// The variable allocator: names, bound rules and messages, growth limit, text forms and the
// warn-once helper for out-of-bounds substitutions.
#include "libvek/poly/variable_allocator.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../poly_test_support.hpp"
#include "libvek/runtime/logging.hpp"

namespace {

using libvek::IndexType;
using libvek::VariableAllocator;
using libvek::VariableRecord;
using libvek::VariableType;

using poly_test::Inf;
using poly_test::NaN;

// Runs `action` and returns the message of the std::invalid_argument it throws, or "" when it
// throws nothing.
template <class Action>
std::string InvalidArgumentMessage(Action&& action) {
    // Only std::invalid_argument is caught; another exception leaves the function and fails the
    // calling test. The empty result doubles as "accepted" in the bound cases below, where an
    // empty error text means that nothing was thrown.
    try {
        action();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

// Goes through GetName for each id, so position i of the result is the name that a caller would
// see for id i, whether it comes from a group, an explicit name or neither.
std::vector<std::string> AllNames(const VariableAllocator& allocator) {
    std::vector<std::string> names;
    for (std::size_t id = 0; id < allocator.VariableCount(); ++id) names.push_back(allocator.GetName(IndexType(id)));
    return names;
}

// ---- Names ----

struct ElementNameCase {
    std::string name;
    std::vector<std::size_t> indices;
    std::string expected;
};

TEST(VariableAllocatorNames, FormatElementName) {
    // Braces are left out only for a single index of one digit: 9 gives q_9 and 10 gives q_{10}.
    // Two or more indices get braces even if each has one digit. The last case has an index above
    // the 32-bit range, which must not be cut off.
    const std::vector<ElementNameCase> cases{
        {"q", {0}, "q_0"},           {"q", {9}, "q_9"},           {"q", {10}, "q_{10}"},
        {"y", {11}, "y_{11}"},       {"x", {0, 2}, "x_{0,2}"},    {"x", {1, 0, 3}, "x_{1,0,3}"},
        {"x", {0, 0}, "x_{0,0}"},    {"q'", {3}, "q'_3"},         {"big", {12345678901ull}, "big_{12345678901}"},
    };
    for (const auto& c : cases) EXPECT_EQ(VariableAllocator::FormatElementName(c.name, c.indices), c.expected);
}

TEST(VariableAllocatorNames, UnnamedScalarsShareOneGroupAndCountOnFromTen) {
    VariableAllocator allocator;
    // Infinite bounds stand for no bound here. The ids returned count up from 0 in step with the
    // index in the name.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(allocator.AddVariable(VariableType::Binary, -Inf, Inf), IndexType(i));
    // Scalars that follow each other with the same base extend one group by raising its count, so
    // twelve variables need a single entry.
    ASSERT_EQ(allocator.name_groups.size(), 1u);
    EXPECT_EQ(allocator.name_groups[0].count, 12u);
    EXPECT_EQ(allocator.GetName(0), "q_0");
    EXPECT_EQ(allocator.GetName(2), "q_2");
    EXPECT_EQ(allocator.GetName(9), "q_9");
    EXPECT_EQ(allocator.GetName(10), "q_{10}");
    EXPECT_EQ(allocator.GetName(11), "q_{11}");
    // An unnamed array after them takes the next default name.
    EXPECT_EQ(allocator.TakeDefaultName(VariableType::Binary), "q'");
}

TEST(VariableAllocatorNames, ArrayBeforeScalarPrimesTheScalarBase) {
    VariableAllocator allocator;
    // The array takes q before any scalar exists. The first unnamed scalar then claims the next
    // free default, q', as the base for its type, and the default after that becomes q''.
    const std::string array_name = allocator.TakeDefaultName(VariableType::Binary);
    const IndexType first = allocator.AddVariables(VariableType::Binary, array_name, {2});
    const IndexType scalar = allocator.AddVariable(VariableType::Binary, 0, 1);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(allocator.GetName(0), "q_0");
    EXPECT_EQ(allocator.GetName(1), "q_1");
    EXPECT_EQ(allocator.GetName(scalar), "q'_0");
    EXPECT_EQ(allocator.scalar_names[0], "q'");
    EXPECT_EQ(allocator.default_names[0], "q''");
}

TEST(VariableAllocatorNames, EachTypeCountsSeparately) {
    VariableAllocator allocator;
    allocator.AddVariable(VariableType::Binary, -Inf, Inf);
    allocator.AddVariable(VariableType::Integer, 0, 5);
    allocator.AddVariable(VariableType::Ising, -Inf, Inf);
    allocator.AddVariable(VariableType::Binary, -Inf, Inf);
    allocator.AddVariable(VariableType::Real, -Inf, Inf);
    allocator.AddVariable(VariableType::Integer, -Inf, Inf);
    // The counter belongs to the type and not to the group, so the second Binary scalar is q_1
    // although two other types came in between.
    EXPECT_EQ(AllNames(allocator), (std::vector<std::string>{"q_0", "n_0", "s_0", "q_1", "x_0", "n_1"}));
    // Interleaved types break the runs: each scalar starts a new group here.
    EXPECT_EQ(allocator.name_groups.size(), 6u);
}

TEST(VariableAllocatorNames, ArraysAreNamedByMultiIndex) {
    VariableAllocator allocator;
    // The return value is the id of the first element. The arrays have 6, 12 and 8 elements, so
    // they start at 0, 6 and 18.
    EXPECT_EQ(allocator.AddVariables(VariableType::Real, "x", {2, 3}), 0u);
    EXPECT_EQ(allocator.AddVariables(VariableType::Binary, "y", {12}), 6u);
    EXPECT_EQ(allocator.AddVariables(VariableType::Integer, "z", {2, 1, 4}), 18u);
    const auto names = AllNames(allocator);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"x_{0,0}", "x_{0,1}", "x_{0,2}", "x_{1,0}", "x_{1,1}", "x_{1,2}"}));
    EXPECT_EQ(names[6], "y_0");
    EXPECT_EQ(names[15], "y_9");
    EXPECT_EQ(names[16], "y_{10}");
    EXPECT_EQ(names[17], "y_{11}");
    // Flat positions unravel in row-major order: offset 7 in the shape {2, 1, 4} is 1 * 4 + 0 * 4
    // + 3, hence the indices 1, 0, 3.
    EXPECT_EQ(names[18 + 7], "z_{1,0,3}");
}

TEST(VariableAllocatorNames, ScalarsOfEmptyShapeAndExplicitNames) {
    VariableAllocator allocator;
    // An empty shape means one variable that carries the bare name without an index. Such names go
    // to the explicit table, which is why there is still no group after these three additions.
    const IndexType named = allocator.AddVariables(VariableType::Integer, "k", {}, 0.0, 10.0);
    const std::string default_name = allocator.TakeDefaultName(VariableType::Binary);
    const IndexType zero_dim = allocator.AddVariables(VariableType::Binary, default_name, {});
    const IndexType bare = allocator.NewVariable(VariableType::Real);
    EXPECT_EQ(allocator.GetName(named), "k");
    EXPECT_EQ(allocator.GetName(zero_dim), "q");
    EXPECT_EQ(allocator.GetName(bare), "");
    EXPECT_EQ(allocator.records[named].lower_bound, 0.0);
    EXPECT_EQ(allocator.records[named].upper_bound, 10.0);
    EXPECT_TRUE(allocator.name_groups.empty());

    // SetName keeps a name already given; renaming writes the table directly and wins over groups.
    allocator.SetName(named, "other");
    EXPECT_EQ(allocator.GetName(named), "k");
    allocator.AddVariables(VariableType::Binary, "w", {3});
    // The array w has the ids 3 to 5, so id 4 would be w_1 by its group. The explicit entry takes
    // precedence for this id alone, and its neighbour keeps the name from the group.
    allocator.explicit_names[4] = "renamed";
    EXPECT_EQ(allocator.GetName(4), "renamed");
    EXPECT_EQ(allocator.GetName(5), "w_2");
    // An empty explicit name is still an entry. The lookup stops there and does not fall back to
    // w_1.
    allocator.explicit_names[4] = "";
    EXPECT_EQ(allocator.GetName(4), "");
    // Names need not be unique.
    allocator.AddVariables(VariableType::Binary, "k", {});
    EXPECT_EQ(allocator.GetName(6), "k");
}

TEST(VariableAllocatorNames, ZeroExtentAddsNothingButOutOfRangeIdsHaveNoName) {
    VariableAllocator allocator;
    allocator.AddVariable(VariableType::Binary, -Inf, Inf);
    // An array without elements returns the next free id, which belongs to no variable yet. The
    // count and the groups stay as they were, so the id must not be used to reach a record.
    EXPECT_EQ(allocator.AddVariables(VariableType::Real, "x", {2, 0}), 1u);
    EXPECT_EQ(allocator.VariableCount(), 1u);
    EXPECT_EQ(allocator.name_groups.size(), 1u);
    // An id past the end gives an empty name and no exception, so an empty result doesn't tell an
    // unnamed variable from one that doesn't exist.
    EXPECT_EQ(allocator.GetName(1), "");
    EXPECT_EQ(allocator.GetName(1000), "");
}

TEST(VariableAllocatorNames, CopiesAreIndependent) {
    VariableAllocator original;
    original.AddVariable(VariableType::Binary, -Inf, Inf);
    VariableAllocator copy = original;
    // The copy takes over the scalar counter and goes on with q_1, while the original keeps its
    // single variable and its name.
    copy.AddVariable(VariableType::Binary, -Inf, Inf);
    copy.explicit_names[0] = "a";
    EXPECT_EQ(original.VariableCount(), 1u);
    EXPECT_EQ(original.GetName(0), "q_0");
    EXPECT_EQ(copy.GetName(1), "q_1");
}

// Random sequences of additions against a naive reference that counts multi-indices with an
// odometer instead of unravelling flat positions.
std::string ReferenceIndexText(const std::vector<std::size_t>& index) {
    // Repeats the brace rule on its own instead of calling FormatElementName, so that a mistake
    // there can't hide in both the result and the reference.
    if (index.size() == 1 && index[0] <= 9) return std::to_string(index[0]);
    std::string text = "{";
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (i) text.push_back(',');
        text.append(std::to_string(index[i]));
    }
    return text + "}";
}

TEST(VariableAllocatorNames, RandomSequencesMatchReference) {
    // The fixed seed makes each run draw the same sequences, so the round number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 50; ++round) {
        VariableAllocator allocator;
        std::vector<std::string> expected;
        // These three lists model the allocator's naming state for each type: the next default
        // name, the base that unnamed scalars have claimed, and how many of them exist. Each step
        // must change the model and the allocator in the same way, or the later names drift apart.
        std::vector<std::string> defaults{"q", "s", "n", "x"};
        std::vector<std::string> scalar_base(4);
        std::vector<std::size_t> scalar_count(4, 0);
        for (int step = 0; step < 40; ++step) {
            const auto type = VariableType(rng() % 4);
            const auto t = static_cast<std::size_t>(type);
            switch (rng() % 5) {
                case 0: {  // unnamed scalar
                    // The first unnamed scalar of a type claims the current default and moves the
                    // default on by a prime. Later ones find the base set and only count up.
                    if (scalar_base[t].empty()) scalar_base[t] = defaults[t], defaults[t] += "'";
                    allocator.AddVariable(type, -Inf, Inf);
                    expected.push_back(scalar_base[t] + "_" + ReferenceIndexText({scalar_count[t]++}));
                    break;
                }
                case 1: {  // named scalar
                    const std::string name = "v" + std::to_string(step);
                    allocator.AddVariables(type, name, {});
                    expected.push_back(name);
                    break;
                }
                case 2:  // bare variable
                    allocator.NewVariable(type);
                    expected.push_back("");
                    break;
                // Covers two of the five draws, so arrays come up about twice as often as each
                // other kind.
                default: {  // named or unnamed array
                    // Up to three axes with extents from 0 to 3, so the empty shape and arrays
                    // without elements both turn up.
                    std::vector<std::size_t> shape(rng() % 4);
                    for (auto& extent : shape) extent = rng() % 4;
                    std::string name;
                    if (rng() % 2) {
                        name = "a" + std::to_string(step);
                        allocator.AddVariables(type, name, shape);
                    } else {
                        // The default is used up even if the shape turns out to have no elements,
                        // so the model adds its prime before it looks at the shape.
                        // TakeDefaultName must be called exactly once here to stay in step.
                        name = defaults[t];
                        defaults[t] += "'";
                        allocator.AddVariables(type, allocator.TakeDefaultName(type), shape);
                    }
                    // An empty shape gives one variable with the bare name. The break leaves the
                    // switch, as the loops below have not begun.
                    if (shape.empty()) {
                        expected.push_back(name);
                        break;
                    }
                    // One zero extent makes the product 0, so the loop below adds no names.
                    std::size_t total = 1;
                    for (auto extent : shape) total *= extent;
                    std::vector<std::size_t> index(shape.size(), 0);
                    for (std::size_t n = 0; n < total; ++n) {
                        expected.push_back(name + "_" + ReferenceIndexText(index));
                        // Counts up like an odometer with the last axis fastest. In the shape {2,
                        // 3}, the step after (0, 2) pushes axis 1 to 3, resets it to 0 and carries
                        // into axis 0, giving (1, 0). The decrement sits in the condition because
                        // the index is unsigned and can't go below 0.
                        for (std::size_t axis = shape.size(); axis-- > 0;) {
                            if (++index[axis] < shape[axis]) break;
                            index[axis] = 0;
                        }
                    }
                }
            }
        }
        ASSERT_EQ(AllNames(allocator), expected) << "round " << round;
        for (std::size_t id = 0; id < allocator.VariableCount(); ++id) EXPECT_EQ(allocator.records[id].id, id);
    }
}

// ---- Bounds ----

struct BoundCase {
    // Describes one attempt to set the lower and then the upper bound on a fresh record. The
    // stored values are those found afterwards, also when the attempt failed: an Integer given 5
    // and then 3 keeps the lower bound 5, because only the second call throws.
    VariableType type;
    std::optional<double> lower;
    std::optional<double> upper;
    std::optional<double> stored_lower;
    std::optional<double> stored_upper;
    std::string error;  // empty: accepted
};

const std::string BinaryCannotCarryLower1 =
    "A Binary variable takes {0, 1} and cannot carry the lower bound 1. Add a constraint with `equal_to` to fix the "
    "value, or use an Integer variable";

TEST(VariableRecordBounds, RulesAndMessages) {
    using T = VariableType;
    const std::optional<double> none;
    // For the two-valued types a bound falls into one of three classes. If it keeps both values it
    // is accepted and dropped, as with -3 and 7.5 for Binary. If it leaves one value, as the lower
    // bound 0.5 does, the message suggests a constraint. If it leaves none, as the lower bound 2
    // does, the message says so.
    const std::vector<BoundCase> cases{
        // Binary and Ising never store a bound.
        {T::Binary, 0.0, 1.0, none, none, ""},
        {T::Binary, none, none, none, none, ""},
        {T::Binary, -Inf, Inf, none, none, ""},
        {T::Binary, -3.0, 7.5, none, none, ""},
        {T::Binary, 1.0, none, none, none, BinaryCannotCarryLower1},
        {T::Binary, 0.5, none, none, none,
         "A Binary variable takes {0, 1} and cannot carry the lower bound 0.5. Add a constraint with `equal_to` to fix "
         "the value, or use an Integer variable"},
        {T::Binary, 2.0, none, none, none,
         "The lower bound 2 leaves no value for a Binary variable, which takes {0, 1}. Give a variable of another "
         "type, or drop the bound"},
        {T::Binary, none, 0.0, none, none,
         "A Binary variable takes {0, 1} and cannot carry the upper bound 0. Add a constraint with `equal_to` to fix "
         "the value, or use an Integer variable"},
        {T::Binary, none, -0.5, none, none,
         "The upper bound -0.5 leaves no value for a Binary variable, which takes {0, 1}. Give a variable of another "
         "type, or drop the bound"},
        {T::Ising, -1.0, 1.0, none, none, ""},
        {T::Ising, none, 0.0, none, none,
         "An Ising variable takes {-1, 1} and cannot carry the upper bound 0. Add a constraint with `equal_to` to fix "
         "the value, or use an Integer variable"},
        {T::Ising, none, -2.0, none, none,
         "The upper bound -2 leaves no value for an Ising variable, which takes {-1, 1}. Give a variable of another "
         "type, or drop the bound"},
        {T::Ising, 0.0, none, none, none,
         "An Ising variable takes {-1, 1} and cannot carry the lower bound 0. Add a constraint with `equal_to` to fix "
         "the value, or use an Integer variable"},
        {T::Ising, 1.5, none, none, none,
         "The lower bound 1.5 leaves no value for an Ising variable, which takes {-1, 1}. Give a variable of another "
         "type, or drop the bound"},
        // Integer and Real store finite bounds in order.
        {T::Integer, 0.0, 10.0, 0.0, 10.0, ""},
        {T::Integer, none, 5.0, none, 5.0, ""},
        {T::Integer, 3.0, 3.0, 3.0, 3.0, ""},
        {T::Integer, -Inf, Inf, none, none, ""},
        {T::Integer, 5.0, 3.0, 5.0, none, "the upper bound must be greater than or equal to the lower bound"},
        {T::Real, -0.25, 1e20, -0.25, 1e20, ""},
        {T::Real, none, NaN, none, none, "the upper bound must be a finite value or None"},
        {T::Real, NaN, none, none, none, "the lower bound must be a finite value or None"},
        {T::Real, none, -Inf, none, none, "the upper bound must not be negative infinity, which leaves no value"},
    };
    for (const auto& c : cases) {
        libvek::VariableRecord record{.id = 0, .type = c.type};
        // The lower bound goes first and the first exception ends the attempt. The order decides
        // which message appears for crossed bounds and which of the two bounds remains stored.
        const std::string error = InvalidArgumentMessage([&] {
            record.SetLowerBound(c.lower);
            record.SetUpperBound(c.upper);
        });
        // Labels a failure with the type and both bounds, since the loop gives the cases no names
        // of their own.
        SCOPED_TRACE(std::string(libvek::VariableTypeName(c.type)) + " " + (c.lower ? std::to_string(*c.lower) : "-") +
                     " " + (c.upper ? std::to_string(*c.upper) : "-"));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(record.lower_bound, c.stored_lower);
        EXPECT_EQ(record.upper_bound, c.stored_upper);
    }
}

TEST(VariableRecordBounds, PositiveInfiniteLowerFailsForEveryTypeNegativeInfiniteClears) {
    for (auto type : {VariableType::Binary, VariableType::Ising, VariableType::Integer, VariableType::Real}) {
        libvek::VariableRecord record{.id = 0, .type = type};
        // Only Integer and Real can hold a bound. They get one first, so that the clearing below
        // has something to remove. The lower bound 2 would throw for the other two types.
        if (type == VariableType::Integer || type == VariableType::Real) record.SetLowerBound(2.0);
        EXPECT_EQ(InvalidArgumentMessage([&] { record.SetLowerBound(Inf); }),
                  "the lower bound must not be positive infinity, which leaves no value");
        // Minus infinity as a lower bound excludes nothing, so it means "no bound" and wipes the
        // stored 2. The same value in the other direction, as an upper bound, is an error.
        record.SetLowerBound(-Inf);
        EXPECT_EQ(record.lower_bound, std::nullopt);
        record.SetUpperBound(Inf);
        EXPECT_EQ(record.upper_bound, std::nullopt);
    }
}

TEST(VariableRecordBounds, RefusedChangeKeepsThePreviousBound) {
    libvek::VariableRecord record{.id = 0, .type = VariableType::Integer};
    record.SetUpperBound(3.0);
    // The new lower bound is compared with the stored upper bound 3 before anything is written, so
    // the refused 4 leaves the lower side empty.
    EXPECT_EQ(InvalidArgumentMessage([&] { record.SetLowerBound(4.0); }),
              "the lower bound must be less than or equal to the upper bound");
    EXPECT_EQ(record.lower_bound, std::nullopt);
    record.SetLowerBound(1.0);
    // The same rule from the other side: 0 lies below the lower bound 1, and the upper bound 3
    // survives.
    EXPECT_EQ(InvalidArgumentMessage([&] { record.SetUpperBound(0.0); }),
              "the upper bound must be greater than or equal to the lower bound");
    EXPECT_EQ(record.upper_bound, 3.0);
    record.SetUpperBound(std::nullopt);
    record.SetLowerBound(std::nullopt);
    EXPECT_EQ(record.lower_bound, std::nullopt);
    EXPECT_EQ(record.upper_bound, std::nullopt);
}

// A record's bound reads and compares as std::optional<double> does, in the eight bytes of its value.
TEST(VariableRecordBounds, OptionalBoundActsAsAnOptionalDouble) {
    using libvek::OptionalBound;
    // With the size of a plain double there is no room for a separate flag, so the absence of a
    // bound has to be encoded in the value itself. The cases below make sure that ordinary
    // numbers, both zeros among them, are not mistaken for it.
    static_assert(sizeof(OptionalBound) == sizeof(double));
    struct Case {
        std::optional<double> value;
    };
    const std::vector<Case> cases{{std::nullopt}, {0.0}, {-0.0}, {-1.5}, {1e300}, {-1e-300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::to_string(*c.value) : "none");
        const OptionalBound bound(c.value);
        EXPECT_EQ(bound.has_value(), c.value.has_value());
        EXPECT_EQ(static_cast<bool>(bound), c.value.has_value());
        EXPECT_EQ(static_cast<std::optional<double>>(bound), c.value);
        EXPECT_EQ(bound.value_or(7.0), c.value.value_or(7.0));
        EXPECT_EQ(bound == std::nullopt, !c.value);
        // An absent bound is not equal to 0, while -0.0 is, just as with std::optional<double>.
        EXPECT_EQ(bound == 0.0, c.value == 0.0);
        EXPECT_TRUE(bound == c.value);
        if (c.value) {
            EXPECT_EQ(*bound, *c.value);
        }
        // Compares each case with each other one, itself included: two absent bounds are equal,
        // and an absent one differs from each number.
        for (const Case& other : cases) EXPECT_EQ(bound == OptionalBound(other.value), c.value == other.value);
        // Walks one object through the changes from set to number, to absent, back to the original
        // and to reset, so that no state is left over from the step before.
        OptionalBound changed = bound;
        changed = 2.5;
        EXPECT_EQ(changed, 2.5);
        changed = std::nullopt;
        EXPECT_FALSE(changed.has_value());
        changed = bound;
        changed.reset();
        EXPECT_EQ(changed, OptionalBound());
    }
}

TEST(VariableAllocatorBounds, RefusedBoundAddsNoVariable) {
    VariableAllocator allocator;
    // A refused unnamed scalar leaves the counter advanced and adds no record or group.
    EXPECT_EQ(InvalidArgumentMessage([&] { allocator.AddVariable(VariableType::Binary, 1.0, Inf); }),
              BinaryCannotCarryLower1);
    EXPECT_EQ(allocator.VariableCount(), 0u);
    EXPECT_TRUE(allocator.name_groups.empty());
    EXPECT_EQ(allocator.AddVariable(VariableType::Binary, 0.0, 1.0), 0u);
    // The refused attempt had already used up index 0, so the first variable that exists is q_1
    // while its id is 0. Names and ids may therefore differ after a failure.
    EXPECT_EQ(allocator.GetName(0), "q_1");

    EXPECT_EQ(InvalidArgumentMessage([&] { allocator.AddVariables(VariableType::Integer, "k", {}, 5.0, 3.0); }),
              "the upper bound must be greater than or equal to the lower bound");
    // The bounds are refused for the array as a whole: neither a part of its six records nor its
    // name group may remain.
    EXPECT_EQ(InvalidArgumentMessage([&] { allocator.AddVariables(VariableType::Integer, "a", {3, 2}, 5.0, 3.0); }),
              "the upper bound must be greater than or equal to the lower bound");
    EXPECT_EQ(allocator.VariableCount(), 1u);
    EXPECT_EQ(allocator.name_groups.size(), 1u);
    EXPECT_TRUE(allocator.explicit_names.empty());

    // The name from the refused call can be used again. All six elements of the shape {3, 2} get
    // the same bounds, with the missing upper one left empty.
    const IndexType first = allocator.AddVariables(VariableType::Real, "a", {3, 2}, -1.5, std::nullopt);
    for (IndexType id = first; id < first + 6; ++id) {
        EXPECT_EQ(allocator.records[id].id, id);
        EXPECT_EQ(allocator.records[id].type, VariableType::Real);
        EXPECT_EQ(allocator.records[id].lower_bound, -1.5);
        EXPECT_EQ(allocator.records[id].upper_bound, std::nullopt);
    }
}

// ---- Growth limit ----

TEST(VariableAllocatorCapacity, RefusesToGrowPast32BitIds) {
    // The limit is 2^32 - 1 variables, so the highest id is one less than that. The arguments of
    // the check are the present count and the number to add.
    constexpr std::size_t max = libvek::detail::MaxVariableCount;
    static_assert(max == 4294967295u);
    EXPECT_NO_THROW(libvek::detail::CheckVariableCapacity(0, max));
    EXPECT_NO_THROW(libvek::detail::CheckVariableCapacity(max - 1, 1));
    // A full allocator still accepts an addition of nothing.
    EXPECT_NO_THROW(libvek::detail::CheckVariableCapacity(max, 0));
    EXPECT_THROW(libvek::detail::CheckVariableCapacity(max, 1), std::overflow_error);
    EXPECT_THROW(libvek::detail::CheckVariableCapacity(max - 1, 2), std::overflow_error);
    EXPECT_THROW(libvek::detail::CheckVariableCapacity(0, max + 1), std::overflow_error);
    // With a 64-bit size, 1 plus the largest value wraps to 0. A check that simply compared the
    // sum with the limit would let this through.
    EXPECT_THROW(libvek::detail::CheckVariableCapacity(1, std::numeric_limits<std::size_t>::max()),
                 std::overflow_error);
    try {
        libvek::detail::CheckVariableCapacity(max, 1);
    } catch (const std::overflow_error& error) {
        EXPECT_STREQ(error.what(),
                     "too many variables: adding 1 variables to the 4294967295 of this allocator exceeds the maximum "
                     "of 4294967295 variables");
    }
}

TEST(VariableAllocatorCapacity, OversizedArraysAreRefusedBeforeAnythingIsAdded) {
    VariableAllocator allocator;
    allocator.AddVariable(VariableType::Binary, -Inf, Inf);
    // One more than fits 32-bit ids: refused without allocating records.
    EXPECT_THROW(allocator.AddVariables(VariableType::Binary, "big", {65536, 65536}), std::overflow_error);
    // 2^32 elements are one more than the limit whether they are given as one extent or as 65536 *
    // 65536. The product fits the size type, so it is the count of variables that is refused.
    EXPECT_THROW(allocator.AddVariables(VariableType::Binary, "big", {std::size_t{1} << 32}), std::overflow_error);
    try {
        // Here the product itself is 2^64, which wraps to 0 in 64 bits. Without a check of the
        // multiplication this would pass for an array without elements, so the error names the
        // shape and not the number of variables.
        allocator.AddVariables(VariableType::Binary, "huge", {std::size_t{1} << 32, std::size_t{1} << 32});
        ADD_FAILURE();
    } catch (const std::overflow_error& error) {
        EXPECT_STREQ(error.what(),
                     "array size overflow: the product of the shape 4294967296, 4294967296 exceeds the maximum size "
                     "18446744073709551615");
    }
    // Extents multiply left to right: a zero first makes the product 0, a zero after an
    // overflowing prefix comes too late.
    EXPECT_EQ(allocator.AddVariables(VariableType::Binary, "empty", {0, std::size_t{1} << 40, std::size_t{1} << 40}),
              1u);
    EXPECT_THROW(allocator.AddVariables(VariableType::Binary, "late", {std::size_t{1} << 40, std::size_t{1} << 40, 0}),
                 std::overflow_error);
    // Neither the refused arrays nor the one with zero elements changed the allocator: the scalar
    // from the start is its only variable and its only group.
    EXPECT_EQ(allocator.VariableCount(), 1u);
    EXPECT_EQ(allocator.name_groups.size(), 1u);
}

// The record list: appends, growth by realloc across large sizes, copies and moves keep every
// record; at() refuses an index past the end; resize leaves room that the caller writes.
TEST(RecordList, KeepsRecordsThroughGrowthCopiesAndMoves) {
    libvek::detail::RecordVector records;
    // Derives a record from its index alone, so that any list can be checked at any position
    // without a second list beside it. Index 15, for example, has type 3, the lower bound -15 and
    // the upper bound 15.5. The two types that carry no bounds get none.
    auto expected = [](std::size_t k) {
        VariableRecord record{.id = static_cast<IndexType>(k), .type = static_cast<VariableType>(k % 4)};
        if (k % 4 >= 2 && k % 3 == 0) record.lower_bound = -static_cast<double>(k);
        if (k % 4 >= 2 && k % 5 == 0) record.upper_bound = static_cast<double>(k) + 0.5;
        return record;
    };
    auto same = [](const VariableRecord& a, const VariableRecord& b) {
        return a.id == b.id && a.type == b.type && a.lower_bound == b.lower_bound && a.upper_bound == b.upper_bound;
    };
    // Alternates the two ways to append, so that growth is triggered through both. The reference
    // from emplace_back must point to the new record even if the list has just moved.
    for (std::size_t k = 0; k < 1000; ++k) {
        if (k % 2 == 0) {
            records.push_back(expected(k));
        } else {
            EXPECT_TRUE(same(records.emplace_back(expected(k)), expected(k)));
        }
    }
    // Past the mmap threshold of the C library, where realloc moves pages.
    const std::size_t large = 300000;
    records.resize(large);
    // Only the records added by the resize are written here. The first 1000 must have come through
    // the move with their contents.
    for (std::size_t k = 1000; k < large; ++k) records[k] = expected(k);
    // Asks for room beyond the present size. This may move the records but must not change how
    // many there are.
    records.reserve(4 * large);
    ASSERT_EQ(records.size(), large);
    EXPECT_GE(records.capacity(), 4 * large);
    libvek::detail::RecordVector copy(records);
    // The copy is made before the move, since the source is empty afterwards. The checks below
    // need both lists whole at the same time.
    libvek::detail::RecordVector moved(std::move(records));
    EXPECT_TRUE(records.empty());
    libvek::detail::RecordVector assigned;
    assigned = copy;
    for (std::size_t k = 0; k < large; ++k) {
        ASSERT_TRUE(same(copy[k], expected(k))) << k;
        ASSERT_TRUE(same(moved[k], expected(k))) << k;
        ASSERT_TRUE(same(assigned.at(k), expected(k))) << k;
    }
    // The index equals the size, which is the first one past the end.
    EXPECT_THROW(static_cast<void>(copy.at(large)), std::out_of_range);
    // Shrinking keeps the front of the list, so the last record is now the one made for index 4.
    copy.resize(5);
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_TRUE(same(copy.back(), expected(4)));
    copy.clear();
    EXPECT_TRUE(copy.empty());
}

// Mapped lists made in the pages that a freed one left: one of the same size, a smaller one and
// one grown past the spare's length each keep exactly what is written to them, while another
// mapped list lives beside them.
TEST(RecordList, ListsMadeWhereAFreedOneWasKeepTheirRecords) {
    // A thousand records more than fill MappedBytes, so that a list of this length lies clearly
    // above that size.
    const std::size_t mapped = libvek::detail::RecordStorage::MappedBytes / sizeof(VariableRecord) + 1000;
    // The salt is mixed into each id so that records of different lists differ at the same index.
    // If two lists shared pages, or old contents showed through, the ids would carry the wrong
    // salt.
    auto fill = [](libvek::detail::RecordVector& records, std::size_t n, IndexType salt) {
        records.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            records[k] = VariableRecord{.id = static_cast<IndexType>(k) ^ salt, .type = static_cast<VariableType>(k % 4)};
    };
    // Checks the bounds as well, because a record written without bounds must not show leftovers
    // from the memory it was placed in.
    auto holds = [](const libvek::detail::RecordVector& records, std::size_t n, IndexType salt) {
        if (records.size() != n) return false;
        for (std::size_t k = 0; k < n; ++k)
            if (records[k].id != (static_cast<IndexType>(k) ^ salt) || records[k].type != static_cast<VariableType>(k % 4) ||
                records[k].lower_bound.has_value() || records[k].upper_bound.has_value())
                return false;
        return true;
    };
    libvek::detail::RecordVector beside;
    fill(beside, mapped, 7);
    // Each round ends with its list being destroyed, so the next round starts with that memory
    // given back. The sizes therefore depend on their order: equal to the one before, then
    // smaller, then larger.
    for (const std::size_t n : {mapped, mapped, mapped / 2 + 1000, 3 * mapped}) {
        libvek::detail::RecordVector records;
        fill(records, n, 0x55);
        EXPECT_TRUE(holds(records, n, 0x55)) << n;
        // Grown by a second block of records, past any spare.
        const std::size_t grown = 2 * n;
        records.reserve(grown);
        records.resize(grown);
        // Writes only the second half. The first half has to survive the reserve and the resize,
        // which the check after it confirms over the whole length.
        for (std::size_t k = n; k < grown; ++k)
            records[k] = VariableRecord{.id = static_cast<IndexType>(k) ^ 0x55, .type = static_cast<VariableType>(k % 4)};
        EXPECT_TRUE(holds(records, grown, 0x55)) << n;
    }
    // Checked last, after the other lists have come and gone, to show that none of them wrote into
    // this one.
    EXPECT_TRUE(holds(beside, mapped, 7));
}

// Appending a few variables at a time, as a conversion does once per encoded variable or reduced
// term, moves the record list only a logarithmic number of times, both by AppendVariables and
// by AddVariables; ids and names stay those of one block.
TEST(VariableAllocatorCapacity, SmallAppendsGrowTheRecordsGeometrically) {
    VariableAllocator allocator;
    allocator.AddVariables(VariableType::Integer, "n", {3});
    std::size_t moves = 0;
    std::size_t expected_count = 3;
    // The address of the written records shows whether the list has moved: the loop compares it
    // after each append and counts the changes.
    const VariableRecord* data = allocator.records.Written().data();
    for (std::size_t k = 0; k < 100000; ++k) {
        // Even steps append 1, 3 or 2 records as a run, and odd steps add a one-element array. The
        // first steps give id 3 to a run, id 4 to an array and ids 5 to 7 to a run of three, which
        // explains the names checked at the end.
        const std::size_t count = k % 2 == 0 ? 1 + k % 3 : 1;
        const IndexType first = k % 2 == 0 ? allocator.AppendVariables(VariableType::Binary, count)
                                           : allocator.AddVariables(VariableType::Ising, "s", {1});
        EXPECT_EQ(first, expected_count);
        expected_count += count;
        EXPECT_EQ(allocator.records[first].id, first);
        if (allocator.records.Written().data() != data) {
            ++moves;
            data = allocator.records.Written().data();
        }
    }
    // The list reaches about 150000 records. Doubling gets there in some 18 moves and growth by
    // half in about 30, while growth by the exact need could take a move for each append.
    EXPECT_LE(moves, 40u);
    EXPECT_EQ(allocator.VariableCount(), expected_count);
    // The runs share the default Binary name and count on across the arrays between them, so ids
    // 3, 5, 6 and 7 are q_0 to q_3. Each array is named s with the single index 0, so the name s_0
    // repeats.
    EXPECT_EQ(allocator.GetName(3), "q_0");
    EXPECT_EQ(allocator.GetName(4), "s_0");
    EXPECT_EQ(allocator.GetName(5), "q_1");
    EXPECT_EQ(allocator.GetName(7), "q_3");
    EXPECT_EQ(allocator.GetName(IndexType(expected_count - 1)), "s_0");
}

// ---- Text forms ----

TEST(VariableText, PlainAndDeveloperForms) {
    VariableAllocator allocator;
    allocator.AddVariable(VariableType::Binary, -Inf, Inf);            // 0
    allocator.AddVariable(VariableType::Ising, -Inf, Inf);             // 1
    allocator.AddVariable(VariableType::Integer, 0.0, Inf);            // 2
    allocator.AddVariables(VariableType::Integer, "k", {}, 0, 10);     // 3
    allocator.AddVariable(VariableType::Real, 0.0, Inf);               // 4
    allocator.AddVariables(VariableType::Real, "r", {}, -0.5, 1e20);   // 5
    allocator.NewVariable(VariableType::Integer);                      // 6
    // Binary and Ising leave the bounds out of the text, while Integer and Real print both and
    // show a missing one as an infinity. The variable without a name keeps its empty name field.
    const std::vector<std::string> plain{
        "{name: q_0, id: 0, type: Binary}",
        "{name: s_0, id: 1, type: Ising}",
        "{name: n_0, id: 2, type: Integer, lower_bound: 0, upper_bound: inf}",
        "{name: k, id: 3, type: Integer, lower_bound: 0, upper_bound: 10}",
        "{name: x_0, id: 4, type: Real, lower_bound: 0, upper_bound: inf}",
        "{name: r, id: 5, type: Real, lower_bound: -0.5, upper_bound: 1e+20}",
        "{name: , id: 6, type: Integer, lower_bound: -inf, upper_bound: inf}",
    };
    for (IndexType id = 0; id < plain.size(); ++id) {
        const libvek::VariableRef variable{allocator, id};
        EXPECT_EQ(fmt::format("{}", variable), plain[id]);
        EXPECT_EQ(fmt::format("{:r}", variable), "Variable(" + plain[id] + ")");
    }
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:x}"), libvek::VariableRef{allocator, 0}), fmt::format_error);
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:rr}"), libvek::VariableRef{allocator, 0}), fmt::format_error);
}

TEST(VariableText, TypeNames) {
    EXPECT_EQ(fmt::format("{} {} {} {}", VariableType::Binary, VariableType::Ising, VariableType::Integer,
                          VariableType::Real),
              "Binary Ising Integer Real");
    EXPECT_EQ(fmt::format("{:r}", VariableType::Ising), "VariableType.Ising");
    // The type accepts the developer form but not the l form, which a values record does accept.
    EXPECT_THROW((void) fmt::format(fmt::runtime("{:l}"), VariableType::Real), fmt::format_error);
}

TEST(VariableText, ShortestDoubleText) {
    // The text has just enough digits to read back as the same double: 0.1 stays short and one
    // third needs sixteen digits. Whole numbers have no decimal point, and 1e20 switches to an
    // exponent where 123456789 does not.
    const std::vector<std::pair<double, std::string>> cases{
        {2.0, "2"}, {0.5, "0.5"}, {-1.0, "-1"}, {0.1, "0.1"}, {1e20, "1e+20"}, {123456789.0, "123456789"},
        {1.0 / 3.0, "0.3333333333333333"}, {Inf, "inf"}, {-Inf, "-inf"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(libvek::ShortestDoubleText(value), text);
}

// ---- Out-of-bounds substitution warnings ----

TEST(SubstitutionWarning, WarnsOncePerVariable) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariable(VariableType::Binary, -Inf, Inf);
    allocator->AddVariables(VariableType::Integer, "k", {}, 0.0, 3.0);
    std::vector<std::pair<libvek::WarnCategory, std::string>> seen;
    // The handler writes to a local vector through a reference. The default output must be put
    // back before that vector goes out of scope, or a later warning would reach a dead object.
    libvek::SetWarningOutput([&](libvek::WarnCategory category, const std::string& text) {
        seen.emplace_back(category, text);
        return true;
    });
    // The caller owns the set of ids already reported, and its lifetime decides how long a
    // variable stays silent. One set stands for one operation.
    boost::unordered_flat_set<IndexType> warned;
    for (int i = 0; i < 3; ++i) libvek::detail::WarnSubstitutionOutOfBounds(warned, allocator, 0, 2.0);
    libvek::detail::WarnSubstitutionOutOfBounds(warned, allocator, 1, 3.5);
    // The second value for id 1 differs from the first but gives no message, because the set
    // remembers the variable and not the value.
    libvek::detail::WarnSubstitutionOutOfBounds(warned, allocator, 1, -1.0);
    // A fresh set (a new operation) warns again.
    boost::unordered_flat_set<IndexType> next;
    libvek::detail::WarnSubstitutionOutOfBounds(next, allocator, 0, 0.5);
    libvek::SetWarningOutput(libvek::detail::DefaultWarningOutput);

    const std::vector<std::pair<libvek::WarnCategory, std::string>> expected{
        {libvek::WarnCategory::Warning, "Substituting variable q_0 with 2 is out of bounds."},
        {libvek::WarnCategory::Warning, "Substituting variable k with 3.5 is out of bounds."},
        {libvek::WarnCategory::Warning, "Substituting variable q_0 with 0.5 is out of bounds."},
    };
    EXPECT_EQ(seen, expected);
    // Three calls for id 0 and two for id 1 leave one entry each.
    EXPECT_EQ(warned.size(), 2u);
}

}  // namespace

// Records appended as runs (AppendVariables, NewVariable) and written ones (bounded scalars and
// arrays) in every order read back as a list of every record would hold them: by index, through
// the iterator, through a reference that writes them out, and as the uniform prefix; a bound set
// through a reference stays. Sequences of many alternating kinds pass the limit of parts.
TEST(RecordList, RunsAndWrittenRecordsReadAsEveryRecordWritten) {
    // One random addition. The count is used only by the runs and the arrays; the two scalar kinds
    // add one variable whatever it says.
    struct Step {
        int kind;  // 0 a run, 1 one unbounded variable, 2 a bounded scalar, 3 a bounded array
        VariableType type;
        std::size_t count;
    };
    std::mt19937 rng(11);
    for (const std::size_t steps : {3u, 20u, 200u}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            VariableAllocator allocator;
            std::vector<VariableRecord> expected;
            for (std::size_t s = 0; s < steps; ++s) {
                // Braces evaluate their initialisers from left to right, so the three draws come
                // in a fixed order and the seed gives the same steps everywhere. In a function
                // call the order would be left to the compiler.
                const Step step{static_cast<int>(rng() % 4), static_cast<VariableType>(rng() % 4), 1 + rng() % 50};
                const auto id = static_cast<IndexType>(expected.size());
                // Only Integer and Real can store the bounds -1.5 and 2.5. With Binary or Ising
                // the same calls are made without bounds, so the added records carry none.
                const bool bounded = step.type == VariableType::Integer || step.type == VariableType::Real;
                if (step.kind == 0) {
                    EXPECT_EQ(allocator.AppendVariables(step.type, step.count), id);
                    for (std::size_t k = 0; k < step.count; ++k)
                        expected.push_back(VariableRecord{.id = static_cast<IndexType>(id + k), .type = step.type});
                } else if (step.kind == 1) {
                    EXPECT_EQ(allocator.NewVariable(step.type), id);
                    expected.push_back(VariableRecord{.id = id, .type = step.type});
                } else {
                    const std::size_t count = step.kind == 2 ? 1 : step.count;
                    if (step.kind == 2) {
                        // AddVariable takes infinities for a missing bound, whereas AddVariables
                        // below takes an empty optional. Both must end up as records without a
                        // bound.
                        EXPECT_EQ(allocator.AddVariable(step.type, bounded ? -1.5 : -Inf, bounded ? 2.5 : Inf), id);
                    } else {
                        EXPECT_EQ(allocator.AddVariables(step.type, "a", {count}, bounded ? std::optional(-1.5) : std::nullopt,
                                                         bounded ? std::optional(2.5) : std::nullopt),
                                  id);
                    }
                    for (std::size_t k = 0; k < count; ++k) {
                        VariableRecord record{.id = static_cast<IndexType>(id + k), .type = step.type};
                        if (bounded) record.lower_bound = -1.5, record.upper_bound = 2.5;
                        expected.push_back(record);
                    }
                }
                // The draw stands before the test of the type so that it happens in each step, and
                // the sequence of random numbers does not depend on the types. The last record may
                // lie in a run, which then has to be written out to take a bound of its own. The
                // new lower bound 0.5 stays below the upper bound 2.5 where there is one.
                if (rng() % 8 == 0 && bounded) {
                    // A bound set through a reference to the last record.
                    allocator.records.Expanded(expected.size() - 1).SetLowerBound(0.5);
                    expected.back().lower_bound = 0.5;
                }
            }
            auto same = [](const VariableRecord& a, const VariableRecord& b) {
                return a.id == b.id && a.type == b.type && a.lower_bound == b.lower_bound && a.upper_bound == b.upper_bound;
            };
            ASSERT_EQ(allocator.VariableCount(), expected.size());
            // Counts the leading records that share the type of the first one. Bounds play no
            // part, so a run followed by a bounded array of the same type is one prefix.
            std::size_t prefix = 0;
            while (prefix < expected.size() && expected[prefix].type == expected[0].type) ++prefix;
            EXPECT_EQ(allocator.UniformPrefix(), prefix);
            // With 200 steps of changing kinds, one part for each step would pass the limit, so
            // the list has to merge or write out parts to stay within it.
            EXPECT_LE(allocator.records.Parts().size(), libvek::detail::RecordList::MaxParts);
            std::size_t k = 0;
            for (const VariableRecord& record : allocator.records) ASSERT_TRUE(same(record, expected[k++])) << k;
            for (std::size_t id = 0; id < expected.size(); ++id)
                ASSERT_TRUE(same(allocator.records[id], expected[id])) << id;
            // Taken before the original is expanded, so the loop below can show that writing out
            // one list leaves its copy readable and unchanged.
            const VariableAllocator copy = allocator;
            const std::size_t last = expected.size() - 1;
            // Asking for a reference to the last record changes how the list stores its records
            // but not what they say. The contents and the prefix are therefore compared once more
            // after it.
            EXPECT_TRUE(same(allocator.records.Expanded(last), expected[last]));
            for (std::size_t id = 0; id < expected.size(); ++id) {
                ASSERT_TRUE(same(allocator.records[id], expected[id])) << id;
                ASSERT_TRUE(same(copy.records[id], expected[id])) << id;
            }
            EXPECT_EQ(allocator.UniformPrefix(), prefix);
        }
    }
}
