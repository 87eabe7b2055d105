// HitachiClient: the client of the Hitachi annealing cloud, whose CMOS annealing machine
// minimises an Ising quadratic polynomial laid out on the King's graph of a square grid of spins.
//
// The solve chain embeds the model's objective into the machine's King's graph (GetGraph) and
// sends the embedded polynomial, whose variable ids are grid cells, with Solve; the Python
// `solve` sends a polynomial that already lies on the grid. A request is one JSON object (the
// parameters, the machine type and the "model" array of coefficients on grid cells) posted to
// "/solve" under the base URL; the answer is read into a HitachiClientResult.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libvek/client/client_base.hpp"
#include "libvek/client/hitachi/parameters.hpp"
#include "libvek/client/hitachi/result.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// Copies bind their Properties (and the URL check) to their own values and take over only the
// values. Invariant: the URL is never empty. Every entry is const: a solve never changes the
// client, and reads its settings as they are when it starts.
class HitachiClient : public OrvaneClientBase {
public:
    using Type = HitachiClientParameters::Type;

    HitachiClientParameters parameters;
    Property<std::string> url;
    Property<std::string> token;
    Property<std::optional<std::string>> proxy;
    Property<std::optional<std::filesystem::path>> write_request_data;
    Property<std::optional<std::filesystem::path>> write_response_data;

    HitachiClient() { Bind(); }
    HitachiClient(const HitachiClient& other) : parameters(other.parameters), stored_(other.stored_) { Bind(); }
    HitachiClient& operator=(const HitachiClient& other) {
        parameters = other.parameters;
        stored_ = other.stored_;
        return *this;
    }

    // The version of the service's API that the client speaks.
    static constexpr std::string_view kApiVersion = "v2";
    // Only Ising variables, up to degree 2, in the objective; no constraint of any kind.
    static AcceptableDegrees GetAcceptableDegrees() noexcept;

    // The King's graph of the current machine type, built once per grid side and process.
    // std::invalid_argument "type {} is not supported." for another type.
    PhysicalGraphView GetGraph() const;

    // The request body for a polynomial over the grid's cell ids. Unless `model_checked`, refuses a
    // polynomial without a variable (TrivialModelError) and one that is not Ising of degree at
    // most 2 (std::invalid_argument); the solve chain skips the checks for the polynomial it
    // embedded itself. The model array's own errors are std::invalid_argument.
    libvek::json::writer::document MakeRequest(const Poly& poly, bool model_checked) const;

    // Builds the request and sends it; a refusal of the service, an HTTP failure or an answer
    // that cannot be read is a std::runtime_error, Ctrl-C a KeyboardInterrupt.
    HitachiClientResult Solve(const Poly& poly, bool model_checked) const;
    // Builds the request and writes it to `write_request_data` when that is set; sends nothing.
    void DryRun(const Poly& poly, bool model_checked) const;
    // Sends one request body and returns the answer, with `type` and `response_time` set.
    HitachiClientResult SolveImpl(const libvek::json::writer::value& request) const;

private:
    struct Stored {
        std::string token;
        std::string url;
        std::optional<std::string> proxy;
        std::optional<std::filesystem::path> request_file;
        std::optional<std::filesystem::path> response_file;
        Stored();
    } stored_;
    void Bind();
};

namespace detail {

inline constexpr const char* kHitachiNoVariables = "HitachiClient cannot treat models with no variables";
inline constexpr const char* kHitachiDegreeTooHigh =
    "the degree of the objective polynomial is too high to solve. The ising quadratic polynomial or ising matrix is required.";
inline constexpr const char* kHitachiTooManyVariables = "too many variables for Hitachi CMOS annealing machine (type {})";
inline constexpr const char* kHitachiCoefficientOutOfRange =
    "coefficient is out of the acceptable range for type {} (possibly due to chain constraints)";
inline constexpr const char* kHitachiCoefficientNotInteger =
    "Coefficient must be an integer for type {}. The coefficient will be rounded up.";

// The coefficient written for a type whose coefficients are whole numbers: a value within 1e-10
// of an integer is rounded to it (halves away from zero) silently; any other is rounded away from
// zero with the warning kHitachiCoefficientNotInteger. The machine rounds this way on purpose.
double RoundHitachiCoefficient(std::int32_t type, double coefficient);

// Appends "model" to the request object: one [x1, y1, x2, y2, c] entry per term with a variable,
// in the polynomial's term order, a linear term naming its cell twice.
void WriteHitachiModel(libvek::json::writer::value& root, std::int32_t type, const Poly& poly);

}  // namespace detail

// The client's JSON (text forms): "token", "url", "proxy", "write_request_data" and
// "write_response_data" when set, "parameters". The formatter masks the token and passwords.
libvek::json::writer::value ToJson(const HitachiClient& client);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::HitachiClient> : libvek::JsonTextFormatter<libvek::HitachiClient> {};
