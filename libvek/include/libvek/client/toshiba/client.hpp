// ToshibaSQBM2Client: the client of the Toshiba SQBM+ service, which runs the Simulated
// Bifurcation Machine on three problem forms. The solver kind decides the request:
//   Qubo   one binary quadratic polynomial (the objective plus every weighted penalty), HDF5;
//   Qplib  a binary quadratic objective with linear constraint rows, HDF5 - or, when a real
//          variable occurs and the service is newer than 2.0.0, the QPLIB text;
//   Pubo   the QPLIB text in PUBO mode, terms up to degree 4.
// A solve asks GET "/healthcheck" and then posts the body to "/solver/{kind}" with the set
// parameters as its query, on a polling worker; the answer's values come back with the
// objective's constant term (which no body carries) added.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/client_base.hpp"
#include "libvek/client/http_client.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/service_settings.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/client/toshiba/parameters.hpp"
#include "libvek/client/toshiba/result.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

enum class ToshibaSQBM2ClientSolver : std::int32_t { Qubo = 0, Qplib = 1, Pubo = 2 };

template <>
struct EnumNames<ToshibaSQBM2ClientSolver> {
    static constexpr std::string_view type_name = "ToshibaSQBM2ClientSolver";
    static constexpr std::array<std::pair<std::string_view, ToshibaSQBM2ClientSolver>, 3> members{
        {{"Qubo", ToshibaSQBM2ClientSolver::Qubo},
         {"Qplib", ToshibaSQBM2ClientSolver::Qplib},
         {"Pubo", ToshibaSQBM2ClientSolver::Pubo}}};
};

// One request: its body, its path with the query, and the constant term the body leaves out.
struct ToshibaSQBM2Request {
    std::string body;
    std::string path;
    double constant = 0.0;
};

// The URL starts empty (the client has no default endpoint); assigning an empty URL is refused.
// Assigning a URL or token that differs from the stored one forgets the cached version. Copies
// bind their Properties to their own values. Every entry is const; the cached version is filled
// by the first version query, which the solve driver makes on the interpreter's thread before any
// solve of the client runs, so later solves (on pool threads too) only read it.
class ToshibaSQBM2Client : public OrvaneClientBase, public ServiceClientSettings {
public:
    ToshibaSQBM2ClientParameters parameters;
    // Besides the shared settings (url, token, proxy, compression, objective_format,
    // write_request_data, write_response_data).
    Property<ToshibaSQBM2ClientSolver> solver;
    Property<std::optional<std::string>> cached_version;

    ToshibaSQBM2ClientSolver solver_value = ToshibaSQBM2ClientSolver::Qubo;

    ToshibaSQBM2Client() : ServiceClientSettings(std::string()) { Bind(); }
    ToshibaSQBM2Client(const ToshibaSQBM2Client& other);
    ToshibaSQBM2Client(ToshibaSQBM2Client&& other);
    ToshibaSQBM2Client& operator=(const ToshibaSQBM2Client&) = delete;
    ToshibaSQBM2Client& operator=(ToshibaSQBM2Client&&) = delete;

    // Binary (and, for Qplib on a service above 2.0.0, Real) variables: quadratic objectives for
    // Qubo and Qplib, quartic for Pubo; linear constraints for Qplib only. Qplib asks the version.
    AcceptableDegrees GetAcceptableDegrees() const;

    // The cached version, or GET "/version" (its "version" text, then cached).
    std::string GetVersion() const;

    // The URL, or the maker's relay endpoint for a relay token when the URL is empty; "" when
    // neither applies.
    std::string ResolveUrl() const;
    // An HTTP client of the resolved endpoint; std::invalid_argument "url is empty" without one.
    HttpClient MakeHttpClient() const;

    // The body for the solver kind, its path and constant. With `model_checked` false (a model straight
    // from the user) the writers check their input first.
    ToshibaSQBM2Request MakeRequest(const Poly& objective, const ConstraintList& constraints, bool model_checked) const;
    // MakeRequest and the request copy; nothing is sent.
    void DryRun(const Poly& objective, const ConstraintList& constraints, bool model_checked) const;
    // MakeRequest, then SolveImpl.
    ToshibaSQBM2ClientResult Solve(const Poly& objective, const ConstraintList& constraints, bool model_checked) const;
    // The request copy, the health check and the POST on a polling worker, the response copy, the
    // reading of the answer and the constant added back.
    ToshibaSQBM2ClientResult SolveImpl(std::string body, std::string path, double constant) const;

    // GET "/healthcheck" in a polling call: whether it answered 2xx. Only a missing endpoint and
    // Ctrl-C throw.
    bool HealthCheck() const;

private:
    mutable std::optional<std::string> cached_version_value_;
    void Bind();
};

namespace detail {

inline constexpr const char* kToshibaEmptyResult =
    "ToshibaSQBM2Client returns an empty resultbecause no feasible solution was found, instead of \"400 Bad Request\".";

// The answer handler of the solve request: a 400 that only says no feasible solution was found
// becomes the empty answer "{}" (with a warning); other statuses as HttpClient::OnErrorResponse.
std::optional<std::string> OnToshibaSolveErrorResponse(int status, const std::string& reason, const std::string& body,
                                                       bool detailed_qplib);

}  // namespace detail

// The relay endpoint and the first characters of a relay token, as the build set them.
struct ToshibaRelay {
    std::string_view endpoint;
    std::string_view token_prefix;
    std::size_t token_length;
};
ToshibaRelay ToshibaBuildRelay() noexcept;

// The client's JSON (text forms): "token", "url", "proxy" (when set), "compression",
// "objective_format", "solver", the request and response paths (when set), "version" (when
// cached) and "parameters".
libvek::json::writer::value ToJson(const ToshibaSQBM2Client& client);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::ToshibaSQBM2ClientSolver> : libvek::EnumTextFormatter<libvek::ToshibaSQBM2ClientSolver> {};
template <>
struct fmt::formatter<libvek::ToshibaSQBM2Client> : libvek::JsonTextFormatter<libvek::ToshibaSQBM2Client> {};
