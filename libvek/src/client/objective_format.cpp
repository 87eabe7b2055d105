// The choice between the dense and the sparse form of an objective, and the dense form's JSON.
#include "libvek/client/objective_format.hpp"

#include <algorithm>
#include <string>

#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

namespace {

constexpr const char* kSparseObjectiveWarning = "the objective function is sent in a sparse format because {}.";
constexpr std::string_view kDenseQuadraticOnly = "the dense format holds quadratic terms only";
constexpr std::string_view kDenseTooLarge = "the dense format exceeds the size that the solver accepts";

// What the format rule needs to know of the terms, in one pass.
struct TermShape {
    bool has_quadratic = false;     // a term of exactly two variables
    bool has_higher_order = false;  // a term of three or more
};

TermShape ShapeOf(const Poly& objective) {
    TermShape shape;
    if (objective.sparse_form) {
        // Every row but the last (the no-variable row) holds quadratic entries only.
        shape.has_quadratic = objective.sparse_form->row_variables.size() > 1;
        return shape;
    }
    for (const auto& [ids, c] : objective.terms) {
        if (ids.size() == 2) shape.has_quadratic = true;
        if (ids.size() > 2) shape.has_higher_order = true;
    }
    return shape;
}

}  // namespace

std::optional<std::uint32_t> MaxVariableIndex(const Poly& objective) {
    std::optional<std::uint32_t> highest;
    auto raise = [&](IndexType id) { highest = highest ? std::max(*highest, id) : id; };
    if (objective.sparse_form) {
        const detail::QuadCsr& form = *objective.sparse_form;
        // Rows ascend and end with the no-variable row; columns ascend within a row, and in the
        // no-variable row the constant (column no_variable) comes last, or first. So the last
        // entry of each row, or the one before a last constant, holds the row's highest column.
        const std::size_t rows = form.row_variables.size();
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint64_t begin = form.row_offsets[r];
            std::uint64_t end = form.row_offsets[r + 1];
            if (form.row_variables[r] != form.no_variable) {
                raise(form.row_variables[r]);
                if (end > begin) raise(form.column_variables[end - 1]);
                continue;
            }
            while (end > begin && form.column_variables[end - 1] == form.no_variable) --end;
            if (end > begin) raise(form.column_variables[end - 1]);
        }
        return highest;
    }
    for (const auto& [ids, c] : objective.terms) {
        if (!ids.empty()) raise(ids[ids.size() - 1]);
    }
    return highest;
}

std::uint64_t DenseMatrixSize(const Poly& objective, std::uint64_t min_size) {
    const std::optional<std::uint32_t> highest = MaxVariableIndex(objective);
    return highest ? std::max<std::uint64_t>(min_size, std::uint64_t{*highest} + 1) : min_size;
}

bool IsDenseSmaller(const Poly& objective, std::uint64_t min_size) {
    const std::uint64_t n = DenseMatrixSize(objective, min_size);
    if (n == 0) return false;
    if (ShapeOf(objective).has_higher_order) return false;
    const std::uint64_t cells = n * (n + 1) / 2;
    return static_cast<double>(objective.size()) >= 0.3 * static_cast<double>(cells);
}

bool ChooseObjectiveFormat(ObjectiveFormat format, const Poly& objective, const DenseObjectiveInfo& info) {
    if (format == ObjectiveFormat::Sparse) return false;
    const std::uint64_t n = DenseMatrixSize(objective, info.min_size);
    const TermShape shape = ShapeOf(objective);
    const bool fits = info.max_size == 0 || n <= info.max_size;
    const bool quadratic_only = n >= 1 && !shape.has_higher_order;
    const bool possible = info.accepts_dense && fits && quadratic_only;
    if (format == ObjectiveFormat::Dense) {
        if (possible) return true;
        if (!info.accepts_dense) {
            WarnSparseObjective(info.reason);
        } else if (fits) {
            WarnSparseObjective(kDenseQuadraticOnly);
        } else {
            WarnSparseObjective(kDenseTooLarge);
        }
        return false;
    }
    return possible && shape.has_quadratic && info.dense_smaller;
}

void WarnSparseObjective(std::string_view reason) { Warn(fmt::format(kSparseObjectiveWarning, reason)); }

libvek::json::writer::raw_json DenseMatrixJson(const DenseObjective& dense) {
    using libvek::json::writer::text_writer;
    const std::uint64_t n = dense.dimension;
    if (n == 0) return {libvek::json::json_string(std::string("[]"))};
    // The rows shrink from n cells to 1, so the chunks are cut at equal numbers of cells rather
    // than of rows: chunk k starts at the first row whose cells before it reach k/chunks of all.
    const std::uint64_t cells = n * (n + 1) / 2;
    const std::uint64_t chunks = StandardChunkCount(cells);
    std::vector<std::uint64_t> first_row(chunks + 1, n);
    first_row[0] = 0;
    for (std::uint64_t row = 0, k = 1; row < n && k < chunks; ++row) {
        while (k < chunks && dense.Offset(row, row) * chunks >= cells * k) first_row[k++] = row;
    }
    // A real takes at most 24 bytes and its comma one more.
    constexpr std::size_t kBytesPerCell = 25;
    libvek::json::json_string rows = libvek::json::writer::write_chunked(
        chunks, chunks, cells / chunks * kBytesPerCell + 64, [&](std::uint64_t begin, std::uint64_t end, text_writer& out) {
            for (std::uint64_t k = begin; k < end; ++k) {
                for (std::uint64_t row = first_row[k]; row < first_row[k + 1]; ++row) {
                    const std::uint64_t length = n - row;
                    char* p = out.reserve(length * (text_writer::max_number_length + 1) + 4);
                    *p++ = row == 0 ? '[' : ',';
                    *p++ = '[';
                    const double* cell = dense.values.data() + dense.Offset(row, row);
                    for (std::uint64_t c = 0; c < length; ++c) {
                        if (c != 0) *p++ = ',';
                        p = text_writer::write_real(p, cell[c]);
                    }
                    *p++ = ']';
                    if (row + 1 == n) *p++ = ']';
                    out.commit(p);
                }
            }
        });
    return {std::move(rows)};
}

void WriteDenseObjective(const Poly& objective, std::uint64_t n, libvek::json::writer::value& object) {
    DenseObjective dense = DenseObjective::Zero(n);
    FillDenseMatrix(objective, dense);
    libvek::json::writer::object& members = object.as_object();
    members.emplace_back("matrix", DenseMatrixJson(dense));
    members.emplace_back("constant", dense.constant);
}

libvek::json::writer::value ToJson(ObjectiveFormat format) { return libvek::json::writer::value(EnumMemberName(format)); }

}  // namespace libvek
