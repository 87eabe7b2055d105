// libvek::GurobiClient, the client of the Gurobi optimiser. It sends nothing over the network: it
// opens the Gurobi C library of the machine on first use, translates an objective and its
// constraints into a Gurobi model, and optimises (Solve), only builds and writes (DryRun) or tunes
// (Tune) it, each blocking call on a polling worker that Ctrl-C stops through Gurobi's own
// terminate call.
//
// Two roads lead in: the solve chain passes its intermediate model (`model_checked` true), the
// Python methods pass the user's polynomials as they are (`model_checked` false; the degrees are
// then checked here).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/client_base.hpp"
#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/lib_gurobi.hpp"
#include "libvek/client/gurobi/parameters.hpp"
#include "libvek/client/gurobi/result.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

using GurobiConstraints = std::vector<std::shared_ptr<Constraint>>;

// Invariants: every Property refers to this object; a set
// library_path_ is not empty; a set, non-empty write_request_data_ / write_response_data_ has an
// accepted extension; lib_ is empty or the library found for the current library_path_.
class GurobiClient : public OrvaneClientBase {
public:
    GurobiClientParameters parameters;

private:
    mutable std::shared_ptr<const gurobi::LibGurobi> lib_;
    mutable std::mutex lib_mutex_;
    std::optional<std::string> write_request_data_;
    std::optional<std::string> write_response_data_;
    std::optional<std::string> library_path_;

public:
    // The library file to open ("library_path must not be empty"; every accepted value drops the
    // loaded library), and the files that receive the built model and the solution.
    Property<std::optional<std::string>> library_path;
    Property<std::optional<std::string>> write_request_data;
    Property<std::optional<std::string>> write_response_data;

    // Binary, integer and real variables up to degree 2 everywhere; no Ising variable.
    static constexpr AcceptableDegrees acceptable_degrees{
        {Degree::Quadratic, Degree::Zero, Degree::Quadratic, Degree::Quadratic},
        {Degree::Quadratic, Degree::Zero, Degree::Quadratic, Degree::Quadratic},
        {Degree::Quadratic, Degree::Zero, Degree::Quadratic, Degree::Quadratic},
    };

    GurobiClient();
    // Parameters and attributes of `other`; no library (a copy loads its own).
    GurobiClient(const GurobiClient& other);
    // The same with the values moved; `other` keeps its library.
    GurobiClient(GurobiClient&& other) noexcept;
    GurobiClient& operator=(const GurobiClient&) = delete;
    GurobiClient& operator=(GurobiClient&&) = delete;
    ~GurobiClient() = default;

    // The copy that one parallel case works on: the parameters and attributes as they are now,
    // and this client's library (loaded now when it is not yet).
    std::unique_ptr<const GurobiClient> Snapshot() const;

    // The client's library, searched for and opened by the first call (library_path_, else the
    // default search); stored also when none was found, so later calls neither search nor log.
    // The returned reference keeps the library an operation started with, whatever library_path
    // becomes meanwhile.
    std::shared_ptr<const gurobi::LibGurobi> LoadLibrary() const;

    // "{major}.{minor}.{technical}" of the client's library; "library is not loaded" when none.
    std::string Version() const;

    // A new Gurobi model of the objective and constraints with the client's parameters applied.
    // With `model_checked` false the degrees of the objective and of every penalty folded into
    // it are checked (std::invalid_argument) before any Gurobi call. The objective-only form
    // always checks.
    gurobi::Model BuildModel(const Poly& objective, const GurobiConstraints& constraints, bool model_checked) const;
    gurobi::Model BuildModel(const Poly& objective) const;

    // One optimisation: the model, the request file, the optimisation on a polling worker with
    // the improvement trace, the response file and the read-back. A response file that cannot be
    // written is warned about; the result is still returned. The objective-only form ignores its
    // flag.
    GurobiClientResult Solve(const Poly& objective, const GurobiConstraints& constraints, bool model_checked) const;
    GurobiClientResult Solve(const Poly& objective, bool model_checked) const;

    // The first steps of a solve: the model and the request file, nothing optimised.
    void DryRun(const Poly& objective, const GurobiConstraints& constraints, bool model_checked) const;
    void DryRun(const Poly& objective) const;

    // Gurobi's parameter tuning of the model on a polling worker; the first tuning result, if any,
    // is loaded into the model, which then goes. Writes no file.
    void Tune(const Poly& objective, const GurobiConstraints& constraints, bool model_checked) const;
    void Tune(const Poly& objective, bool model_checked) const;

    // The status, statistics and pool of an optimised model (whose "SolutionNumber" is left at the
    // last pool entry).
    static GurobiClientResult ReadResult(gurobi::Model& model, std::vector<GurobiTimeStamp> time_stamps,
                                         double wall_time_ms);

    // `count` values (NaN for none) from a solution of `result` (x or a row of xn): binary and
    // integer values within 1e-4 of their grid are snapped to it, others used as they are with an
    // error log line. Throws std::runtime_error for a solution longer than `count` or an unknown
    // variable type.
    static std::vector<double> SolutionToValues(const GurobiClientResult& result, std::uint32_t count,
                                                std::span<const double> solution);

private:
    void BindProperties();
    gurobi::Model BuildModel(const std::shared_ptr<const gurobi::LibGurobi>& lib, const Poly& objective,
                             const GurobiConstraints& constraints, bool model_checked) const;
    void WriteRequest(const gurobi::Model& model) const;
    GurobiClientResult Optimize(gurobi::Model& model) const;
    static void TuneModel(gurobi::Model& model);

    friend libvek::json::writer::value ToJson(const GurobiClient& client);
};

// {"write_request_data", "write_response_data", "library_path" (each when set), "parameters"}.
libvek::json::writer::value ToJson(const GurobiClient& client);

namespace detail {

// The extension of a file name by the standard rule (".lp" of "a/model.lp"), looking past one
// compression suffix (".zip", ".gz", ".bz2", ".7z"): ".lp" of "model.lp.gz".
std::string GetFileExtension(const std::string& file_name);

// The callback record of one Solve: the library (for GRBcbget), the start of the trace and the
// trace itself, which only the callback touches while the optimisation runs.
struct GurobiCallbackData {
    std::shared_ptr<const gurobi::LibGurobi> lib;
    std::chrono::system_clock::time_point start;
    std::vector<GurobiTimeStamp> time_stamps;
};

// The optimisation callback: records each strict improvement of the objective that the library
// reports in the simplex, MIP, new-solution, MIP-node and barrier phases. Never throws.
int GurobiCallback(gurobi::GRBmodel* model, void* cbdata, int where, void* usrdata) noexcept;

}  // namespace detail
}  // namespace libvek

// "{}" the compact JSON text of the client, "{:p}" the pretty one.
template <>
struct fmt::formatter<libvek::GurobiClient> : libvek::JsonTextFormatter<libvek::GurobiClient> {};
