// The matrix form of a quadratic objective: its polynomial, its value at a solution's values
// (against a plain loop over Q, p and c, and against the value of its polynomial), equality, and
// the refusals of the constructor and of the evaluation.
#include "libvek/model/matrix.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/array/variable_generator.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/runtime/pcg32.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::Matrix;
using libvek::Poly;
using libvek::Values;
using libvek::VariableType;

using poly_test::NaN;

// n variables of `type` (after `skip` others, so the matrix does not start at id 0) and a matrix
// over them of the given shape.
struct Fixture {
    // Make and At both pass on this generator's allocator, so a matrix and values from one fixture
    // belong together, while those of two fixtures never do.
    libvek::VariableGenerator gen;
    libvek::IndexType first = 0;

    Fixture(VariableType type, std::vector<std::size_t> shape, std::size_t skip = 0) {
        for (std::size_t i = 0; i < skip; ++i) gen.Scalar(VariableType::Binary, {}, {}, "");
        // Read after the skipped scalars exist and before the array does, so this is the id of the
        // array's first element: with skip = 2 it is 2.
        first = static_cast<libvek::IndexType>(gen.allocator->VariableCount());
        gen.MakeArray(type, shape, -3.0, 4.0, "");
    }
    Matrix Make(std::vector<std::size_t> shape) const { return Matrix(gen.allocator, first, shape); }
    // Slots are indexed by variable id from 0, so skipped variables need a slot too.
    Values At(std::vector<double> slots) const { return Values(gen.allocator, std::move(slots)); }
};

// x^T Q x + p^T x + c by its definition.
double Direct(const Matrix& m, const std::vector<double>& x) {
    const std::size_t n = m.VariableCount();
    double sum = m.constant;
    for (std::size_t i = 0; i < n; ++i) {
        sum += m.linear.values[i] * x[i];
        // Q is stored flat, row by row. Entries (i, j) and (j, i) both count, so Q need not be
        // symmetric.
        for (std::size_t j = 0; j < n; ++j) sum += x[i] * m.quadratic.values[i * n + j] * x[j];
    }
    return sum;
}

TEST(MatrixTest, NewMatrixIsZeroWithQuadraticShapeDoubled) {
    Fixture f(VariableType::Binary, {2, 3});
    const Matrix m = f.Make({2, 3});
    EXPECT_EQ(m.VariableCount(), 6u);
    EXPECT_EQ(m.quadratic.shape, (std::vector<std::size_t>{2, 3, 2, 3}));
    EXPECT_EQ(m.linear.shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(m.quadratic.values, std::vector<double>(36, 0.0));
    EXPECT_TRUE(m.ToPoly() == 0.0);
    const libvek::PolyArray x = m.VariableArray();
    ASSERT_EQ(x.shape(), (std::vector<std::size_t>{2, 3}));
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(x.data()[k], Poly(f.gen.allocator, libvek::Symbols::One(f.first + k)));
}

TEST(MatrixTest, ToPolyKeepsEveryCoefficientByTheVariableTypesRules) {
    // Binary variables: x_i * x_i is x_i, so the diagonal of Q joins the linear terms.
    Fixture f(VariableType::Binary, {3}, 2);
    Matrix m = f.Make({3});
    // By rows Q is (1, 2, 0), (0, 0, -4), (5, 0, 3). With the diagonal folded in, x_0 gets 0.5 + 1
    // = 1.5 and x_2 gets -1 + 3 = 2; the 5 below the diagonal becomes the coefficient of x_0 x_2.
    m.quadratic.values = {1, 2, 0, 0, 0, -4, 5, 0, 3};
    m.linear.values = {0.5, 0, -1};
    m.constant = 7;
    const libvek::PolyArray x = m.VariableArray();
    Poly expected(7.0);
    const std::size_t n = 3;
    for (std::size_t i = 0; i < n; ++i) {
        Poly linear = x.data()[i];
        linear *= m.linear.values[i];
        expected += linear;
        for (std::size_t j = 0; j < n; ++j) {
            // Multiplying the polynomials lets their own product apply the type's rule when i
            // equals j.
            Poly product = x.data()[i];
            product *= x.data()[j];
            product *= m.quadratic.values[i * n + j];
            expected += product;
        }
    }
    EXPECT_EQ(m.ToPoly(), expected);
}

TEST(MatrixTest, EvaluateMatchesTheDefinitionAndThePolynomial) {
    libvek::Pcg32 random(7);
    for (const VariableType type : {VariableType::Binary, VariableType::Integer, VariableType::Real}) {
        Fixture f(type, {2, 2}, 1);
        Matrix m = f.Make({2, 2});
        // Whole numbers from -4 to 4 keep the sums exact, so the order of adding cannot make the
        // results differ. The cast comes first because the remainder is unsigned and would wrap
        // below zero.
        for (double& q : m.quadratic.values) q = static_cast<double>(random() % 9) - 4.0;
        for (double& p : m.linear.values) p = static_cast<double>(random() % 9) - 4.0;
        m.constant = 2.5;
        std::vector<double> x(4);
        for (double& v : x) {
            v = type == VariableType::Binary ? static_cast<double>(random() % 2) : static_cast<double>(random() % 5) - 2.0;
        }
        // Slot 0 belongs to the skipped variable, so the matrix's values start at slot 1, its
        // first id; NaN marks a slot without a value.
        std::vector<double> slots{NaN};
        slots.insert(slots.end(), x.begin(), x.end());
        const Values values = f.At(slots);
        EXPECT_DOUBLE_EQ(m.Evaluate(values, std::nullopt), Direct(m, x));
        EXPECT_DOUBLE_EQ(m.Evaluate(values, std::nullopt), libvek::EvaluatePoly(m.ToPoly(), slots, std::nullopt));
    }
}

TEST(MatrixTest, MissingValuesTakeTheGivenDefaultElseTheTypesDefault) {
    Fixture f(VariableType::Integer, {2});  // bounds [-3, 4]: the type's default is 0
    Matrix m = f.Make({2});
    m.linear.values = {1, 10};
    m.quadratic.values = {0, 1, 0, 0};
    const Values values = f.At({2, NaN});
    // The second variable counts as 0, which leaves 1 * 2.
    EXPECT_DOUBLE_EQ(m.Evaluate(values, std::nullopt), 2.0);
    // With 3 for the second variable: 1 * 2, 10 * 3 and the product 2 * 3, in all 38.
    EXPECT_DOUBLE_EQ(m.Evaluate(values, 3.0), 2.0 + 30.0 + 6.0);
}

TEST(MatrixTest, EvaluateRefusesOtherAllocatorsAndShortValueLists) {
    Fixture f(VariableType::Binary, {3}, 1);
    const Matrix m = f.Make({3});
    // The matrix covers ids 1 to 3 and so needs four slots; the allocator matches, so only the
    // length is at fault.
    EXPECT_THROW(m.Evaluate(f.At({0, 1, 0}), std::nullopt), std::invalid_argument);
    Fixture other(VariableType::Binary, {4});
    // Here the list is long enough and only the allocator differs.
    EXPECT_THROW(m.Evaluate(other.At({0, 0, 0, 0}), std::nullopt), std::invalid_argument);
    // Values without an allocator are accepted as long as they cover the ids.
    EXPECT_NO_THROW(m.Evaluate(Values(nullptr, {0, 0, 0, 0}), std::nullopt));
}

TEST(MatrixTest, ConstructorRefusesANullAllocatorAndIdsItDoesNotHold) {
    Fixture f(VariableType::Binary, {3});
    EXPECT_THROW(Matrix(nullptr, 0, {3}), std::invalid_argument);
    // Three variables from id 1 would need id 3, but the allocator holds 0 to 2.
    EXPECT_THROW(Matrix(f.gen.allocator, 1, {3}), std::invalid_argument);
    // An empty matrix uses no id, so a first id equal to the variable count is allowed.
    EXPECT_NO_THROW(Matrix(f.gen.allocator, 3, {0}));
}

TEST(MatrixTest, EqualityComparesCoefficientsConstantFirstIdAndAllocator) {
    Fixture f(VariableType::Binary, {2}, 2);
    const Matrix base = f.Make({2});
    // Changes one thing in a fresh copy, so each inequality below has a single cause.
    auto changed = [&](auto change) {
        Matrix m = base;
        change(m);
        return m;
    };
    EXPECT_EQ(base, f.Make({2}));
    // Even a tiny difference counts: coefficients are compared without a tolerance.
    EXPECT_NE(base, changed([](Matrix& m) { m.quadratic.values[3] = 1e-300; }));
    EXPECT_NE(base, changed([](Matrix& m) { m.linear.values[0] = -1; }));
    EXPECT_NE(base, changed([](Matrix& m) { m.constant = 1; }));
    EXPECT_NE(base, Matrix(f.gen.allocator, 0, {2}));
    Fixture other(VariableType::Binary, {2}, 2);
    // Built in the same way with the same ids, so only the allocator's identity tells them apart.
    EXPECT_NE(base, other.Make({2}));
    const Matrix with_nan = changed([](Matrix& m) { m.linear.values[1] = NaN; });
    // NaN differs from itself, so equality may not take a shortcut when both sides are the same
    // object.
    EXPECT_NE(with_nan, with_nan);
}

TEST(MatrixTest, CopiesOwnTheirCoefficients) {
    Fixture f(VariableType::Binary, {2});
    Matrix a = f.Make({2});
    Matrix b = a;
    b.linear.values[0] = 5;
    EXPECT_EQ(a.linear.values[0], 0.0);
}

}  // namespace
