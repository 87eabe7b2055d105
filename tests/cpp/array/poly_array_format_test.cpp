// The bracketed text of polynomial arrays, its LaTeX rewriting, and the array creation members
// that feed it (from numeric views, from one polynomial, over an adopted element store).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/poly_array_format.hpp"

namespace {

using libvek::ArrayPrintLayout;
using libvek::PolyArray;

// Builds a row-major array of constant polynomials, one per number. The length of `numbers` must
// equal the product of `shape`: {0, 3} takes none, and the empty shape takes exactly one.
PolyArray Numbers(std::vector<double> numbers, std::vector<std::size_t> shape) {
    auto store = std::make_shared<libvek::ElementStore<libvek::Poly>>();
    for (double x : numbers) store->emplace_back(x);
    return libvek::AdoptElementStore<libvek::Poly>(std::move(store), std::move(shape));
}

// Each value equals its flat position, so in a {3, 3} array row 2 holds 6, 7, 8 and an abridged
// text shows which positions were kept.
std::vector<double> Range(std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i);
    return out;
}

// The defaults are far above the small arrays used here, so nothing is abridged unless a test
// passes a lower threshold. The line width stays at 75.
std::string Text(const PolyArray& a, std::size_t threshold = 1000, std::size_t edge = 500) {
    return libvek::detail::ArrayText(a, ArrayPrintLayout{threshold, edge, 75});
}

TEST(WrapArrayText, Table) {
    struct Case {
        std::string in, out;
    };
    // The innermost two axes become one matrix, with "& " between columns and a double backslash
    // between rows. With three axes each block sits on its own line, and \left and \right must
    // pair up within a line, so the outer bracket is closed by an invisible "\right." and reopened
    // by "\left.". The comma after "..." stays as "& ", while the one after a closing bracket is
    // dropped.
    const std::vector<Case> cases = {
        {"", ""},
        {"q_0", "q_0"},
        {"[]", "&\\left[\\begin{matrix}\\end{matrix}\\right]"},
        {"[a, b]", "&\\left[\\begin{matrix}a& b\\end{matrix}\\right]"},
        {"[[a, b],\n [c, d]]", "&\\left[\\begin{matrix}a& b\\\\c& d\\end{matrix}\\right]"},
        {"[[[a, b],\n  [c, d]],\n [[e, f],\n  [g, h]]]",
         "&\\left[\\left[\\begin{matrix}a& b\\\\c& d\\end{matrix}\\right]\\right.\\\\&\\phantom{[}\\left.\\left["
         "\\begin{matrix}e& f\\\\g& h\\end{matrix}\\right]\\right]"},
        {"[[a],\n ...,\n [z]]", "&\\left[\\begin{matrix}a\\\\...& \\\\z\\end{matrix}\\right]"},
        {"[[[a]],\n ...,\n [[z]]]",
         "&\\left[\\left[\\begin{matrix}a\\end{matrix}\\right]\\right.\\\\&\\phantom{[}\\phantom{[}...& \\\\&\\phantom{[}"
         "\\left.\\left[\\begin{matrix}z\\end{matrix}\\right]\\right]"},
    };
    for (const auto& c : cases) EXPECT_EQ(libvek::detail::WrapArrayText(c.in), c.out) << c.in;
}

TEST(ArrayText, LayoutTable) {
    EXPECT_EQ(Text(Numbers({1, 2, 3}, {3})), "[1, 2, 3]");
    EXPECT_EQ(Text(Numbers({}, {0, 3})), "[]");
    EXPECT_EQ(Text(Numbers({2.5}, {})), "2.5");
    // Blocks of a three-axis array are separated by a single line break, with no blank line
    // between them.
    EXPECT_EQ(Text(Numbers({1, 2, 3, 4}, {2, 1, 2})), "[[[1, 2]],\n [[3, 4]]]");
    // Elements are padded on the left to the widest one, here two characters.
    EXPECT_EQ(Text(Numbers({1, 20}, {2})), "[ 1, 20]");
    // One edge item: only the ends of each long axis.
    EXPECT_EQ(Text(Numbers(Range(9), {3, 3}), 4, 1), "[[0, ..., 2],\n ...,\n [6, ..., 8]]");
}

TEST(ArrayText, LineWrapAfterLimit) {
    // Width 1: 75 / 3 = 25 elements per line.
    std::string expected = "[";
    for (int i = 0; i < 25; ++i) expected += "1, ";
    // Drops the space after the 25th comma, because the line break takes its place.
    expected.pop_back();
    // The last two of the 27 elements follow, indented by one space to line up behind the opening
    // bracket.
    expected += "\n 1, 1]";
    EXPECT_EQ(Text(Numbers(std::vector<double>(27, 1.0), {27})), expected);
}

TEST(ArrayText, ReadsViewsThroughStrides) {
    const std::vector<std::int32_t> data = {0, 1, 2, 3, 4, 5};
    // Strides count elements, not bytes: element (i, j) is data[i + 3j], so row 1 reads data[1]
    // and data[4].
    libvek::NumArray<std::int32_t> transposed(data.data(), {3, 2}, {1, 3});
    EXPECT_EQ(Text(libvek::CreatePolyArray(libvek::NumArrayVariant(transposed))), "[[0, 3],\n [1, 4],\n [2, 5]]");
    // A negative stride walks down from the pointer, so the view has to start at the last element.
    libvek::NumArray<std::int32_t> reversed(data.data() + 5, {6}, {-1});
    EXPECT_EQ(Text(libvek::CreatePolyArray(libvek::NumArrayVariant(reversed))), "[5, 4, 3, 2, 1, 0]");
    // Stride 0 makes both rows read the same three integers.
    libvek::NumArray<std::int32_t> broadcast(data.data(), {2, 3}, {0, 1});
    EXPECT_EQ(Text(libvek::CreatePolyArray(libvek::NumArrayVariant(broadcast))), "[[0, 1, 2],\n [0, 1, 2]]");
}

TEST(CreatePolyArray, FromNumbersAndPoly) {
    const std::vector<std::uint64_t> big = {~std::uint64_t{0}};
    const auto from_big = libvek::CreatePolyArray(libvek::NumArrayVariant(libvek::NumArray<std::uint64_t>(big.data(), {1}, {1})));
    // The largest 64-bit value has no exact double and rounds up to 2^64. Going through a signed
    // integer would give -1 instead.
    EXPECT_EQ(static_cast<double>(*from_big.data()), 18446744073709551616.0);
    const bool flags[] = {true, false};
    const auto from_bool = libvek::CreatePolyArray(libvek::NumArrayVariant(libvek::NumArray<bool>(flags, {2}, {1})));
    // size() counts terms: true becomes the constant 1, and false the zero polynomial, which
    // stores no term.
    EXPECT_EQ(from_bool.data()[0].size(), 1u);
    EXPECT_EQ(from_bool.data()[1].size(), 0u);
    const auto zero_dim = libvek::CreatePolyArray(libvek::Poly(3.0));
    EXPECT_TRUE(zero_dim.shape().empty());
    EXPECT_EQ(zero_dim.size(), 1u);
    EXPECT_EQ(static_cast<double>(*zero_dim.data()), 3.0);
}

TEST(AdoptElementStore, SharesTheStore) {
    auto store = std::make_shared<libvek::ElementStore<double>>(std::initializer_list<double>{1, 2, 3, 4});
    // Taken before the move, which leaves `store` empty. The equal address below shows that the
    // elements were adopted and not copied.
    const double* first = store->data();
    auto array = libvek::AdoptElementStore<double>(std::move(store), {2, 2});
    EXPECT_EQ(array.data(), first);
    EXPECT_EQ(array.strides(), (std::vector<std::ptrdiff_t>{2, 1}));
    auto wide = libvek::AdoptElementStore<double>(std::make_shared<libvek::ElementStore<double>>(3, 0.0), {1, 3});
    // An axis of extent 1 gets stride 0, where plain row-major strides would give 3.
    EXPECT_EQ(wide.strides(), (std::vector<std::ptrdiff_t>{0, 1}));
}

}  // namespace
