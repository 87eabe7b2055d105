// The HDF5 request bodies of the SQBM+ client: the matrices of the objective and of the linear
// constraint rows, and the file that holds them, built in memory.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "libvek/client/client_base.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/client/toshiba/request.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/client/toshiba/hdf5_file.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/term_range.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/solve/solve_support.hpp"

namespace libvek::detail {

namespace {

constexpr const char* kObjectiveDegreeTooHigh =
    "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary matrix is required.";
constexpr const char* kNotQuadratic = "Input polynomial must be quadratic";
constexpr const char* kConstraintNotLinear = "Constraint must be linear";
constexpr const char* kNoVariableReason = "the objective function holds no variable";
constexpr const char* kRequestFileName = "request.h5";

using hdf5::ElementType;

constexpr auto kBinary = static_cast<std::size_t>(VariableType::Binary);

// Binary variables up to `degree`, and no variable of another type.
bool IsBinaryUpTo(const DegreeProfile& degrees, std::int32_t degree) {
    for (std::size_t t = 0; t < degrees.size(); ++t) {
        if (degrees[t] > (t == kBinary ? degree : 0)) return false;
    }
    return true;
}

void CheckObjective(const Poly& poly) {
    if (!IsBinaryUpTo(DegreeByVariableType(poly), 2)) throw std::invalid_argument(kObjectiveDegreeTooHigh);
}

// One pass over the terms: one more than the largest variable index (0 without variables), the
// number of terms that hold a variable, the constant, and whether a term holds more than two.
struct TermScan {
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    double constant = 0.0;
    bool beyond_quadratic = false;
};

TermScan ScanTerms(const Poly& poly) {
    const std::uint64_t count = poly.size();
    const auto parts = ParallelFor(std::uint64_t{0}, count, StandardChunkCount(count), [&](std::uint64_t begin, std::uint64_t end) {
        TermScan scan;
        ForEachTermIn(poly, begin, end, [&](std::uint64_t, const IndexType* ids, std::size_t size, double c) {
            if (size == 0) {
                scan.constant += c;
                return;
            }
            scan.size = std::max<std::uint64_t>(scan.size, std::uint64_t{ids[size - 1]} + 1);
            scan.beyond_quadratic = scan.beyond_quadratic || size > 2;
            ++scan.entries;
        });
        return scan;
    });
    TermScan total;
    for (const TermScan& part : parts) {
        total.size = std::max(total.size, part.size);
        total.entries += part.entries;
        total.constant += part.constant;
        total.beyond_quadratic = total.beyond_quadratic || part.beyond_quadratic;
    }
    return total;
}

// The CSR matrix of a polynomial of degree at most 2 whose terms `scan` describes, built on the
// pool without shared counters: the rows are cut into blocks; each chunk of terms counts its
// entries per block, and with those counts every chunk knows where its entries of each block go,
// so it drops them there (a bucket sort by block). Each block then sorts its entries into rows on
// its own and every row by column. A term of variables i <= j lies in row j, column i.
CsrMatrix BuildCsrMatrix(const Poly& poly, const TermScan& scan, double& constant, bool doubled) {
    if (scan.beyond_quadratic) throw std::invalid_argument(kNotQuadratic);
    constant += scan.constant;
    CsrMatrix matrix;
    const std::uint64_t rows = scan.size;
    const std::uint64_t entries = scan.entries;
    matrix.indptr.assign(rows + 1, 0);
    if (entries == 0) return matrix;

    const std::uint64_t count = poly.size();
    const std::uint64_t chunks = StandardChunkCount(count);
    constexpr std::uint64_t kBlocksPerChunk = 64;
    const std::uint64_t block_rows = (rows + chunks * kBlocksPerChunk - 1) / (chunks * kBlocksPerChunk);
    const std::uint64_t blocks = (rows + block_rows - 1) / block_rows;
    const auto terms_of = [&](std::uint64_t chunk) { return std::pair{chunk * count / chunks, (chunk + 1) * count / chunks}; };
    const auto for_each_chunk = [&](auto&& f) {
        ParallelFor(std::uint64_t{0}, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t chunk = first; chunk < last; ++chunk) f(chunk);
        });
    };

    // place[chunk * blocks + b]: first the chunk's entries in block b, then where they start.
    std::vector<std::uint64_t> place(chunks * blocks, 0);
    for_each_chunk([&](std::uint64_t chunk) {
        std::uint64_t* counts = place.data() + chunk * blocks;
        const auto [begin, end] = terms_of(chunk);
        ForEachTermIn(poly, begin, end, [&](std::uint64_t, const IndexType* ids, std::size_t size, double) {
            if (size != 0) ++counts[ids[size - 1] / block_rows];
        });
    });
    std::vector<std::uint64_t> block_start(blocks + 1, 0);
    for (std::uint64_t b = 0, at = 0; b < blocks; ++b) {
        block_start[b] = at;
        for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
            const std::uint64_t n = place[chunk * blocks + b];
            place[chunk * blocks + b] = at;
            at += n;
        }
        block_start[b + 1] = at;
    }

    struct Entry {
        std::uint32_t row;
        std::uint32_t column;
        float value;
    };
    const std::unique_ptr<Entry[]> bucketed(new Entry[entries]);
    for_each_chunk([&](std::uint64_t chunk) {
        std::uint64_t* next = place.data() + chunk * blocks;
        const auto [begin, end] = terms_of(chunk);
        ForEachTermIn(poly, begin, end, [&](std::uint64_t, const IndexType* ids, std::size_t size, double c) {
            if (size == 0) return;
            const IndexType row = ids[size - 1];
            bucketed[next[row / block_rows]++] = Entry{row, ids[0], static_cast<float>(c)};
        });
    });

    // In a row, an entry is packed as its column (high half) and its float's bits (low half):
    // sorting the packed words sorts the row by column, as no column repeats.
    const std::unique_ptr<std::uint64_t[]> packed(new std::uint64_t[entries]);
    matrix.data.resize(entries);
    matrix.indices.resize(entries);
    const float factor = doubled ? 2.0f : 1.0f;
    std::vector<std::uint32_t>& indptr = matrix.indptr;
    ParallelFor(std::uint64_t{0}, blocks, StandardChunkCount(entries), [&](std::uint64_t first, std::uint64_t last) {
        std::vector<std::uint64_t> fill;  // per row of the block: its next free slot
        for (std::uint64_t b = first; b < last; ++b) {
            // A block writes only the indptr entries of its own rows.
            const std::uint64_t row0 = b * block_rows;
            const std::uint64_t row_end = std::min(rows, row0 + block_rows);
            const std::uint64_t begin = block_start[b];
            const std::uint64_t end = block_start[b + 1];
            fill.assign(row_end - row0 + 1, 0);
            for (std::uint64_t k = begin; k < end; ++k) ++fill[bucketed[k].row - row0 + 1];
            fill[0] = begin;
            for (std::uint64_t i = 1; i < fill.size(); ++i) fill[i] += fill[i - 1];
            for (std::uint64_t r = row0; r < row_end; ++r) indptr[r] = static_cast<std::uint32_t>(fill[r - row0]);
            for (std::uint64_t k = begin; k < end; ++k) {
                const Entry& e = bucketed[k];
                packed[fill[e.row - row0]++] = (std::uint64_t{e.column} << 32) | std::bit_cast<std::uint32_t>(e.value);
            }
            for (std::uint64_t r = row0; r < row_end; ++r) {
                const std::uint64_t stop = r + 1 < row_end ? indptr[r + 1] : end;
                std::sort(packed.get() + indptr[r], packed.get() + stop);
            }
            for (std::uint64_t k = begin; k < end; ++k) {
                matrix.indices[k] = static_cast<std::uint32_t>(packed[k] >> 32);
                matrix.data[k] = std::bit_cast<float>(static_cast<std::uint32_t>(packed[k])) * factor;
            }
        }
    });
    indptr[rows] = static_cast<std::uint32_t>(entries);
    return matrix;
}

// The dense matrix cells n * n, against the CSR arrays' n + 1 + 2 * entries.
bool DenseIsSmaller(std::uint64_t n, std::uint64_t entries) { return n > 0 && n * n < n + 1 + 2 * entries; }

// The n-by-n matrix of a polynomial of degree at most 2, row-major, lower triangle; the constant
// term goes to `constant`.
std::vector<float> DenseMatrix(const Poly& poly, std::uint64_t n, double& constant, bool doubled) {
    std::vector<float> matrix(n * n, 0.0f);
    const double factor = doubled ? 2.0 : 1.0;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        switch (ids.size()) {
            case 0: constant += c; break;
            case 1: matrix[std::uint64_t{ids[0]} * (n + 1)] = static_cast<float>(factor * c); break;
            case 2: matrix[std::uint64_t{ids[1]} * n + ids[0]] = static_cast<float>(factor * c); break;
            default: throw std::invalid_argument(kDenseDegreeTooHigh);
        }
    });
    return matrix;
}

// The CSR arrays of rows given as (column, value) lists, each sorted here.
void FillCsr(std::vector<std::vector<std::pair<std::uint32_t, float>>>& rows, std::uint64_t entries, CsrMatrix& matrix) {
    matrix.data.reserve(entries);
    matrix.indices.reserve(entries);
    matrix.indptr.reserve(rows.size() + 1);
    for (auto& row : rows) {
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [column, value] : row) {
            matrix.indices.push_back(column);
            matrix.data.push_back(value);
        }
        matrix.indptr.push_back(matrix.indptr.back() + static_cast<std::uint32_t>(row.size()));
    }
}

// The largest float not above x, and the smallest not below it.
float FloatAtMost(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}
float FloatAtLeast(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// The datasets of a request file, planned before the file is opened: the filters of compressed
// datasets run on the pool, which must not happen while the file holds the library's lock.
class RequestFile {
public:
    explicit RequestFile(bool compression) : compression_(compression) {}

    void AddCsr(const std::string& group, const CsrMatrix& matrix) {
        Add(group, "data", ElementType::Float32, {matrix.data.size()}, matrix.data.data(), "csr");
        Add(group, "indptr", ElementType::UInt32, {matrix.indptr.size()}, matrix.indptr.data(), nullptr);
        Add(group, "indices", ElementType::UInt32, {matrix.indices.size()}, matrix.indices.data(), nullptr);
    }
    void AddDense(const std::string& group, const std::vector<float>& matrix, std::uint64_t n) {
        Add(group, "data", ElementType::Float32, {n, n}, matrix.data(), "dense");
    }
    void AddVector(const std::string& group, const std::vector<float>& values) {
        Add(group, "data", ElementType::Float32, {values.size()}, values.data(), "dense");
    }

    // The image of the file with every dataset in the order added.
    std::string Image() const {
        hdf5::MemoryFile file(kRequestFileName);
        for (const Dataset& d : datasets_) {
            if (d.name == "data") file.CreateGroup(d.group);
            file.WriteDataset(d.group, d.name, d.type, d.shape, d.data, d.chunk ? &*d.chunk : nullptr);
            if (d.format != nullptr) file.WriteStringAttribute(d.group + "/data", "format", d.format);
        }
        return file.Image();
    }

private:
    struct Dataset {
        std::string group;
        std::string name;
        ElementType type;
        std::vector<std::uint64_t> shape;
        const void* data;
        std::optional<std::string> chunk;  // compressed: the filtered content of the one chunk
        const char* format;                // the "format" attribute, on "data" only
    };

    void Add(const std::string& group, const char* name, ElementType type, std::vector<std::uint64_t> shape,
             const void* data, const char* format) {
        std::uint64_t count = 1;
        for (const std::uint64_t d : shape) count *= d;
        std::optional<std::string> chunk;
        if (compression_ && count > 0) chunk = hdf5::FilteredChunk(data, count);
        datasets_.push_back({group, name, type, std::move(shape), data, std::move(chunk), format});
    }

    bool compression_;
    std::vector<Dataset> datasets_;
};

// The objective matrix in the form chosen: dense (non-empty) or CSR.
struct ObjectiveMatrix {
    std::vector<float> dense;
    CsrMatrix csr;
    std::uint64_t n = 0;
    bool is_dense = false;
};

void AddObjective(RequestFile& file, const ObjectiveMatrix& matrix) {
    if (matrix.is_dense) {
        file.AddDense("/qubo", matrix.dense, matrix.n);
    } else {
        file.AddCsr("/qubo", matrix.csr);
    }
}

}  // namespace

CsrMatrix BuildCsrMatrix(const Poly& poly, double& constant, bool doubled) {
    return BuildCsrMatrix(poly, ScanTerms(poly), constant, doubled);
}

bool HasWholeValues(const Poly& left) {
    bool whole = true;
    const auto* allocator = left.allocator.get();
    left.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.size() == 0) return;
        const bool binary = ids.size() == 1 && allocator != nullptr && allocator->records[ids[0]].type == VariableType::Binary;
        whole = whole && binary && std::trunc(c) == c;
    });
    return whole;
}

double StrictUpperBound(double bound, bool whole_values) {
    if (whole_values) return std::ceil(bound) - 1.0;
    const double shifted = bound - 1e-10;
    return shifted < bound ? shifted : std::nextafter(bound, -std::numeric_limits<double>::infinity());
}

double StrictLowerBound(double bound, bool whole_values) {
    if (whole_values) return std::floor(bound) + 1.0;
    const double shifted = bound + 1e-10;
    return shifted > bound ? shifted : std::nextafter(bound, std::numeric_limits<double>::infinity());
}

ConstraintMatrix BuildConstraintMatrix(const ConstraintList& constraints) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    ConstraintMatrix matrix;
    std::vector<std::vector<std::pair<std::uint32_t, float>>> rows(constraints.size());
    std::uint64_t entries = 0;
    matrix.lower.reserve(constraints.size());
    matrix.upper.reserve(constraints.size());
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        const Conditional& condition = constraints[k]->Condition();
        double c = 0.0;
        condition.Left().ForEachTerm([&](const Symbols& ids, double coefficient) {
            if (ids.size() == 0) {
                c = coefficient;
            } else if (ids.size() == 1) {
                rows[k].emplace_back(ids[0], static_cast<float>(coefficient));
                matrix.columns = std::max<std::uint64_t>(matrix.columns, std::uint64_t{ids[0]} + 1);
                ++entries;
            } else {
                throw std::invalid_argument(kConstraintNotLinear);
            }
        });
        const auto f = [](double x) { return static_cast<float>(x); };
        const float shifted = f(condition.bound) - f(c);
        float lower = -kInfinity;
        float upper = kInfinity;
        switch (condition.kind) {
            case Conditional::Kind::EQ: lower = upper = shifted; break;
            case Conditional::Kind::LE: upper = shifted; break;
            case Conditional::Kind::GE: lower = shifted; break;
            // A strict relation keeps a margin that survives single precision.
            case Conditional::Kind::LT:
                upper = FloatAtMost(StrictUpperBound(condition.bound - c, HasWholeValues(condition.Left())));
                break;
            case Conditional::Kind::GT:
                lower = FloatAtLeast(StrictLowerBound(condition.bound - c, HasWholeValues(condition.Left())));
                break;
            case Conditional::Kind::BW:
                lower = f(condition.lower) - f(c);
                upper = shifted;
                break;
        }
        matrix.lower.push_back(lower);
        matrix.upper.push_back(upper);
    }
    FillCsr(rows, entries, matrix.rows);
    return matrix;
}

}  // namespace libvek::detail

namespace libvek {

ToshibaRequestBody WriteHdf5Request(const Poly& poly, bool model_checked, bool compression, ObjectiveFormat format) {
    using namespace detail;
    if (!model_checked) {
        if (IsNumber(poly)) throw TrivialModelError(kToshibaTrivialModel);
        CheckObjective(poly);
    }
    ToshibaRequestBody request;
    const TermScan scan = ScanTerms(poly);
    ObjectiveMatrix matrix;
    matrix.n = scan.size;
    const DenseObjectiveInfo info{.min_size = 0,
                                  .dense_smaller = DenseIsSmaller(matrix.n, scan.entries),
                                  .accepts_dense = true,
                                  .max_size = kToshibaMaxDenseSize,
                                  .reason = {}};
    matrix.is_dense = ChooseObjectiveFormat(format, poly, info);
    if (matrix.is_dense) {
        matrix.dense = DenseMatrix(poly, matrix.n, request.constant, false);
    } else {
        matrix.csr = BuildCsrMatrix(poly, scan, request.constant, false);
    }

    RequestFile file(compression);
    AddObjective(file, matrix);
    request.body = file.Image();
    return request;
}

ToshibaRequestBody WriteHdf5ConstrainedRequest(const Poly& objective, const ConstraintList& constraints, bool model_checked,
                                               bool compression, ObjectiveFormat format) {
    using namespace detail;
    if (!model_checked) {
        if (IsTrivialModel(objective, constraints)) throw TrivialModelError(kToshibaTrivialModel);
        CheckObjective(objective);
        CheckOneAllocator(objective, constraints);
    }

    // Binary linear left sides become rows; every other constraint becomes a penalty.
    ConstraintList rows;
    Poly penalty;
    for (const auto& constraint : constraints) {
        if (IsBinaryUpTo(DegreeByVariableType(constraint->Condition().Left()), 1)) {
            rows.push_back(constraint);
            continue;
        }
        const std::shared_ptr<const Poly> weighted = constraint->WeightedPenalty();
        if (!model_checked && !IsBinaryUpTo(DegreeByVariableType(*weighted), 2)) throw std::invalid_argument(kPenaltyDegreeTooHigh);
        penalty += *weighted;
    }
    // The objective itself, not a copy, when there is no penalty.
    std::optional<Poly> with_penalty;
    if (!(penalty == 0.0)) with_penalty.emplace(objective + penalty);
    const Poly& combined = with_penalty ? *with_penalty : objective;

    ToshibaRequestBody request;
    ObjectiveMatrix matrix;
    matrix.csr = BuildCsrMatrix(combined, request.constant, true);
    const ConstraintMatrix coefficients = BuildConstraintMatrix(rows);

    const std::uint64_t r = matrix.csr.Rows();
    const std::uint64_t q = coefficients.columns;
    const std::uint64_t n = r > 0 ? std::max(r, q) : q + 1;
    matrix.n = n;
    matrix.csr.indptr.resize(n + 1, matrix.csr.indptr.back());
    if (r == 0) {
        // An objective without variables: one auxiliary variable with index q keeps the matrix
        // from being empty.
        matrix.csr.data.push_back(1.0f);
        matrix.csr.indices.push_back(static_cast<std::uint32_t>(q));
        matrix.csr.indptr.back() = 1;
    }
    const DenseObjectiveInfo info{.min_size = n,
                                  .dense_smaller = DenseIsSmaller(n, matrix.csr.data.size()),
                                  .accepts_dense = r > 0,
                                  .max_size = kToshibaMaxDenseSize,
                                  .reason = kNoVariableReason};
    matrix.is_dense = ChooseObjectiveFormat(format, combined, info);
    if (matrix.is_dense) {
        // The constant was taken with the CSR matrix.
        double unused = 0.0;
        matrix.dense = DenseMatrix(combined, n, unused, true);
    }

    const std::vector<float> linear(n, 0.0f);
    RequestFile file(compression);
    AddObjective(file, matrix);
    file.AddVector("/linear", linear);
    file.AddCsr("/constraints/coeff", coefficients.rows);
    file.AddVector("/constraints/lower", coefficients.lower);
    file.AddVector("/constraints/upper", coefficients.upper);
    request.body = file.Image();
    return request;
}

}  // namespace libvek
