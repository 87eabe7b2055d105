// libvek::GurobiClientParameters, the Gurobi parameters a user chooses for one client: one
// optional value per parameter, unset until the user sets it. Unset values are never passed to
// Gurobi, so the library's defaults apply, except that LogToConsole is 0 and Seed is drawn anew
// for every model unless the user chose them.
//
// The record holds plain values; one table lists each with its Python (and JSON) name, its name
// towards the Gurobi C API and its check. The application to an environment, the JSON form and the
// Python properties are made from that table.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "libvek/client/field_table.hpp"
#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

// A parameter's name towards the Gurobi library and its Python (and JSON) name.
struct GurobiParameterName {
    // The spelling the C API setters expect, such as "TimeLimit". This and the next member are
    // views that own no characters, so whatever fills them must outlive the record;
    // GurobiParameterNames fills them from string literals, which live as long as the program.
    std::string_view gurobi;
    // The spelling used for the Python property and as the JSON key, "time_limit" for the example
    // above.
    std::string_view python;
};

// The value held for each kind of parameter.
namespace detail {
using GurobiParameterBool = std::optional<bool>;
using GurobiParameterInt = std::optional<std::int32_t>;
using GurobiParameterReal = std::optional<double>;
using GurobiParameterSeconds = std::optional<std::chrono::duration<double>>;
using GurobiParameterText = std::optional<std::string>;
using GurobiParameterPath = std::optional<std::filesystem::path>;

// The time limits (Seconds) refuse what Python cannot show as a datetime.timedelta: NaN
// (std::invalid_argument "{name} must not be NaN"), an infinity or a value beyond timedelta's
// range (std::overflow_error "{name} of {seconds} seconds is out of range").
inline constexpr double MinTimedeltaSeconds = -86399999913600.0;   // timedelta.min
// An exclusive bound: 1000000000 days of 86400 seconds, while timedelta.max is one microsecond
// less. Doubles of this size lie 1/64 second apart, so timedelta.max itself would round up to this
// number, and a test that let the limit through would accept a span timedelta cannot hold. The
// lower bound is -999999999 days times 86400, which a double holds exactly.
inline constexpr double TimedeltaSecondsLimit = 86400000000000.0;  // just above timedelta.max
// Attached by GurobiField to the rows TimeLimit and TuneTimeLimit. It receives the optional
// itself, not the number inside, so it has to cope with an unset value, and it takes the name
// first so that the error can say which limit was refused.
void CheckTimedeltaSeconds(std::string_view name, const GurobiParameterSeconds& value);
}  // namespace detail

// A new parameter needs a member here and a row in kGurobiParameterFields. A member without a row
// still compiles and holds its value, but it is neither applied to an environment nor written as
// JSON. The kind must be the one the library uses for the parameter, because the held type decides
// which SetParam overload fits. A name the opened library does not know is refused with a
// GurobiError.
struct GurobiClientParameters {
    // Unset and false both put 0 into the environment, but they are not the same record: false
    // shows up in the JSON form and unset does not. SetParam has no overload for bool, so the
    // value reaches the library as the integer 0 or 1. Being applied first, it already governs any
    // line the library prints while the later parameters are set.
    detail::GurobiParameterBool log_to_console;
    // From here on the members follow the byte order of their names. An underscore sorts before
    // every lower-case letter, so agg_fill comes before aggregate. What fixes the order of
    // application is the table, which reaches the members through pointers; keep the two in step
    // so that they can be compared row by row.
    detail::GurobiParameterInt agg_fill;
    detail::GurobiParameterInt aggregate;
    // GurobiField attaches no check to reals, so a value outside the permitted range, or a NaN,
    // can be stored here. It comes to light only when ApplyTo hands it to the library, and the
    // parameters that follow it in the table are then not set.
    detail::GurobiParameterReal bar_conv_tol;
    detail::GurobiParameterInt bar_correctors;
    detail::GurobiParameterInt bar_homogeneous;
    detail::GurobiParameterInt bar_iter_limit;
    detail::GurobiParameterInt bar_order;
    // Shows how a run of capitals is split: in "BarQCPConvTol" the last capital before a small
    // letter starts the next word, which gives bar, qcp, conv, tol.
    detail::GurobiParameterReal bar_qcp_conv_tol;
    detail::GurobiParameterReal best_bd_stop;
    // A real may be infinite, unlike the time limits, whose check refuses infinities.
    detail::GurobiParameterReal best_obj_stop;
    detail::GurobiParameterInt bqp_cuts;
    detail::GurobiParameterInt branch_dir;
    detail::GurobiParameterInt clique_cuts;
    detail::GurobiParameterInt concurrent_jobs;
    detail::GurobiParameterInt concurrent_method;
    detail::GurobiParameterInt concurrent_mip;
    detail::GurobiParameterInt cover_cuts;
    // Sorted before crossover_basis because a name that is a prefix of another comes first.
    detail::GurobiParameterInt crossover;
    detail::GurobiParameterInt crossover_basis;
    detail::GurobiParameterInt cut_agg_passes;
    detail::GurobiParameterInt cut_passes;
    // Falls between cut_passes and cuts in byte order: after the common "cut" come '_', 'o' and
    // 's'.
    detail::GurobiParameterReal cutoff;
    detail::GurobiParameterInt cuts;
    detail::GurobiParameterInt degen_moves;
    detail::GurobiParameterInt disconnected;
    detail::GurobiParameterInt display_interval;
    detail::GurobiParameterInt distributed_mip_jobs;
    detail::GurobiParameterInt dual_implied_cuts;
    detail::GurobiParameterInt dual_reductions;
    // The trailing capital of "FeasRelaxBigM" is a word of its own, hence big_m. The name precedes
    // feasibility_tol because '_' is less than 'i'.
    detail::GurobiParameterReal feas_relax_big_m;
    detail::GurobiParameterReal feasibility_tol;
    detail::GurobiParameterInt flow_cover_cuts;
    detail::GurobiParameterInt flow_path_cuts;
    detail::GurobiParameterReal func_max_val;
    detail::GurobiParameterInt func_nonlinear;
    detail::GurobiParameterReal func_piece_error;
    detail::GurobiParameterReal func_piece_length;
    detail::GurobiParameterReal func_piece_ratio;
    // A count, unlike the three func_piece_ values before it, which are reals; it therefore needs
    // the integer overload of SetParam.
    detail::GurobiParameterInt func_pieces;
    detail::GurobiParameterInt gomory_passes;
    detail::GurobiParameterInt gub_cover_cuts;
    detail::GurobiParameterReal heuristics;
    detail::GurobiParameterInt ignore_names;
    detail::GurobiParameterInt iis_method;
    detail::GurobiParameterInt implied_cuts;
    detail::GurobiParameterReal improve_start_gap;
    // A node count held as a real, since the library types this parameter as a double. The integer
    // setter would be refused for it.
    detail::GurobiParameterReal improve_start_nodes;
    // Seconds as a plain real, not the Seconds kind: it is not subject to the timedelta range, may
    // be infinite, and appears to Python as a number.
    detail::GurobiParameterReal improve_start_time;
    detail::GurobiParameterInt inf_proof_cuts;
    detail::GurobiParameterInt inf_unbd_info;
    detail::GurobiParameterReal int_feas_tol;
    detail::GurobiParameterInt integrality_focus;
    // Also a count that the library keeps as a double, whereas bar_iter_limit is an integer there.
    // Similar names do not imply the same kind.
    detail::GurobiParameterReal iteration_limit;
    detail::GurobiParameterInt json_sol_detail;
    detail::GurobiParameterInt lazy_constraints;
    detail::GurobiParameterInt lift_project_cuts;
    // ApplyTo runs for each model's own environment, so the models of one client all name the same
    // log file. The path kind is written as a string in JSON and needs the text overload of
    // SetParam.
    detail::GurobiParameterPath log_file;
    detail::GurobiParameterInt lp_warm_start;
    detail::GurobiParameterReal markowitz_tol;
    detail::GurobiParameterReal mem_limit;
    detail::GurobiParameterInt method;
    detail::GurobiParameterInt min_rel_nodes;
    detail::GurobiParameterInt mip_focus;
    // Zero is a chosen value and is passed on; only an empty optional leaves the library's default
    // in force. The same holds for every number in this record, so test for presence and not for a
    // non-zero value.
    detail::GurobiParameterReal mip_gap;
    detail::GurobiParameterReal mip_gap_abs;
    detail::GurobiParameterInt mip_sep_cuts;
    // Another run of capitals taken as one word: "MIQCPMethod" becomes miqcp_method. It sorts
    // after the mip_ names because 'q' follows 'p'.
    detail::GurobiParameterInt miqcp_method;
    detail::GurobiParameterInt mir_cuts;
    detail::GurobiParameterInt mixing_cuts;
    detail::GurobiParameterInt mod_k_cuts;
    detail::GurobiParameterInt multi_obj_method;
    detail::GurobiParameterInt multi_obj_pre;
    detail::GurobiParameterInt network_alg;
    detail::GurobiParameterInt network_cuts;
    detail::GurobiParameterInt nlp_heur;
    // Seconds as a plain real, like improve_start_time, so CheckTimedeltaSeconds does not see it.
    detail::GurobiParameterReal no_rel_heur_time;
    detail::GurobiParameterReal no_rel_heur_work;
    // Comes after no_rel_heur_work, since '_' is less than 'i' where the two names part.
    detail::GurobiParameterInt no_rel_heuristic;
    // Held as a real because the library's node limit is a double; start_node_limit further down
    // is an integer.
    detail::GurobiParameterReal node_limit;
    detail::GurobiParameterInt node_method;
    // "NodefileDir" has no capital F, so the Python name is nodefile_dir, with no underscore after
    // node. That also puts it behind node_method.
    detail::GurobiParameterPath nodefile_dir;
    detail::GurobiParameterReal nodefile_start;
    // Bears on models with quadratic equalities or indefinite quadratic terms, which the
    // translation hands to Gurobi as quadratic rows and objective terms without making them convex
    // first.
    detail::GurobiParameterInt non_convex;
    detail::GurobiParameterInt norm_adjust;
    detail::GurobiParameterInt numeric_focus;
    detail::GurobiParameterInt obbt;
    detail::GurobiParameterInt obj_number;
    detail::GurobiParameterReal obj_scale;
    detail::GurobiParameterReal optimality_tol;
    // Kept as an integer although it acts as a switch, so the JSON form shows 0 or 1 where
    // log_to_console shows false or true. A 0 here silences the library's log altogether, even
    // when log_to_console is true.
    detail::GurobiParameterInt output_flag;
    detail::GurobiParameterInt partition_place;
    detail::GurobiParameterReal perturb_value;
    detail::GurobiParameterReal pool_gap;
    detail::GurobiParameterReal pool_gap_abs;
    detail::GurobiParameterInt pool_search_mode;
    // Caps how many solutions the pool keeps, and with that the numbers Model::SetSolutionNumber
    // can usefully select.
    detail::GurobiParameterInt pool_solutions;
    detail::GurobiParameterInt pre_crush;
    detail::GurobiParameterInt pre_dep_row;
    detail::GurobiParameterInt pre_dual;
    detail::GurobiParameterInt pre_miqcp_form;
    detail::GurobiParameterInt pre_passes;
    // In "PreQLinearize" the Q stands alone because the L after it already begins the next word,
    // so the name is pre_q_linearize.
    detail::GurobiParameterInt pre_q_linearize;
    detail::GurobiParameterInt pre_sparsify;
    detail::GurobiParameterInt presolve;
    detail::GurobiParameterInt proj_implied_cuts;
    detail::GurobiParameterInt psd_cuts;
    detail::GurobiParameterReal psd_tol;
    detail::GurobiParameterInt pump_passes;
    detail::GurobiParameterInt qcp_dual;
    detail::GurobiParameterInt quad;
    detail::GurobiParameterInt record;
    detail::GurobiParameterInt relax_lift_cuts;
    // The file extension picks the format, as it does for Model::Write. The same name is set for
    // every model of the client, so a later run writes to the same file as an earlier one.
    detail::GurobiParameterPath result_file;
    detail::GurobiParameterInt rins;
    detail::GurobiParameterInt rlt_cuts;
    detail::GurobiParameterInt scale_flag;
    detail::GurobiParameterInt scenario_number;
    // Set it to make runs repeatable: left unset, two models made from the same client get
    // different seeds. The drawn number goes into the environment only; this const record stays
    // unset, so the JSON form does not reveal it. The upper end of the draw, 2000000000, fits in
    // the 32-bit value, whose maximum is 2147483647.
    detail::GurobiParameterInt seed;
    detail::GurobiParameterInt sift_method;
    detail::GurobiParameterInt sifting;
    detail::GurobiParameterInt simplex_pricing;
    detail::GurobiParameterReal soft_mem_limit;
    // The only member of the text kind. It is the beginning of the names of several solution
    // files, not the path of one file, which is where it differs from result_file.
    detail::GurobiParameterText sol_files;
    detail::GurobiParameterInt solution_limit;
    // Selects the same thing as Model::SetSolutionNumber, so a value chosen here lasts only until
    // that method is called on the model.
    detail::GurobiParameterInt solution_number;
    detail::GurobiParameterInt solution_target;
    detail::GurobiParameterInt start_node_limit;
    detail::GurobiParameterInt start_number;
    detail::GurobiParameterInt strong_cg_cuts;
    detail::GurobiParameterInt sub_mip_cuts;
    detail::GurobiParameterInt sub_mip_nodes;
    detail::GurobiParameterInt symmetry;
    detail::GurobiParameterInt thread_limit;
    detail::GurobiParameterInt threads;
    // Holds fractional seconds, so 1.5 is kept as it is. Since infinity is refused, "no limit" is
    // expressed by leaving the value unset. A negative span within timedelta's range passes the
    // check and is left for the library to judge.
    detail::GurobiParameterSeconds time_limit;
    detail::GurobiParameterReal tune_cleanup;
    detail::GurobiParameterInt tune_criterion;
    detail::GurobiParameterInt tune_dynamic_jobs;
    detail::GurobiParameterInt tune_jobs;
    detail::GurobiParameterInt tune_metric;
    detail::GurobiParameterInt tune_output;
    // Limits how many results a tuning run keeps, and so the count Model::GetTuneResultCount
    // reports and the range of indices for Model::GetTuneResult.
    detail::GurobiParameterInt tune_results;
    detail::GurobiParameterReal tune_target_mip_gap;
    // A plain real, unlike its neighbour tune_time_limit, so it gets no timedelta check.
    detail::GurobiParameterReal tune_target_time;
    // Bounds a whole Model::Tune call, while time_limit applies to the single solves. It passes
    // through the same check as time_limit.
    detail::GurobiParameterSeconds tune_time_limit;
    detail::GurobiParameterInt tune_trials;
    detail::GurobiParameterInt update_mode;
    detail::GurobiParameterInt var_branch;
    // Measured in the library's work units and not in seconds, hence a real and not a Seconds
    // value.
    detail::GurobiParameterReal work_limit;
    detail::GurobiParameterInt zero_half_cuts;
    detail::GurobiParameterInt zero_obj_nodes;

    // Sets the chosen values in `env` (a model's own environment, right after the model was made),
    // in record order: LogToConsole first (0 when unset), every parameter that has a value, and
    // Seed (a fresh random number from 0 to 2000000000 when unset). Stops at the first value the
    // library refuses, with its gurobi::GurobiError; those before it stay set.
    void ApplyTo(gurobi::Gurobi& env) const;

    // Appends one member per parameter that has a value to `object` (a JSON object), keyed by its
    // Python name, in record order: booleans, integers and reals as such, time spans as seconds,
    // texts and paths as strings.
    void ToJson(libvek::json::writer::value& object) const;
};

// A field of the record with the parameter's name towards the Gurobi library beside it.
template <class T>
struct GurobiParameterField : Field<GurobiClientParameters, T> {
    // Not owned, like the name in the base. The rows live in a constexpr table, so both views must
    // refer to static storage, which the string literals of the table provide.
    std::string_view gurobi;
};

// The field of one parameter; the time limits get their check.
template <class T>
constexpr GurobiParameterField<T> GurobiField(std::string_view gurobi, std::string_view python, T GurobiClientParameters::*member) {
    // The empty braces give every member a defined value, so for kinds without a check the check
    // member keeps its default.
    GurobiParameterField<T> field{};
    // The base's name is the Python one. Both names arrive as string_view, so swapping the
    // arguments would still compile here; the compile-time comparison of the spellings is what
    // rejects such a row.
    field.name = python;
    // T is deduced from this pointer, so a row takes its kind from the record and cannot disagree
    // with it. Changing a member's type in the record changes its row too.
    field.member = member;
    field.gurobi = gurobi;
    // The branch is resolved at compile time because the function takes a GurobiParameterSeconds;
    // for the other kinds the assignment is dropped and never instantiated.
    if constexpr (std::is_same_v<T, detail::GurobiParameterSeconds>) field.check = detail::CheckTimedeltaSeconds;
    // The field still has its exact type here. The table's std::to_array call turns it into the
    // variant alternative of the same kind, so a new kind of parameter also needs an alternative
    // in GurobiParameterFieldOfAnyKind.
    return field;
}

using GurobiParameterFieldOfAnyKind =
    std::variant<GurobiParameterField<detail::GurobiParameterBool>, GurobiParameterField<detail::GurobiParameterInt>,
                 GurobiParameterField<detail::GurobiParameterReal>, GurobiParameterField<detail::GurobiParameterSeconds>,
                 GurobiParameterField<detail::GurobiParameterText>, GurobiParameterField<detail::GurobiParameterPath>>;

// Every parameter, in record order: log_to_console first, then ascending byte order of the Python
// names. The Python name follows from the Gurobi name by the snake-case rule of parameters.cpp,
// which checks both at compile time.
// clang-format off
inline constexpr auto kGurobiParameterFields = std::to_array<GurobiParameterFieldOfAnyKind>({
    GurobiField("LogToConsole", "log_to_console", &GurobiClientParameters::log_to_console),
    GurobiField("AggFill", "agg_fill", &GurobiClientParameters::agg_fill),
    GurobiField("Aggregate", "aggregate", &GurobiClientParameters::aggregate),
    GurobiField("BarConvTol", "bar_conv_tol", &GurobiClientParameters::bar_conv_tol),
    GurobiField("BarCorrectors", "bar_correctors", &GurobiClientParameters::bar_correctors),
    GurobiField("BarHomogeneous", "bar_homogeneous", &GurobiClientParameters::bar_homogeneous),
    GurobiField("BarIterLimit", "bar_iter_limit", &GurobiClientParameters::bar_iter_limit),
    GurobiField("BarOrder", "bar_order", &GurobiClientParameters::bar_order),
    GurobiField("BarQCPConvTol", "bar_qcp_conv_tol", &GurobiClientParameters::bar_qcp_conv_tol),
    GurobiField("BestBdStop", "best_bd_stop", &GurobiClientParameters::best_bd_stop),
    GurobiField("BestObjStop", "best_obj_stop", &GurobiClientParameters::best_obj_stop),
    GurobiField("BQPCuts", "bqp_cuts", &GurobiClientParameters::bqp_cuts),
    GurobiField("BranchDir", "branch_dir", &GurobiClientParameters::branch_dir),
    GurobiField("CliqueCuts", "clique_cuts", &GurobiClientParameters::clique_cuts),
    GurobiField("ConcurrentJobs", "concurrent_jobs", &GurobiClientParameters::concurrent_jobs),
    GurobiField("ConcurrentMethod", "concurrent_method", &GurobiClientParameters::concurrent_method),
    GurobiField("ConcurrentMIP", "concurrent_mip", &GurobiClientParameters::concurrent_mip),
    GurobiField("CoverCuts", "cover_cuts", &GurobiClientParameters::cover_cuts),
    GurobiField("Crossover", "crossover", &GurobiClientParameters::crossover),
    GurobiField("CrossoverBasis", "crossover_basis", &GurobiClientParameters::crossover_basis),
    GurobiField("CutAggPasses", "cut_agg_passes", &GurobiClientParameters::cut_agg_passes),
    GurobiField("CutPasses", "cut_passes", &GurobiClientParameters::cut_passes),
    GurobiField("Cutoff", "cutoff", &GurobiClientParameters::cutoff),
    GurobiField("Cuts", "cuts", &GurobiClientParameters::cuts),
    GurobiField("DegenMoves", "degen_moves", &GurobiClientParameters::degen_moves),
    GurobiField("Disconnected", "disconnected", &GurobiClientParameters::disconnected),
    GurobiField("DisplayInterval", "display_interval", &GurobiClientParameters::display_interval),
    GurobiField("DistributedMIPJobs", "distributed_mip_jobs", &GurobiClientParameters::distributed_mip_jobs),
    GurobiField("DualImpliedCuts", "dual_implied_cuts", &GurobiClientParameters::dual_implied_cuts),
    GurobiField("DualReductions", "dual_reductions", &GurobiClientParameters::dual_reductions),
    GurobiField("FeasRelaxBigM", "feas_relax_big_m", &GurobiClientParameters::feas_relax_big_m),
    GurobiField("FeasibilityTol", "feasibility_tol", &GurobiClientParameters::feasibility_tol),
    GurobiField("FlowCoverCuts", "flow_cover_cuts", &GurobiClientParameters::flow_cover_cuts),
    GurobiField("FlowPathCuts", "flow_path_cuts", &GurobiClientParameters::flow_path_cuts),
    GurobiField("FuncMaxVal", "func_max_val", &GurobiClientParameters::func_max_val),
    GurobiField("FuncNonlinear", "func_nonlinear", &GurobiClientParameters::func_nonlinear),
    GurobiField("FuncPieceError", "func_piece_error", &GurobiClientParameters::func_piece_error),
    GurobiField("FuncPieceLength", "func_piece_length", &GurobiClientParameters::func_piece_length),
    GurobiField("FuncPieceRatio", "func_piece_ratio", &GurobiClientParameters::func_piece_ratio),
    GurobiField("FuncPieces", "func_pieces", &GurobiClientParameters::func_pieces),
    GurobiField("GomoryPasses", "gomory_passes", &GurobiClientParameters::gomory_passes),
    GurobiField("GUBCoverCuts", "gub_cover_cuts", &GurobiClientParameters::gub_cover_cuts),
    GurobiField("Heuristics", "heuristics", &GurobiClientParameters::heuristics),
    GurobiField("IgnoreNames", "ignore_names", &GurobiClientParameters::ignore_names),
    GurobiField("IISMethod", "iis_method", &GurobiClientParameters::iis_method),
    GurobiField("ImpliedCuts", "implied_cuts", &GurobiClientParameters::implied_cuts),
    GurobiField("ImproveStartGap", "improve_start_gap", &GurobiClientParameters::improve_start_gap),
    GurobiField("ImproveStartNodes", "improve_start_nodes", &GurobiClientParameters::improve_start_nodes),
    GurobiField("ImproveStartTime", "improve_start_time", &GurobiClientParameters::improve_start_time),
    GurobiField("InfProofCuts", "inf_proof_cuts", &GurobiClientParameters::inf_proof_cuts),
    GurobiField("InfUnbdInfo", "inf_unbd_info", &GurobiClientParameters::inf_unbd_info),
    GurobiField("IntFeasTol", "int_feas_tol", &GurobiClientParameters::int_feas_tol),
    GurobiField("IntegralityFocus", "integrality_focus", &GurobiClientParameters::integrality_focus),
    GurobiField("IterationLimit", "iteration_limit", &GurobiClientParameters::iteration_limit),
    GurobiField("JSONSolDetail", "json_sol_detail", &GurobiClientParameters::json_sol_detail),
    GurobiField("LazyConstraints", "lazy_constraints", &GurobiClientParameters::lazy_constraints),
    GurobiField("LiftProjectCuts", "lift_project_cuts", &GurobiClientParameters::lift_project_cuts),
    GurobiField("LogFile", "log_file", &GurobiClientParameters::log_file),
    GurobiField("LPWarmStart", "lp_warm_start", &GurobiClientParameters::lp_warm_start),
    GurobiField("MarkowitzTol", "markowitz_tol", &GurobiClientParameters::markowitz_tol),
    GurobiField("MemLimit", "mem_limit", &GurobiClientParameters::mem_limit),
    GurobiField("Method", "method", &GurobiClientParameters::method),
    GurobiField("MinRelNodes", "min_rel_nodes", &GurobiClientParameters::min_rel_nodes),
    GurobiField("MIPFocus", "mip_focus", &GurobiClientParameters::mip_focus),
    GurobiField("MIPGap", "mip_gap", &GurobiClientParameters::mip_gap),
    GurobiField("MIPGapAbs", "mip_gap_abs", &GurobiClientParameters::mip_gap_abs),
    GurobiField("MIPSepCuts", "mip_sep_cuts", &GurobiClientParameters::mip_sep_cuts),
    GurobiField("MIQCPMethod", "miqcp_method", &GurobiClientParameters::miqcp_method),
    GurobiField("MIRCuts", "mir_cuts", &GurobiClientParameters::mir_cuts),
    GurobiField("MixingCuts", "mixing_cuts", &GurobiClientParameters::mixing_cuts),
    GurobiField("ModKCuts", "mod_k_cuts", &GurobiClientParameters::mod_k_cuts),
    GurobiField("MultiObjMethod", "multi_obj_method", &GurobiClientParameters::multi_obj_method),
    GurobiField("MultiObjPre", "multi_obj_pre", &GurobiClientParameters::multi_obj_pre),
    GurobiField("NetworkAlg", "network_alg", &GurobiClientParameters::network_alg),
    GurobiField("NetworkCuts", "network_cuts", &GurobiClientParameters::network_cuts),
    GurobiField("NLPHeur", "nlp_heur", &GurobiClientParameters::nlp_heur),
    GurobiField("NoRelHeurTime", "no_rel_heur_time", &GurobiClientParameters::no_rel_heur_time),
    GurobiField("NoRelHeurWork", "no_rel_heur_work", &GurobiClientParameters::no_rel_heur_work),
    GurobiField("NoRelHeuristic", "no_rel_heuristic", &GurobiClientParameters::no_rel_heuristic),
    GurobiField("NodeLimit", "node_limit", &GurobiClientParameters::node_limit),
    GurobiField("NodeMethod", "node_method", &GurobiClientParameters::node_method),
    GurobiField("NodefileDir", "nodefile_dir", &GurobiClientParameters::nodefile_dir),
    GurobiField("NodefileStart", "nodefile_start", &GurobiClientParameters::nodefile_start),
    GurobiField("NonConvex", "non_convex", &GurobiClientParameters::non_convex),
    GurobiField("NormAdjust", "norm_adjust", &GurobiClientParameters::norm_adjust),
    GurobiField("NumericFocus", "numeric_focus", &GurobiClientParameters::numeric_focus),
    GurobiField("OBBT", "obbt", &GurobiClientParameters::obbt),
    GurobiField("ObjNumber", "obj_number", &GurobiClientParameters::obj_number),
    GurobiField("ObjScale", "obj_scale", &GurobiClientParameters::obj_scale),
    GurobiField("OptimalityTol", "optimality_tol", &GurobiClientParameters::optimality_tol),
    GurobiField("OutputFlag", "output_flag", &GurobiClientParameters::output_flag),
    GurobiField("PartitionPlace", "partition_place", &GurobiClientParameters::partition_place),
    GurobiField("PerturbValue", "perturb_value", &GurobiClientParameters::perturb_value),
    GurobiField("PoolGap", "pool_gap", &GurobiClientParameters::pool_gap),
    GurobiField("PoolGapAbs", "pool_gap_abs", &GurobiClientParameters::pool_gap_abs),
    GurobiField("PoolSearchMode", "pool_search_mode", &GurobiClientParameters::pool_search_mode),
    GurobiField("PoolSolutions", "pool_solutions", &GurobiClientParameters::pool_solutions),
    GurobiField("PreCrush", "pre_crush", &GurobiClientParameters::pre_crush),
    GurobiField("PreDepRow", "pre_dep_row", &GurobiClientParameters::pre_dep_row),
    GurobiField("PreDual", "pre_dual", &GurobiClientParameters::pre_dual),
    GurobiField("PreMIQCPForm", "pre_miqcp_form", &GurobiClientParameters::pre_miqcp_form),
    GurobiField("PrePasses", "pre_passes", &GurobiClientParameters::pre_passes),
    GurobiField("PreQLinearize", "pre_q_linearize", &GurobiClientParameters::pre_q_linearize),
    GurobiField("PreSparsify", "pre_sparsify", &GurobiClientParameters::pre_sparsify),
    GurobiField("Presolve", "presolve", &GurobiClientParameters::presolve),
    GurobiField("ProjImpliedCuts", "proj_implied_cuts", &GurobiClientParameters::proj_implied_cuts),
    GurobiField("PSDCuts", "psd_cuts", &GurobiClientParameters::psd_cuts),
    GurobiField("PSDTol", "psd_tol", &GurobiClientParameters::psd_tol),
    GurobiField("PumpPasses", "pump_passes", &GurobiClientParameters::pump_passes),
    GurobiField("QCPDual", "qcp_dual", &GurobiClientParameters::qcp_dual),
    GurobiField("Quad", "quad", &GurobiClientParameters::quad),
    GurobiField("Record", "record", &GurobiClientParameters::record),
    GurobiField("RelaxLiftCuts", "relax_lift_cuts", &GurobiClientParameters::relax_lift_cuts),
    GurobiField("ResultFile", "result_file", &GurobiClientParameters::result_file),
    GurobiField("RINS", "rins", &GurobiClientParameters::rins),
    GurobiField("RLTCuts", "rlt_cuts", &GurobiClientParameters::rlt_cuts),
    GurobiField("ScaleFlag", "scale_flag", &GurobiClientParameters::scale_flag),
    GurobiField("ScenarioNumber", "scenario_number", &GurobiClientParameters::scenario_number),
    GurobiField("Seed", "seed", &GurobiClientParameters::seed),
    GurobiField("SiftMethod", "sift_method", &GurobiClientParameters::sift_method),
    GurobiField("Sifting", "sifting", &GurobiClientParameters::sifting),
    GurobiField("SimplexPricing", "simplex_pricing", &GurobiClientParameters::simplex_pricing),
    GurobiField("SoftMemLimit", "soft_mem_limit", &GurobiClientParameters::soft_mem_limit),
    GurobiField("SolFiles", "sol_files", &GurobiClientParameters::sol_files),
    GurobiField("SolutionLimit", "solution_limit", &GurobiClientParameters::solution_limit),
    GurobiField("SolutionNumber", "solution_number", &GurobiClientParameters::solution_number),
    GurobiField("SolutionTarget", "solution_target", &GurobiClientParameters::solution_target),
    GurobiField("StartNodeLimit", "start_node_limit", &GurobiClientParameters::start_node_limit),
    GurobiField("StartNumber", "start_number", &GurobiClientParameters::start_number),
    GurobiField("StrongCGCuts", "strong_cg_cuts", &GurobiClientParameters::strong_cg_cuts),
    GurobiField("SubMIPCuts", "sub_mip_cuts", &GurobiClientParameters::sub_mip_cuts),
    GurobiField("SubMIPNodes", "sub_mip_nodes", &GurobiClientParameters::sub_mip_nodes),
    GurobiField("Symmetry", "symmetry", &GurobiClientParameters::symmetry),
    GurobiField("ThreadLimit", "thread_limit", &GurobiClientParameters::thread_limit),
    GurobiField("Threads", "threads", &GurobiClientParameters::threads),
    GurobiField("TimeLimit", "time_limit", &GurobiClientParameters::time_limit),
    GurobiField("TuneCleanup", "tune_cleanup", &GurobiClientParameters::tune_cleanup),
    GurobiField("TuneCriterion", "tune_criterion", &GurobiClientParameters::tune_criterion),
    GurobiField("TuneDynamicJobs", "tune_dynamic_jobs", &GurobiClientParameters::tune_dynamic_jobs),
    GurobiField("TuneJobs", "tune_jobs", &GurobiClientParameters::tune_jobs),
    GurobiField("TuneMetric", "tune_metric", &GurobiClientParameters::tune_metric),
    GurobiField("TuneOutput", "tune_output", &GurobiClientParameters::tune_output),
    GurobiField("TuneResults", "tune_results", &GurobiClientParameters::tune_results),
    GurobiField("TuneTargetMIPGap", "tune_target_mip_gap", &GurobiClientParameters::tune_target_mip_gap),
    GurobiField("TuneTargetTime", "tune_target_time", &GurobiClientParameters::tune_target_time),
    GurobiField("TuneTimeLimit", "tune_time_limit", &GurobiClientParameters::tune_time_limit),
    GurobiField("TuneTrials", "tune_trials", &GurobiClientParameters::tune_trials),
    GurobiField("UpdateMode", "update_mode", &GurobiClientParameters::update_mode),
    GurobiField("VarBranch", "var_branch", &GurobiClientParameters::var_branch),
    GurobiField("WorkLimit", "work_limit", &GurobiClientParameters::work_limit),
    GurobiField("ZeroHalfCuts", "zero_half_cuts", &GurobiClientParameters::zero_half_cuts),
    GurobiField("ZeroObjNodes", "zero_obj_nodes", &GurobiClientParameters::zero_obj_nodes),
});
// clang-format on

// The JSON object of the parameters that have a value (the text forms' source).
libvek::json::writer::value ToJson(const GurobiClientParameters& parameters);

// Every parameter's names, in record order.
inline constexpr auto GurobiParameterNames = [] {
    // The length comes from the table, so adding a row enlarges this array without further edits.
    std::array<GurobiParameterName, kGurobiParameterFields.size()> names{};
    // Counts the visited rows; the lambda below captures it by reference, so it carries over from
    // one row to the next.
    std::size_t i = 0;
    // The lambda is generic because each row may be a field of a different kind, and only the two
    // names, common to all kinds, are read. The braces follow the member order of
    // GurobiParameterName, Gurobi name first: entry 0 becomes {"LogToConsole", "log_to_console"}
    // and entry 1 {"AggFill", "agg_fill"}.
    ForEachField(kGurobiParameterFields, [&](const auto& field) { names[i++] = {field.gurobi, field.name}; });
    // The lambda is called on the spot and its result initialises a constexpr variable, so the
    // list is built by the compiler and costs nothing at start-up.
    return names;
}();

}  // namespace libvek

// "{}" the compact JSON text of the parameters that have a value, "{:p}" the pretty one.
template <>
struct fmt::formatter<libvek::GurobiClientParameters> : libvek::JsonTextFormatter<libvek::GurobiClientParameters> {};
