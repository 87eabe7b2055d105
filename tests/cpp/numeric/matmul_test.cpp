// The vector product of linear elements with single variables (the second product of x @ Q @ x),
// set against a PolyBuilder fed the same products pair by pair: the same rows, columns and
// coefficient bits at every thread count. (A NaN is only checked to be one: which payload a sum
// of two NaNs keeps is up to the compiler's choice of operand order.)
#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/array/poly_array.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/numeric/matmul.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "../poly_test_support.hpp"

namespace {

using libvek::IndexType;
using libvek::Poly;
using libvek::PolyArray;
using libvek::VariableAllocator;
using libvek::VariableType;
using libvek::detail::QuadCsr;

using Term = std::pair<IndexType, double>;

// One linear element: its terms over ascending ids and its constant.
struct Element {
    std::vector<Term> terms;
    std::optional<double> constant;
};

Poly LinearForm(const std::shared_ptr<VariableAllocator>& allocator, const Element& element) {
    Poly p;
    p.allocator = allocator;
    const auto V = static_cast<IndexType>(allocator->records.size());
    auto form = std::make_shared<QuadCsr>();
    form->no_variable = V;
    form->row_variables.push_back(V);
    for (const auto& [id, c] : element.terms) {
        form->column_variables.push_back(id);
        form->values.push_back(c);
    }
    if (element.constant) {
        form->column_variables.push_back(V);
        form->values.push_back(*element.constant);
    }
    form->row_offsets = {0, form->values.size()};
    if (!form->values.empty()) p.sparse_form = std::move(form);
    return p;
}

PolyArray ArrayOf(std::vector<Poly> elements) {
    const std::vector<std::size_t> shape{elements.size()};
    PolyArray array = libvek::CreatePolyArray(shape);
    for (std::size_t i = 0; i < elements.size(); ++i) array.data()[i] = std::move(elements[i]);
    return array;
}

// What the product's kernel hands a builder: pair by pair, each element's terms in order.
Poly BuilderProduct(const std::shared_ptr<VariableAllocator>& allocator, const std::vector<Element>& linear,
                    const std::vector<Term>& variables) {
    std::uint64_t terms = 0;
    for (const Element& element : linear) terms += element.terms.size() + (element.constant ? 1 : 0);
    libvek::PolyBuilder builder(allocator, terms);
    for (std::size_t i = 0; i < linear.size(); ++i) {
        const auto [v, c] = variables[i];
        for (const auto& [id, w] : linear[i].terms) builder.AddVariableProduct(id, v, w * c);
        if (linear[i].constant) builder.AddLinearTerm(v, *linear[i].constant * c);
    }
    return builder.Build();
}

void ExpectSameForm(const Poly& actual, const Poly& expected) {
    ASSERT_TRUE(actual.sparse_form != nullptr);
    ASSERT_TRUE(expected.sparse_form != nullptr);
    const QuadCsr& a = *actual.sparse_form;
    const QuadCsr& e = *expected.sparse_form;
    EXPECT_EQ(a.no_variable, e.no_variable);
    EXPECT_EQ(std::vector<IndexType>(a.row_variables.begin(), a.row_variables.end()),
              std::vector<IndexType>(e.row_variables.begin(), e.row_variables.end()));
    EXPECT_EQ(std::vector<std::uint64_t>(a.row_offsets.begin(), a.row_offsets.end()),
              std::vector<std::uint64_t>(e.row_offsets.begin(), e.row_offsets.end()));
    ASSERT_EQ(std::vector<IndexType>(a.column_variables.begin(), a.column_variables.end()),
              std::vector<IndexType>(e.column_variables.begin(), e.column_variables.end()));
    for (std::size_t k = 0; k < a.values.size(); ++k) {
        if (std::isnan(e.values[k])) {
            ASSERT_TRUE(std::isnan(a.values[k])) << k;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(a.values[k]), std::bit_cast<std::uint64_t>(e.values[k])) << k;
        }
    }
    EXPECT_EQ(actual.allocator, expected.allocator);
}

// A case: the allocator's variables, x (ids and coefficients) and the linear elements.
struct Case {
    std::shared_ptr<VariableAllocator> allocator;
    std::vector<Term> variables;
    std::vector<Element> linear;
};

// How a case is drawn.
struct Shape {
    const char* name;
    std::size_t n = 200;
    bool shuffled = false;        // x not in ascending id order
    bool gaps = false;            // x's ids not contiguous
    double holes = 0.0;           // share of terms missing
    bool constants = false;       // elements with constants
    bool specials = false;        // NaN of both signs, infinities, sums that cancel or nearly, tiny products
    bool mixed_types = false;     // Binary, Ising, Integer and Real variables
    bool scaled = false;          // coefficients of x other than 1
    int strangers = 0;            // (with gaps) terms of variables not in x: 1 between and above x's, 2 below
};

Case Draw(const Shape& shape, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    Case c;
    c.allocator = std::make_shared<VariableAllocator>();
    const VariableType types[] = {VariableType::Binary, VariableType::Ising, VariableType::Integer, VariableType::Real};
    std::vector<IndexType> ids;
    const std::size_t total = shape.gaps ? 2 * shape.n + 5 : shape.n;
    for (std::size_t v = 0; v < total; ++v) {
        c.allocator->NewVariable(shape.mixed_types ? types[v % 4] : VariableType::Binary);
        if (!shape.gaps || v % 2 == 1) ids.push_back(static_cast<IndexType>(v));
    }
    ids.resize(shape.n);
    std::vector<IndexType> order = ids;
    if (shape.shuffled) std::shuffle(order.begin(), order.end(), rng);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (IndexType id : order) {
        const double coefficient = !shape.scaled ? 1.0 : shape.specials && unit(rng) < 0.05 ? 1e-5 : uniform(rng);
        c.variables.push_back({id, coefficient});
    }

    // Stored coefficients never count as zero; their products may.
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               1e-6, -2e-6};
    // w[i][k]: the coefficient of ids[k] in element i; with unit coefficients the cell of ids[i]
    // and ids[k] sums w[i][k] and w[k][i], which cancel or nearly for some.
    std::vector<std::vector<double>> w(shape.n, std::vector<double>(shape.n));
    for (auto& row : w)
        for (double& x : row) x = uniform(rng);
    for (std::size_t i = 0; i < shape.n; ++i) {
        for (std::size_t k = 0; k < shape.n; ++k) {
            if (!shape.specials) continue;
            const double u = unit(rng);
            if (u < 0.02) w[i][k] = specials[rng() % std::size(specials)];
            if (u > 0.985 && i != k) w[i][k] = -w[k][i];
            if (u > 0.97 && u <= 0.985 && i != k && std::isfinite(w[k][i])) w[i][k] = -w[k][i] + 5e-11;
        }
    }
    for (std::size_t i = 0; i < shape.n; ++i) {
        Element element;
        for (std::size_t k = 0; k < shape.n; ++k)
            if (!(unit(rng) < shape.holes)) element.terms.push_back({ids[k], w[i][k]});
        if (shape.constants && i % 3 != 0) element.constant = uniform(rng);
        c.linear.push_back(std::move(element));
    }
    if (shape.strangers != 0) {
        std::vector<std::pair<std::size_t, IndexType>> strangers{{0, 0}};
        if (shape.strangers == 1)
            strangers = {{shape.n / 2, static_cast<IndexType>(2 * (shape.n / 3))}, {shape.n - 1, static_cast<IndexType>(total - 1)}};
        for (const auto& [i, id] : strangers) {
            auto& terms = c.linear[i].terms;
            const auto at = std::lower_bound(terms.begin(), terms.end(), Term{id, 0.0},
                                             [](const Term& a, const Term& b) { return a.first < b.first; });
            terms.insert(at, Term{id, 0.5});
        }
    }
    // Pair i is the element written for x's i-th variable in id order, whichever its place in x.
    std::vector<Element> by_pair(shape.n);
    for (std::size_t i = 0; i < shape.n; ++i) {
        const auto place = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), c.variables[i].first) - ids.begin());
        by_pair[i] = c.linear[place];
    }
    c.linear = std::move(by_pair);
    return c;
}

const Shape kShapes[] = {
    {"complete"},
    {"complete scaled", 200, false, false, 0.0, false, false, false, true},
    {"complete shuffled", 200, true},
    {"complete with gaps", 200, false, true},
    {"complete with constants", 200, false, false, 0.0, true},
    {"complete special values", 200, true, false, 0.0, false, true},
    {"complete mixed types", 200, true, false, 0.0, true, false, true, true},
    {"holes", 200, false, false, 0.3},
    {"holes shuffled with gaps", 200, true, true, 0.3, true},
    {"holes special values", 200, true, false, 0.2, true, true, true, true},
    {"few holes, many threads' bands", 700, true, false, 0.01, true, true, true, true},
    {"strangers between and above", 200, true, true, 0.1, false, false, false, false, 1},
    {"a stranger below", 200, false, true, 0.0, false, false, false, false, 2},
};

class DenseQuadraticForm : public poly_test::ThreadCounts {};

TEST_P(DenseQuadraticForm, MatchesTheBuilderBitForBit) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const Case c = Draw(shape, 7);
        const Poly expected = BuilderProduct(c.allocator, c.linear, c.variables);
        std::vector<Poly> linear;
        std::vector<Poly> variables;
        for (const Element& element : c.linear) linear.push_back(LinearForm(c.allocator, element));
        for (const auto& [id, coefficient] : c.variables) {
            Poly v(c.allocator, libvek::Symbols::One(id));
            v *= coefficient;
            variables.push_back(std::move(v));
        }
        const PolyArray l = ArrayOf(std::move(linear));
        const PolyArray x = ArrayOf(std::move(variables));
        for (const bool linear_left : {true, false}) {
            const auto product = linear_left ? libvek::MatMul(libvek::ViewOf(l), libvek::ViewOf(x))
                                             : libvek::Dot(libvek::ViewOf(x), libvek::ViewOf(l));
            ASSERT_TRUE(std::holds_alternative<Poly>(product));
            ExpectSameForm(std::get<Poly>(product), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DenseQuadraticForm, testing::Values(1u, 3u, 0u));

}  // namespace
