// How a service client sends the objective of a model: as a dense matrix (the packed upper
// triangle of the coefficient matrix, row by row, with the constant) or as a sparse list of its
// terms. The user's choice is an ObjectiveFormat; ChooseObjectiveFormat turns it into one of the
// two forms for one objective, given what the solver accepts, and warns when a dense form that
// the user asked for cannot be sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/json.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

enum class ObjectiveFormat : std::uint8_t { Auto = 0, Dense = 1, Sparse = 2 };

template <>
struct EnumNames<ObjectiveFormat> {
    static constexpr std::string_view type_name = "ObjectiveFormat";
    static constexpr std::array<std::pair<std::string_view, ObjectiveFormat>, 3> members{
        {{"Auto", ObjectiveFormat::Auto}, {"Dense", ObjectiveFormat::Dense}, {"Sparse", ObjectiveFormat::Sparse}}};
};

// What the calling client knows about the dense form, filled for each request.
struct DenseObjectiveInfo {
    // The smallest matrix size the rest of the request needs (one plus the highest variable index
    // of the constraints, say); 0 when nothing else constrains it.
    std::uint64_t min_size = 0;
    // The caller's estimate that the dense form is the smaller one (normally IsDenseSmaller).
    bool dense_smaller = false;
    // Whether the solver takes a dense objective at all, and the reason given when it does not.
    bool accepts_dense = true;
    // The largest matrix size the solver accepts; 0 for no limit.
    std::uint64_t max_size = 0;
    std::string_view reason;
};

// The highest variable index of any term; nothing when no term holds a variable.
std::optional<std::uint32_t> MaxVariableIndex(const Poly& objective);

// The size of the dense matrix of the objective: the larger of `min_size` and one plus its
// highest variable index (just `min_size` when it uses no variable).
std::uint64_t DenseMatrixSize(const Poly& objective, std::uint64_t min_size);

// Whether the terms fill at least 30 percent of the upper triangle of the dense matrix; false for
// an objective with a term of three or more variables, and for a matrix of size 0.
bool IsDenseSmaller(const Poly& objective, std::uint64_t min_size);

// True for the dense form. With Dense asked for and the dense form impossible, warns (through
// WarnSparseObjective) why the sparse form goes instead; Auto and Sparse never warn.
bool ChooseObjectiveFormat(ObjectiveFormat format, const Poly& objective, const DenseObjectiveInfo& info);

// The warning "the objective function is sent in a sparse format because {reason}.".
void WarnSparseObjective(std::string_view reason);

// The rows of the packed upper triangle as a JSON array of arrays of reals, written in parallel.
libvek::json::writer::raw_json DenseMatrixJson(const DenseObjective& dense);

// The dense form of the objective with matrix size n (every variable index of the objective is
// below n), appended to `object` as "matrix" and then "constant". A term of three or more
// variables throws std::invalid_argument.
void WriteDenseObjective(const Poly& objective, std::uint64_t n, libvek::json::writer::value& object);

// The name of the format as a JSON string; the empty string for a value that is no member.
libvek::json::writer::value ToJson(ObjectiveFormat format);

}  // namespace libvek

// "{}" the member name, "{:r}" "ObjectiveFormat.<name>".
template <>
struct fmt::formatter<libvek::ObjectiveFormat> : libvek::detail::EnumNameFormatter<libvek::ObjectiveFormat> {};
