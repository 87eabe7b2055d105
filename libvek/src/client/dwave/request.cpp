// The D-Wave clients' shared pieces: the checks of objectives, the plan of constrained models and
// topology names; the parameter records (their accessors, the time-limit check and their JSON
// form); and the relay routing of tokens and endpoints with the salted digest of relay tokens.
#include "libvek/client/dwave/request.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>

#include "libvek/client/client_json.hpp"
#include "libvek/client/dwave/parameters.hpp"
#include "libvek/client/dwave/relay.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/runtime/ascii.hpp"
#include "libvek/solve/solve_support.hpp"

namespace libvek::dwave {

namespace {

// Prepares what a D-Wave solve needs before anything is sent. Objectives are checked and given a
// quadratic form, or a constrained model is planned as comparisons plus an objective that absorbs
// the penalties. Parameter records become JSON through field tables, with JsonOf choosing the form
// of each value. Credentials go through RouteCredentials, which either passes them on or replaces
// the token by a digest from RelaySalt and Sha256Hex. The functions share no mutable state;
// RelaySalt reads the process environment.
constexpr auto kBinary = static_cast<std::size_t>(VariableType::Binary);
constexpr auto kIsing = static_cast<std::size_t>(VariableType::Ising);
constexpr auto kInteger = static_cast<std::size_t>(VariableType::Integer);
constexpr auto kReal = static_cast<std::size_t>(VariableType::Real);

}  // namespace

// With model_checked the caller vouches for the model: nothing is thrown here for its content, and
// only the degree profile is worked out.
DegreeProfile CheckObjective(const Poly& objective, const ObjectiveTexts& texts, bool model_checked) {
    const DegreeProfile degrees = libvek::detail::DegreeByVariableType(objective);
    if (model_checked) return degrees;
    // Has to come before the degree tests, since a constant has degree 0 in each type and would
    // pass them.
    if (IsNumber(objective)) throw TrivialModelError(texts.no_variables);
    // For example, x*y over binaries passes with degree 2, while x*y*z fails with 3. Integer and
    // real variables are refused at any degree above 0.
    if (degrees[kBinary] > 2 || degrees[kIsing] > 2 || degrees[kInteger] > 0 || degrees[kReal] > 0)
        throw std::invalid_argument(texts.degree);
    // Each type alone may be fine, yet the result must be one form, QUBO or Ising, so the two
    // cannot appear together.
    if (degrees[kBinary] > 0 && degrees[kIsing] > 0) throw std::invalid_argument(kMixedVariableTypes);
    return degrees;
}

// Relies on CheckObjective having refused mixed models. If a mixed profile gets here, its binary
// part makes it Qubo.
QuadraticForm FormOf(const DegreeProfile& degrees) noexcept {
    return degrees[kBinary] >= 1 ? QuadraticForm::Qubo : QuadraticForm::Ising;
}

// Looks at the objective alone, so a constant is refused here, whereas PlanCqm judges triviality
// with the constraints taken into account.
void CheckCqmObjective(const Poly& objective) {
    if (IsNumber(objective)) throw TrivialModelError(kCqmObjectiveNoVariables);
    if (!libvek::detail::WithinDegrees(objective, kCqmDegreeLimits)) throw std::invalid_argument(kCqmDegree);
}

// Walks the constraints in order and sends each to one of two places: the list of comparisons or,
// as a penalty, the objective. Each comparison points at the left side held by its constraint, so
// the constraints must stay alive and unchanged while the plan is in use.
CqmPlan PlanCqm(const Poly& objective, const ConstraintList& constraints, bool model_checked) {
    if (!model_checked) {
        if (libvek::IsTrivialModel(objective, constraints)) throw TrivialModelError(kCqmNoVariables);
        if (!libvek::detail::WithinDegrees(objective, kCqmDegreeLimits)) throw std::invalid_argument(kCqmDegree);
        libvek::detail::CheckOneAllocator(objective, constraints);
    }
    CqmPlan plan;
    for (const auto& constraint : constraints) {
        const Conditional& condition = constraint->Condition();
        // Tested for checked models too, because it chooses a route and is not a validation.
        if (!libvek::detail::WithinDegrees(condition.Left(), kCqmDegreeLimits)) {
            plan.objective += *constraint->WeightedPenalty();
            // Skips the switch, so the same constraint is not also added as a comparison.
            continue;
        }
        switch (condition.kind) {
            case Conditional::Kind::EQ: plan.constraints.push_back({&condition.Left(), "==", condition.bound}); break;
            case Conditional::Kind::LE: plan.constraints.push_back({&condition.Left(), "<=", condition.bound}); break;
            case Conditional::Kind::GE: plan.constraints.push_back({&condition.Left(), ">=", condition.bound}); break;
            case Conditional::Kind::BW:
                // The list has only one-sided entries, so a range takes two that share one left
                // side: 2 <= x <= 5 is stored as x >= 2 and x <= 5.
                plan.constraints.push_back({&condition.Left(), ">=", condition.lower});
                plan.constraints.push_back({&condition.Left(), "<=", condition.bound});
                break;
            default: throw std::invalid_argument(kUnsupportedConstraintOperator);
        }
    }
    // Added whether or not penalties were collected; without any, the plan's objective is just the
    // given one.
    plan.objective += objective;
    return plan;
}

// Ising variables go by the name SPIN here. A value outside the four enumerators yields an empty
// text, as the function may not throw.
const char* CqmVariableTypeName(VariableType type) noexcept {
    switch (type) {
        case VariableType::Binary: return "BINARY";
        case VariableType::Ising: return "SPIN";
        case VariableType::Integer: return "INTEGER";
        case VariableType::Real: return "REAL";
    }
    return "";
}

// An integer variable with only an upper bound of 10 gives the pair -9007199254740991 and 10. The
// defaults apply just when the record has no lower bound; a missing upper bound stays missing for
// the caller to handle.
std::pair<double, std::optional<double>> CqmVariableBounds(const VariableRecord& record) noexcept {
    double lower = 0.0;
    if (record.lower_bound) {
        lower = *record.lower_bound;
    } else if (record.type == VariableType::Integer) {
        lower = -9007199254740991.0;
    } else if (record.type == VariableType::Real) {
        lower = -1e30;
    }
    return {lower, record.upper_bound};
}

// Case is ignored for ASCII letters only, and the whole name must match. Callers have to handle
// Unknown themselves, since an unfamiliar name is no error here.
GraphType ParseTopologyType(std::string_view name) {
    using libvek::detail::EqualsIgnoringAsciiCase;
    if (EqualsIgnoringAsciiCase(name, "complete")) return GraphType::Complete;
    if (EqualsIgnoringAsciiCase(name, "kings")) return GraphType::Kings;
    if (EqualsIgnoringAsciiCase(name, "chimera")) return GraphType::Chimera;
    if (EqualsIgnoringAsciiCase(name, "pegasus")) return GraphType::Pegasus;
    if (EqualsIgnoringAsciiCase(name, "zephyr")) return GraphType::Zephyr;
    return GraphType::Unknown;
}

}  // namespace libvek::dwave

namespace libvek {

namespace {

using libvek::json::writer::value;

value JsonOf(const std::vector<double>& numbers) {
    libvek::json::writer::array elements;
    elements.reserve(numbers.size());
    for (double x : numbers) elements.emplace_back(x);
    return value(std::move(elements));
}

// Each point becomes an inner array of time and level, in that order: (5, 0.25) is written as [5,
// 0.25].
value JsonOf(const DWaveSchedule& points) {
    libvek::json::writer::array elements;
    elements.reserve(points.size());
    for (const auto& [time, level] : points) elements.emplace_back(libvek::json::writer::array{value(time), value(level)});
    return value(std::move(elements));
}

value JsonOf(DWaveSamplerClientAnswerMode mode) { return value(EnumMemberName(mode)); }

value JsonOf(const DWaveInitialState& state) {
    value object = value::make_object();
    // The qubit number becomes the key as text, since JSON has no numeric keys: qubit 7 with spin
    // -1 gives "7": -1.
    for (const auto& [qubit, spin] : state) object.add(fmt::format("{}", qubit), spin);
    return object;
}

// The fallback for values that the writer takes directly. A new parameter type that needs another
// form should get a plain overload, which is preferred to this template.
template <class T>
value JsonOf(const T& plain) {
    return value(plain);
}

}  // namespace

namespace detail {

// An unset limit is valid and returns at once. NaN raises invalid_argument and any other value
// outside the range raises overflow_error, so callers can tell the two apart.
void CheckTimeLimit(std::string_view /*name*/, const std::optional<double>& limit) {
    if (!limit) return;
    const double seconds = *limit;
    if (std::isnan(seconds)) throw std::invalid_argument(kTimeLimitIsNaN);
    // Written as a negated range so that only a value proven to lie inside passes; the upper end
    // itself is outside.
    if (!(seconds >= kTimedeltaMinSeconds && seconds < kTimedeltaEndSeconds))
        throw std::overflow_error(fmt::format(fmt::runtime(kTimeLimitOutOfRange), seconds));
}

}  // namespace detail

value ToJson(const DWaveSamplerClientParameters& parameters) {
    value object = value::make_object();
    // The lambda is needed because an overloaded name cannot be passed as an argument; inside it,
    // JsonOf is resolved anew for each field's type.
    AddFieldsToJson(object, parameters, kDWaveSamplerParameterFields, [](const auto& held) { return JsonOf(held); });
    return object;
}

value ToJson(const dwave::LeapHybridParameters& parameters) {
    value object = value::make_object();
    AddFieldsToJson(object, parameters, dwave::kLeapHybridParameterFields, [](const auto& held) { return JsonOf(held); });
    return object;
}

}  // namespace libvek

namespace libvek::dwave {

namespace {

// The default of kRelaySaltVariable. Used as text (its characters are hashed, not its bytes).
constexpr std::string_view kBuiltinRelaySalt = "fb38191057c62af8baa92fa8351d4759fba62d2e667cf90f6ec1fedbc995f69a";

// The length is compared with the whole token, prefix included.
bool IsRelayToken(const std::string& token) noexcept {
    return token.size() == kRelayTokenLength && std::string_view(token).starts_with(kRelayTokenPrefix);
}

}  // namespace

std::string RelaySalt() {
    const char* configured = std::getenv(kRelaySaltVariable);
    // An empty value falls through to the built-in salt. The text is copied into a string, so a
    // later change of the environment does not affect it.
    if (configured != nullptr && *configured != '\0') return configured;
    return std::string(kBuiltinRelaySalt);
}

SamplerCredentials PassCredentials(const std::string& token, const std::string& url) { return {token, url}; }

// The token and the url are decided separately: a relay token with a custom url keeps that url but
// is still sent as its digest.
SamplerCredentials RouteCredentials(const std::string& token, const std::string& url) {
    if (!IsRelayToken(token)) return PassCredentials(token, url);
    std::string endpoint = url == kDWaveDefaultEndpoint ? std::string(kRelayEndpoint) : url;
    return {Sha256Hex(token, RelaySalt()), std::move(endpoint)};
}

std::string Sha256Hex(std::string_view text, std::string_view salt) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("openssl context create failed");
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("openssl digest init failed");
    std::string input;
    input.reserve(salt.size() + text.size());
    // Salt before text is part of the digest's definition; whoever compares digests must join them
    // in the same order.
    input.append(salt).append(text);
    if (EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1)
        throw std::runtime_error("openssl digest update failed");
    // The buffer fits the largest digest OpenSSL produces; only the first length bytes are filled
    // and turned into text.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw std::runtime_error("openssl digest final failed");

    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // Shifting by 4 takes the upper half of the byte and the mask takes the lower: 0xa5 gives
        // 'a', then '5'.
        hex.push_back(kHexDigits[digest[i] >> 4]);
        hex.push_back(kHexDigits[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace libvek::dwave
