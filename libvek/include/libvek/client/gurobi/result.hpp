// The result record of one Gurobi optimisation, libvek::GurobiClientResult: the status, the
// statistics and every pool solution read back from the model, with the improvement trace of the
// solve's callback. Also its JSON form and the status enumeration.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace gurobi {

// The values of the model attribute "Status"; Unknown stands for every other value.
enum class OptimizationStatusCode : std::int32_t {
    Unknown = 0,
    Loaded = 1,
    Optimal = 2,
    Infeasible = 3,
    InfOrUnbd = 4,
    Unbounded = 5,
    Cutoff = 6,
    IterationLimit = 7,
    NodeLimit = 8,
    TimeLimit = 9,
    SolutionLimit = 10,
    Interrupted = 11,
    Numeric = 12,
    Suboptimal = 13,
    Inprogress = 14,
    UserObjLimit = 15,
    WorkLimit = 16,
    MemLimit = 17,
};

inline constexpr std::int32_t OptimizationStatusCodeCount = 18;

}  // namespace gurobi

template <>
struct libvek::EnumNames<gurobi::OptimizationStatusCode> {
    using E = gurobi::OptimizationStatusCode;
    static constexpr std::string_view type_name = "OptimizationStatusCode";
    static constexpr std::array<std::pair<std::string_view, E>, gurobi::OptimizationStatusCodeCount> members{{
        {"Unknown", E::Unknown},
        {"Loaded", E::Loaded},
        {"Optimal", E::Optimal},
        {"Infeasible", E::Infeasible},
        {"InfOrUnbd", E::InfOrUnbd},
        {"Unbounded", E::Unbounded},
        {"Cutoff", E::Cutoff},
        {"IterationLimit", E::IterationLimit},
        {"NodeLimit", E::NodeLimit},
        {"TimeLimit", E::TimeLimit},
        {"SolutionLimit", E::SolutionLimit},
        {"Interrupted", E::Interrupted},
        {"Numeric", E::Numeric},
        {"Suboptimal", E::Suboptimal},
        {"Inprogress", E::Inprogress},
        {"UserObjLimit", E::UserObjLimit},
        {"WorkLimit", E::WorkLimit},
        {"MemLimit", E::MemLimit},
    }};
};

// "{}" the member name (Optimal), "{:r}" OptimizationStatusCode.Optimal.
template <>
struct fmt::formatter<gurobi::OptimizationStatusCode> : libvek::EnumTextFormatter<gurobi::OptimizationStatusCode> {};

namespace libvek {

using GurobiMilliseconds = std::chrono::duration<double, std::milli>;

// One entry of the improvement trace: an objective value and when the library reported it,
// counted from the registration of the callback.
using GurobiTimeStamp = std::pair<double, GurobiMilliseconds>;

// Invariants of a record read back from a model: var_names is present and var_types, x and every
// row of xn have one entry per Gurobi variable (Gurobi variable i is variable id i); pool_obj_val
// and xn, when present, have exactly sol_count entries, and pool_obj_bound, pool_obj_val and xn
// are present only with sol_count. A record never changes once made.
struct GurobiClientResult {
    gurobi::OptimizationStatusCode status = gurobi::OptimizationStatusCode::Unknown;
    std::chrono::duration<double> runtime{};
    std::optional<std::vector<double>> x;
    std::optional<double> obj_val;
    std::optional<double> obj_bound;
    std::optional<double> obj_bound_c;
    std::optional<double> mip_gap;
    std::optional<double> int_vio;
    std::optional<double> bound_vio;
    std::optional<double> constr_vio;
    std::optional<double> iter_count;
    std::optional<std::int32_t> bar_iter_count;
    std::optional<double> node_count;
    std::optional<double> farkas_proof;
    std::optional<std::int32_t> sol_count;
    std::optional<double> pool_obj_bound;
    std::optional<std::vector<double>> pool_obj_val;
    std::optional<std::vector<std::vector<double>>> xn;
    std::optional<std::vector<std::string>> var_names;
    std::vector<GurobiTimeStamp> time_stamps;
    double wall_time_ms = 0.0;
    std::vector<char> var_types;
};

// The JSON object of a record: every present field but the trace, the wall time and the types.
libvek::json::writer::value ToJson(const GurobiClientResult& result);

}  // namespace libvek

// "{}" the compact JSON text of the record, "{:p}" the pretty one.
template <>
struct fmt::formatter<libvek::GurobiClientResult> : libvek::ResultTextFormatter<libvek::GurobiClientResult> {};
