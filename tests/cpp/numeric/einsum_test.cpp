// Einstein summation internals: subscript parsing, product term lists, monomial arrays and the
// buffer's term-list addition.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/numeric/einsum.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "../poly_test_support.hpp"

using libvek::IndexType;
using libvek::Poly;
using libvek::PolyArray;
using libvek::ProductTerms;
using libvek::Symbols;
using libvek::VariableAllocator;
using libvek::VariableType;

namespace {

using poly_test::TableOf;
using poly_test::TermTable;

// The tests below refer to these variables by the literal ids 0 to n - 1, so they rely on a fresh
// allocator numbering from zero. One allocator holds one type here; Binary is the default because
// several expectations need x * x to reduce to x.
std::shared_ptr<VariableAllocator> Allocator(std::size_t n, VariableType type = VariableType::Binary) {
    auto allocator = std::make_shared<VariableAllocator>();
    for (std::size_t i = 0; i < n; ++i) allocator->NewVariable(type);
    return allocator;
}

// Starts from the bare variable and scales it in place, giving the single term c * x_id.
// Polynomials meant to be combined must be given the same allocator pointer, not merely an
// allocator of equal size.
Poly Var(const std::shared_ptr<VariableAllocator>& allocator, IndexType id, double c = 1.0) {
    Poly p(allocator, Symbols::One(id));
    p *= c;
    return p;
}

TEST(EinsumSubscripts, ParsesGroupsAndOutput) {
    // The comma splits operands, and the three dots collapse into one label, so "...k" yields two
    // labels rather than four. Label order follows the text, which is why the output lists k
    // first.
    const auto parsed = libvek::detail::ParseEinsumSubscripts("ij,...k->k...");
    ASSERT_EQ(parsed.inputs.size(), 2u);
    EXPECT_EQ(parsed.inputs[0], (std::vector<char>{'i', 'j'}));
    EXPECT_EQ(parsed.inputs[1], (std::vector<char>{libvek::detail::EllipsisLabel, 'k'}));
    ASSERT_TRUE(parsed.output.has_value());
    EXPECT_EQ(*parsed.output, (std::vector<char>{'k', libvek::detail::EllipsisLabel}));
    const auto empty = libvek::detail::ParseEinsumSubscripts("");
    EXPECT_EQ(empty.inputs.size(), 1u);
    EXPECT_FALSE(empty.output.has_value());
    // Two dots are neither an ellipsis nor letters, and the output side describes one result, so
    // it cannot contain a comma.
    EXPECT_THROW(libvek::detail::ParseEinsumSubscripts("a..b"), std::invalid_argument);
    EXPECT_THROW(libvek::detail::ParseEinsumSubscripts("i->i,j"), std::invalid_argument);
}

// The message names the whole character at fault; bytes that do not form one are named as
// U+FFFD, so the message is always valid UTF-8.
TEST(EinsumSubscripts, InvalidSubscriptIsNamedWhole) {
    // Each row pairs an input with the character the message must quote. A hex escape swallows
    // every hex digit after it, so text placed directly behind one must begin with another
    // character, as j and z do here.
    const std::vector<std::pair<std::string, std::string>> table{
        {"ij1", "1"},
        {"i\xc3\xa9", "\xc3\xa9"},                // U+00E9
        {"i->\xe2\x82\xac", "\xe2\x82\xac"},    // U+20AC
        {"i\xf0\x9d\x91\x96j", "\xf0\x9d\x91\x96"},  // U+1D456
        {"i\xff", "\xef\xbf\xbd"},                // not a lead byte
        {"i\xc3", "\xef\xbf\xbd"},                // cut short
        {"i\xc3z", "\xef\xbf\xbd"},               // not followed by a continuation byte
        {"i\xc0\xaf", "\xef\xbf\xbd"},            // overlong
        {"i\xed\xa0\x80", "\xef\xbf\xbd"},        // surrogate
        {"i\xf4\x90\x80\x80", "\xef\xbf\xbd"},    // above U+10FFFF
    };
    for (const auto& [subscripts, named] : table) {
        // The exception is caught by hand because its exact text is compared. ADD_FAILURE records
        // a missing error and lets the remaining rows run.
        try {
            libvek::detail::ParseEinsumSubscripts(subscripts);
            ADD_FAILURE() << "no error for " << subscripts;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "invalid subscript '" + named +
                                    "' in einstein sum subscripts string, subscripts must be letters");
        }
    }
}

TEST(ProductTerms, AssignScalesAndDropsTinyFactors) {
    auto allocator = Allocator(2);
    const Poly p = Var(allocator, 0) + Var(allocator, 1, 2.0);
    ProductTerms list;
    // The scaled coefficients would be 1e-11 and 2e-11; such a factor leaves the list empty
    // instead of carrying negligible terms.
    list.Assign(p, 1e-11);
    EXPECT_TRUE(list.terms.empty());
    // Assign works on a list that has been used before. The coefficients 1 and 2 become 3 and 6,
    // in the order of p's terms.
    list.Assign(p, 3.0);
    ASSERT_EQ(list.terms.size(), 2u);
    EXPECT_EQ(list.terms[0].second, 3.0);
    EXPECT_EQ(list.terms[1].second, 6.0);
    // The origin is compared by address, so an equal copy of p would not satisfy this.
    EXPECT_EQ(list.origin, &p);
}

TEST(ProductTerms, MultiplyByGeneralAndSpecialCases) {
    auto allocator = Allocator(2);
    const Poly x = Var(allocator, 0);
    const Poly y = Var(allocator, 1);
    const Poly sum = x + y;
    ProductTerms list, scratch;
    list.Assign(sum, 1.0);
    list.MultiplyBy(sum, scratch);
    // The list keeps all pairwise products x*x, x*y, y*x and y*y without merging equal ones.
    // Merging happens in AddTerms, where the binary squares reduce to x and y and the two mixed
    // products add up to 2.
    EXPECT_EQ(list.terms.size(), 4u);
    Poly target;
    libvek::detail::AddTerms(target, list);
    EXPECT_EQ(TableOf(target), (TermTable{{{0}, 1.0}, {{1}, 1.0}, {{0, 1}, 2.0}}));

    const Poly two(2.0);
    const Poly x_plus_1 = x + Poly(1.0);
    list.Assign(two, 1.0);
    list.MultiplyBy(x_plus_1, scratch);
    // Starting from a constant, the origin moves to the factor that has variables. Both operands
    // are named locals so that their addresses can be compared.
    EXPECT_EQ(list.origin, &x_plus_1);
    ASSERT_EQ(list.terms.size(), 2u);

    list.Assign(sum, 1.0);
    // A constant factor only rescales, 1 * 5 = 5, while the zero polynomial below empties the
    // list.
    list.MultiplyBy(Poly(5.0), scratch);
    EXPECT_EQ(list.terms[0].second, 5.0);
    list.MultiplyBy(Poly(), scratch);
    EXPECT_TRUE(list.terms.empty());

    // Id 0 exists in both allocators but denotes different variables, so a matching id must not
    // let the product through.
    const Poly foreign = Var(Allocator(2), 0);
    list.Assign(sum, 1.0);
    EXPECT_THROW(list.MultiplyBy(foreign, scratch), std::invalid_argument);
}

TEST(ProductTerms, OppositeTermsCancel) {
    auto allocator = Allocator(1);
    ProductTerms list;
    // Both entries carry the same monomial and sum to 0. The target must end with no term at all,
    // not with a stored zero coefficient.
    list.terms = {{Symbols::One(0), 1.0}, {Symbols::One(0), -1.0}};
    Poly target;
    libvek::detail::AddTerms(target, list);
    EXPECT_EQ(target.size(), 0u);
}

TEST(MonomialArrays, OnlyForSingleLinearTerms) {
    auto allocator = Allocator(3);
    PolyArray a = libvek::CreatePolyArray(std::vector<std::size_t>{3});
    a.data()[0] = Var(allocator, 0);
    a.data()[1] = Var(allocator, 1, 2.0);
    a.data()[2] = Var(allocator, 2);
    // The operands are passed as plain pointers, so the arrays must outlive the list. The result
    // has one entry per operand, whose two vectors run in parallel: index 1 holds variable 1 and
    // coefficient 2.
    std::vector<PolyArray*> operands{&a};
    const auto arrays = libvek::detail::MakeMonomialArrays(operands);
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ((*arrays)[0].variables, (std::vector<IndexType>{0, 1, 2}));
    EXPECT_EQ((*arrays)[0].coefficients, (std::vector<double>{1.0, 2.0, 1.0}));

    PolyArray b = libvek::CreatePolyArray(std::vector<std::size_t>{2});
    b.data()[0] = Var(allocator, 0);
    // Two terms in a single element disqualify the whole call, even though a and b's first element
    // still fit the form.
    b.data()[1] = Var(allocator, 1) + Poly(1.0);
    operands.push_back(&b);
    EXPECT_FALSE(libvek::detail::MakeMonomialArrays(operands).has_value());
    // A zero polynomial has no term and hence no variable id to store, so it is refused as well.
    b.data()[1] = Poly();
    EXPECT_FALSE(libvek::detail::MakeMonomialArrays(operands).has_value());
}

TEST(BufferAddTerms, PackedWhileTheyFit) {
    auto allocator = Allocator(10, VariableType::Integer);
    libvek::PolyBuilder::Buffer buffer(allocator, IndexType{10}, 0);
    ProductTerms list;
    list.terms = {{Symbols::Two(3, 7), 1.0}, {Symbols::One(9), 2.0}};
    libvek::detail::AddTerms(buffer, list);
    EXPECT_TRUE(buffer.InSparseMode());
    EXPECT_EQ(buffer.KeyCount(), 2u);
    // The degree-three monomial does not fit the packed form, so the buffer leaves sparse mode;
    // the linear term beside it would not have caused that.
    list.terms = {{Symbols{1, 2, 3}, 1.0}, {Symbols::One(4), 1.0}};
    libvek::detail::AddTerms(buffer, list);
    EXPECT_FALSE(buffer.InSparseMode());
    // The flush must come before buffer.poly is read. The expected table also contains the two
    // terms added while packed, so switching modes must not lose them.
    buffer.FlushPipeline();
    EXPECT_EQ(TableOf(buffer.poly),
              (TermTable{{{3, 7}, 1.0}, {{9}, 2.0}, {{1, 2, 3}, 1.0}, {{4}, 1.0}}));
}

}  // namespace
