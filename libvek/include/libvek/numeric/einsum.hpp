// Einstein summation over polynomial arrays and float64 numeric arrays, with numpy's subscripts
// language, broadcasting rules and error texts. The products of one index combination are formed
// as unmerged term lists (ProductTerms), or, when every polynomial element is a single linear
// term, straight from flat monomial arrays; sums go through PolyBuilder, split over the worker
// pool when large.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libvek/array/num_array.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/numeric/poly_operand.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// A non-owning reference to one operand; operands are only read.
using EinsumOperand = std::variant<NumArray<double>*, PolyArray*>;

// The Einstein summation of the operands; a Poly when the output has no dimension, otherwise a
// new row-major PolyArray. Syntax, operand count and shape errors are std::invalid_argument with
// numpy's texts; more than 63 broadcast dimensions is a std::runtime_error with an empty text.
std::variant<Poly, PolyArray> EinSumPolyArray(const std::string& subscripts, const std::vector<EinsumOperand>& operands);

// One entry of the range table: a label, its running position and its length.
struct IndexRange {
    char label = 0;
    std::size_t index = 0;
    std::size_t size = 0;
};

// Parsed subscripts: one label group per operand (at least one), and the output labels when the
// string holds "->".
struct EinsumSubscripts {
    std::vector<std::vector<char>> inputs;
    std::optional<std::vector<char>> output;
};

// The terms of one product of polynomial elements, in the order they were formed: equal terms
// may repeat and small coefficients stay until the list is added somewhere.
class ProductTerms {
public:
    std::vector<Term> terms;
    // The polynomial whose allocator the list uses (the one it was last assigned from).
    const Poly* origin = nullptr;

    // The terms of p times factor (none when the factor counts as zero).
    void Assign(const Poly& p, double factor);
    // The product with b; `scratch` is the work space and afterwards holds the old contents.
    void MultiplyBy(const Poly& b, ProductTerms& scratch);
};

namespace detail {

// Label bytes: letters are their ASCII codes; while parsing an ellipsis is the marker 64 (it
// sorts before every letter); after broadcasting an ellipsis dimension is labelled with its
// position in the combined shape (0 to 62), or 127 when it is stretched from length 1.
inline constexpr char EllipsisLabel = 64;
inline constexpr char StretchedLabel = 127;
inline constexpr std::size_t MaxBroadcastDimensions = 63;

// Steps 1 to 4 of the parse: syntax only, no operand is looked at.
EinsumSubscripts ParseEinsumSubscripts(std::string_view subscripts);

// The first allocator met among the elements (operands in order, elements row-major); a second,
// different one is refused. Empty when no element has one.
std::shared_ptr<VariableAllocator> CommonVariableAllocator(const std::vector<PolyArray*>& operands);

// One array per operand when there are one or two operands and every element is one linear term.
std::optional<std::vector<MonomialArray>> MakeMonomialArrays(const std::vector<PolyArray*>& operands);

// Adds the terms of a list to a polynomial (allocators unified first, the zero rule applied).
void AddTerms(Poly& target, const ProductTerms& list);
// Adds the terms of a list to a builder buffer: packed while they fit, then the term map. The
// list's keys are moved out.
void AddTerms(PolyBuilder::Buffer& buffer, ProductTerms& list);

// Fills the output elements whose first index lies in [first, last).
void LoopForOutputPolyArray(PolyArray& output, std::size_t first, std::size_t last, std::vector<IndexRange> ranges,
                            const std::vector<std::vector<char>>& numeric_labels,
                            const std::vector<std::vector<char>>& poly_labels,
                            const std::vector<NumArray<double>*>& numeric_operands,
                            const std::vector<PolyArray*>& poly_operands, const std::vector<std::size_t>& output_shape,
                            const std::shared_ptr<VariableAllocator>& allocator, std::size_t expected_terms,
                            const std::vector<MonomialArray>* monomials);

}  // namespace detail
}  // namespace libvek
