// The request bodies of the SQBM+ client:
//   - an HDF5 file with one binary quadratic polynomial as a matrix in group "/qubo" (Qubo);
//   - an HDF5 file with a binary quadratic objective ("/qubo", values doubled), a zero vector
//     "/linear" and linear constraint rows ("/constraints/coeff", "/lower", "/upper") (Qplib);
//   - the service's own QPLIB dialect as text, in QPLIB mode (objective up to degree 2 with
//     linear rows) or PUBO mode (objective up to degree 4, every constraint a penalty).
// None of the bodies carries the objective's constant term: each writer returns it beside the
// body, and the client adds it back to the answer's values.
//
// HDF5 files: a matrix is dense ("data", n by n) or CSR ("data", "indptr", "indices"); a vector is
// "data". Variable i is row and column i; the term of i < j lies at row j, column i, a linear term
// on the diagonal. Values are 32-bit floats, indices 32-bit unsigned integers; each "data" carries
// the string attribute "format" ("dense" or "csr"). The file is built in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libvek/client/objective_format.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// A request body, and the objective's constant term that it leaves out.
struct ToshibaRequestBody {
    std::string body;
    double constant = 0.0;
};

// One polynomial (the Qubo body). Unless `model_checked`, refuses a polynomial without a variable
// (TrivialModelError) and one that is not binary of degree at most 2 (std::invalid_argument).
ToshibaRequestBody WriteHdf5Request(const Poly& poly, bool model_checked, bool compression, ObjectiveFormat format);

// Objective and linear rows (the Qplib body). Constraints whose left side is not binary and
// linear become penalties added to the objective. Unless `model_checked`, checks the model first.
ToshibaRequestBody WriteHdf5ConstrainedRequest(const Poly& objective, const ConstraintList& constraints, bool model_checked,
                                               bool compression, ObjectiveFormat format);

// The text body. Always checks its input.
ToshibaRequestBody WriteQplibRequest(const Poly& objective, const ConstraintList& constraints, bool pubo);

}  // namespace libvek

namespace libvek::detail {

inline constexpr const char* kToshibaTrivialModel =
    "No variable appears in the objective function or in the constraints. Give ToshibaSQBM2Client a model that has a "
    "variable with a coefficient that is not 0";

// The largest dense matrix the service takes.
inline constexpr std::uint64_t kToshibaMaxDenseSize = 23170;

// An allocator whose elements start uninitialised: large arrays that are filled on the pool are
// not first zeroed on one thread.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A square matrix in compressed sparse rows; entries of a row by ascending column.
struct CsrMatrix {
    std::vector<float, UninitializedAllocator<float>> data;
    std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> indices;
    std::vector<std::uint32_t> indptr{0};

    std::size_t Rows() const noexcept { return indptr.size() - 1; }
};

// Linear constraint rows with their bounds; `columns` is one more than the largest variable index
// of any row (0 when no row holds a variable).
struct ConstraintMatrix {
    CsrMatrix rows;
    std::vector<float> lower;
    std::vector<float> upper;
    std::uint64_t columns = 0;
};

// The matrix of a polynomial of degree at most 2, its values doubled when `doubled`; the constant
// term goes to `constant`.
CsrMatrix BuildCsrMatrix(const Poly& poly, double& constant, bool doubled);

// The rows of linear constraints, in list order.
ConstraintMatrix BuildConstraintMatrix(const ConstraintList& rows);

// The bounds of a strict relation with a real margin: the largest value below `bound` (LT) or the
// smallest above it (GT) that the row's values can take. A row whose value is always a whole
// number (binary variables with whole coefficients) moves to the next whole number; any other row
// moves by 1e-10, or by one step of the number type where 1e-10 is lost.
double StrictUpperBound(double bound, bool whole_values);
double StrictLowerBound(double bound, bool whole_values);

// Whether the left side of a constraint takes only whole values: every term of one binary
// variable with a whole coefficient, and a whole constant.
bool HasWholeValues(const Poly& left);

}  // namespace libvek::detail
