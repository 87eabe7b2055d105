// The SQBM+ client: its settings, the accepted degrees, the version query, the choice of the
// request body and the exchange of one request with the service.
#include "libvek/client/toshiba/client.hpp"

#include <algorithm>
#include <stdexcept>

#include "libvek/client/client_json.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/client/service_version.hpp"
#include "libvek/client/toshiba/request.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"
#include "libvek/runtime/wall_clock.hpp"

#if !defined(ORVANE_RELAY_ORIGIN) || !defined(ORVANE_TOSHIBA_RELAY_TOKEN_PREFIX)
#error "the build sets the relay origin and the prefix of SQBM+ relay tokens"
#endif

namespace libvek {

namespace {

using Solver = ToshibaSQBM2ClientSolver;

constexpr std::string_view kRelayEndpoint = ORVANE_RELAY_ORIGIN "/api/sqbmplus";
constexpr std::string_view kRelayTokenPrefix = ORVANE_TOSHIBA_RELAY_TOKEN_PREFIX;
// The length counts the prefix too, so 32 characters follow the 7 fixed ones.
constexpr std::size_t kRelayTokenLength = 39;
static_assert(kRelayTokenPrefix.size() == 7, "a relay token begins with 7 fixed characters");

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kVersionFailed = "GET /version failed: {}: {}";
constexpr const char* kHealthCheckFailed = "GET /healthcheck failed: {}: {}";
constexpr const char* kNoVersionInAnswer = "the service answered without a version text: {}";
constexpr const char* kInvalidSolver = "Invalid solver type set";
constexpr const char* kQuboRecommended = "it is recommended to use the qubo solver instead of qplib for input without constraints";
constexpr const char* kPuboNotDense = "the pubo solver has no dense format";
constexpr const char* kQplibRealNotDense = "the qplib solver has no dense format for a problem that holds a real variable";
constexpr const char* kErrorMessageNotJson = "failed to parse error message: {}";
constexpr const char* kExecutionDetails = "Details of the execution result are as follows:\n{}";
constexpr const char* kNoResult = "no result";

std::string_view SolverWord(Solver solver) {
    switch (solver) {
        case Solver::Qubo: return "qubo";
        case Solver::Qplib: return "qplib";
        case Solver::Pubo: return "pubo";
    }
    // Reached only for a value outside the enumeration. MakeRequest() rejects such a value before
    // it uses the word in a path.
    return {};
}

// Above 2.0.0: a later major version, or 2 with a minor or patch number.
bool AboveVersion2(const std::string& text) {
    const ServiceVersion v = ParseVersion(text);
    // The comparison is strict: "2.0.0" gives false, "2.0.1" and "3.0.0" give true.
    return v > ServiceVersion{2, 0, 0};
}

bool HasRealVariable(const Poly& objective, const ConstraintList& constraints) {
    constexpr auto kReal = static_cast<std::size_t>(VariableType::Real);
    // A polynomial whose allocator issued no real variable holds none; the allocator's records
    // are quicker to read than the terms of a large polynomial. The model's polynomials share
    // one allocator, so its answer is kept.
    const VariableAllocator* checked = nullptr;
    // The remembered allocator is always one without real variables, so meeting it again answers
    // false at once. A polynomial without an allocator goes straight to the check of its terms.
    const auto holds_real = [&](const Poly& p) {
        const VariableAllocator* allocator = p.allocator.get();
        if (allocator != nullptr && allocator == checked) return false;
        if (allocator != nullptr && std::none_of(allocator->records.begin(), allocator->records.end(),
                                                 [](const VariableRecord& r) { return r.type == VariableType::Real; })) {
            checked = allocator;
            return false;
        }
        // The allocator having issued a real variable does not mean that this polynomial uses it,
        // so here the terms decide.
        return detail::DegreeByVariableType(p)[kReal] > 0;
    };
    if (holds_real(objective)) return true;
    for (const auto& constraint : constraints) {
        if (holds_real(constraint->Condition().Left())) return true;
    }
    return false;
}

// A GET whose every status outside 2xx (429 too) fails at once with
// `failure` formatted with the status and the reason, logged as an error first when `log_failure`.
std::string GetOrFail(HttpClient& http, const std::string& path, const std::string& token, const char* failure,
                      bool log_failure = false) {
    http.SetBearerToken(token);
    return http.Send(HttpClient::Request{"GET", path, {}, {}, {}, false, false},
                     [failure, log_failure](int status, const std::string& reason, std::string&&) -> std::optional<std::string> {
                         // The handler throws for every status it receives, so its optional return
                         // type serves only the signature that Send() expects. The format text
                         // arrives as a parameter, hence fmt::runtime.
                         const std::string text = fmt::format(fmt::runtime(failure), status, reason);
                         if (log_failure) Log(LogLevel::Error, text);
                         throw std::runtime_error(text);
                     },
                     HttpClient::OnErrorNoResponse);
}

// A parsed JSON value as a mutable one, for its pretty text.
libvek::json::writer::value Mutable(const libvek::json::reader::value& v) {
    using libvek::json::reader::kind;
    using libvek::json::writer::value;
    switch (v.type()) {
        case kind::null: return value(nullptr);
        case kind::boolean: return value(v.get_bool());
        // Integers beyond the signed 64-bit range, such as 9223372036854775808, take the unsigned
        // branch and keep their exact value instead of going through a double.
        case kind::integer: return v.is_int64() ? value(v.get_int64()) : value(v.get_uint64());
        case kind::real: return value(v.get_double());
        case kind::string: return value(v.get_string());
        case kind::array: {
            value out = value::make_array();
            // Nested values are rebuilt recursively, in their original order.
            for (std::size_t i = 0; i < v.size(); ++i) out.push_back(Mutable(v.element(i)));
            return out;
        }
        case kind::object: {
            value out = value::make_object();
            for (std::size_t i = 0; i < v.size(); ++i) out.add(std::string(v.key(i)), Mutable(v.member(i)));
            return out;
        }
    }
    return value(nullptr);
}

}  // namespace

ToshibaRelay ToshibaBuildRelay() noexcept { return {kRelayEndpoint, kRelayTokenPrefix, kRelayTokenLength}; }

namespace detail {

// Either returns a text that takes the place of the service's answer or throws. Status 400 can
// mean that the solver found nothing: the returned "{}" then passes through SolveImpl() as an
// ordinary JSON answer.
std::optional<std::string> OnToshibaSolveErrorResponse(int status, const std::string& reason, const std::string& body,
                                                       bool detailed_qplib) {
    if (status != 400) return HttpClient::OnErrorResponse(status, reason, std::string(body));
    if (detailed_qplib) {
        libvek::json::reader::value answer;
        try {
            answer = libvek::json::reader::read(body);
        } catch (const libvek::json::read_error&) {
            throw std::runtime_error(fmt::format(kErrorMessageNotJson, detail::ValidUtf8(body)));
        }
        // Valid JSON that is not an object, such as a bare string, holds no execution details and
        // is treated as a real error.
        if (!answer.is_object()) throw std::runtime_error(fmt::format("{}: {}, {}", status, reason, body));
        std::string details;
        try {
            // The details are formatted before anything is logged, so a failure here throws
            // without first announcing an empty result.
            details = libvek::json::writer::write(Mutable(answer), libvek::json::writer::write_flag::pretty).str();
        } catch (const libvek::json::write_error&) {
            throw std::runtime_error(fmt::format(kErrorMessageNotJson, body));
        }
        Log(LogLevel::Warning, kToshibaEmptyResult);
        Log(LogLevel::Info, fmt::format(kExecutionDetails, details));
        return std::string("{}");
    }
    // The match is exact: the same words with a trailing newline or in quotes count as an error
    // and throw below.
    if (body == kNoResult) {
        Log(LogLevel::Warning, kToshibaEmptyResult);
        return std::string("{}");
    }
    throw std::runtime_error(fmt::format("{}: {}, {}", status, reason, detail::ValidUtf8(body)));
}

}  // namespace detail

ToshibaSQBM2Client::ToshibaSQBM2Client(const ToshibaSQBM2Client& other)
    : ServiceClientSettings(other), parameters(other.parameters), solver_value(other.solver_value),
      cached_version_value_(other.cached_version_value_) {
    // The properties built by Bind() capture `this`. They are therefore made anew for the copy and
    // not taken from `other`, whose setters would change the other client.
    Bind();
}

ToshibaSQBM2Client::ToshibaSQBM2Client(ToshibaSQBM2Client&& other)
    : ServiceClientSettings(std::move(other)), parameters(std::move(other.parameters)), solver_value(other.solver_value),
      cached_version_value_(std::move(other.cached_version_value_)) {
    // As in the copy constructor, the setters must refer to the new object and its own fields.
    Bind();
}

// Connects the public properties to the stored fields, so each constructor has to call it once the
// fields hold their values.
void ToshibaSQBM2Client::Bind() {
    // The stored URL or token changing means another service or account: its version is not known.
    url = Property<std::string>::Validated(url_value, [this](std::string text) {
        // The check comes before any change, so a rejected empty URL leaves both the old URL and
        // the cached version in place.
        if (text.empty()) throw std::invalid_argument(kUrlIsEmpty);
        // The comparison must come before the move below. Assigning the same URL again keeps the
        // version and saves a query.
        if (text != url_value) cached_version_value_.reset();
        url_value = std::move(text);
    });
    token = Property<std::string>::Validated(token_value, [this](std::string text) {
        // Unlike the URL, an empty token is accepted.
        if (text != token_value) cached_version_value_.reset();
        token_value = std::move(text);
    });
    solver = Property<Solver>::Stored(solver_value);
    cached_version = Property<std::optional<std::string>>::Stored(cached_version_value_);
}

// Entries not assigned here keep the defaults of AcceptableDegrees. For qplib the call may contact
// the service through GetVersion(), so it can block or throw.
AcceptableDegrees ToshibaSQBM2Client::GetAcceptableDegrees() const {
    constexpr auto kBinary = static_cast<std::size_t>(VariableType::Binary);
    constexpr auto kReal = static_cast<std::size_t>(VariableType::Real);
    AcceptableDegrees degrees;
    switch (solver.Get()) {
        case Solver::Pubo:
            degrees.objective[kBinary] = Degree::Quartic;
            degrees.objective[kReal] = Degree::Quartic;
            break;
        case Solver::Qplib: {
            // Real variables depend on the service: at version 2.0.0 only the binary entries are
            // set, at 2.1.0 both types get quadratic objectives and linear constraints.
            const bool real = AboveVersion2(GetVersion());
            for (const std::size_t type : {kBinary, kReal}) {
                if (type == kReal && !real) continue;
                degrees.objective[type] = Degree::Quadratic;
                degrees.equality_constraints[type] = Degree::Linear;
                degrees.inequality_constraints[type] = Degree::Linear;
            }
            break;
        }
        default: degrees.objective[kBinary] = Degree::Quadratic; break;
    }
    return degrees;
}

// Asks the service once and then answers from the cache, until a setter from Bind() clears it
// because the URL or token changed.
std::string ToshibaSQBM2Client::GetVersion() const {
    if (cached_version_value_) return *cached_version_value_;
    // The worker gets its own HTTP client and token by value, so it does not depend on this object
    // while it runs.
    const std::string body = Polling([http = MakeHttpClient(), bearer = token.Get()]() mutable {
        return GetOrFail(http, "/version", bearer, kVersionFailed);
    });
    const libvek::json::reader::value answer = ReadJsonResponse(body, [](const libvek::json::reader::value& v) { return v; });
    // An answer that is not an object is handled like one without the member: both end in the same
    // error.
    const auto version = answer.is_object() ? answer.find("version") : std::nullopt;
    if (!version || !version->is_string()) throw std::runtime_error(fmt::format(kNoVersionInAnswer, detail::ValidUtf8(body)));
    // Stored only after all checks, so a failed query leaves the cache empty and the next call
    // asks again.
    cached_version_value_ = std::string(version->get_string());
    return *cached_version_value_;
}

std::string ToshibaSQBM2Client::ResolveUrl() const {
    const std::string& user_url = url.Get();
    const std::string& key = token.Get();
    // A URL given by the user takes precedence whatever the token looks like. Without one, only a
    // token with both the right length and the right prefix selects the relay; otherwise the
    // result is empty and MakeHttpClient() throws.
    if (user_url.empty() && key.size() == kRelayTokenLength && key.starts_with(kRelayTokenPrefix)) {
        return std::string(kRelayEndpoint);
    }
    return user_url;
}

HttpClient ToshibaSQBM2Client::MakeHttpClient() const {
    const std::string endpoint = ResolveUrl();
    if (endpoint.empty()) throw std::invalid_argument(kUrlIsEmpty);
    return HttpClient(endpoint, ProxyText());
}

// Chooses the body format by solver, then builds the path with the parameters as its query string.
// The returned constant is not lost: SolveImpl() adds it back to the values in the answer.
ToshibaSQBM2Request ToshibaSQBM2Client::MakeRequest(const Poly& objective, const ConstraintList& constraints,
                                                      bool model_checked) const {
    const Solver kind = solver.Get();
    const ObjectiveFormat format = objective_format.Get();
    ToshibaRequestBody body;
    switch (kind) {
        case Solver::Pubo:
            if (format == ObjectiveFormat::Dense) WarnSparseObjective(kPuboNotDense);
            body = WriteQplibRequest(objective, constraints, true);
            break;
        case Solver::Qplib:
            if (constraints.empty()) Warn(kQuboRecommended);
            // The order of the operands matters: the version, which may need a request to the
            // service, is asked for only when a real variable is present.
            if (HasRealVariable(objective, constraints) && AboveVersion2(GetVersion())) {
                if (format == ObjectiveFormat::Dense) WarnSparseObjective(kQplibRealNotDense);
                body = WriteQplibRequest(objective, constraints, false);
            } else {
                // Also taken by a problem with real variables when the service is not above 2.0.0.
                body = WriteHdf5ConstrainedRequest(objective, constraints, model_checked, false, format);
            }
            break;
        default: {
            if (constraints.empty()) {
                // Without constraints the objective is passed on directly, which avoids building a
                // second polynomial.
                body = WriteHdf5Request(objective, model_checked, compression.Get(), format);
                break;
            }
            Poly sum;
            // This body has no place for constraints, so they enter the objective as penalties:
            // with weighted penalties P1 and P2 and objective f, the request holds P1 + P2 + f.
            for (const auto& constraint : constraints) sum += *constraint->WeightedPenalty();
            sum += objective;
            body = WriteHdf5Request(sum, model_checked, compression.Get(), format);
            break;
        }
    }
    // The default branch above also accepts values outside the enumeration. They must be stopped
    // here, since SolverWord() would give an empty word and the path would be just "/solver/".
    if (kind != Solver::Qubo && kind != Solver::Qplib && kind != Solver::Pubo) throw std::invalid_argument(kInvalidSolver);
    return {std::move(body.body), fmt::format("/solver/{}{}", SolverWord(kind), detail::ToQueryString(parameters)),
            body.constant};
}

void ToshibaSQBM2Client::DryRun(const Poly& objective, const ConstraintList& constraints, bool model_checked) const {
    // Builds the same request as Solve() and so raises the same errors, but does not send it. A
    // qplib problem with real variables can still trigger the version query.
    const ToshibaSQBM2Request request = MakeRequest(objective, constraints, model_checked);
    if (const auto* path = FileToWrite(write_request_data.Get())) WriteTextFile(*path, request.body);
}

ToshibaSQBM2ClientResult ToshibaSQBM2Client::Solve(const Poly& objective, const ConstraintList& constraints,
                                                   bool model_checked) const {
    ToshibaSQBM2Request request = MakeRequest(objective, constraints, model_checked);
    return SolveImpl(std::move(request.body), std::move(request.path), request.constant);
}

ToshibaSQBM2ClientResult ToshibaSQBM2Client::SolveImpl(std::string body, std::string path, double constant) const {
    // Written before sending, so the copy exists even when the solve fails. An error in writing it
    // is not caught and stops the call before any request goes out.
    if (const auto* file = FileToWrite(write_request_data.Get())) WriteTextFile(*file, body);
    HttpClient http = MakeHttpClient();
    // Fixed before the worker starts, so the error handler judges the answer by the settings in
    // force when the request was made.
    const bool detailed_qplib = solver.Get() == Solver::Qplib && parameters.detail_level == 1;

    // The measured time covers the health check and the transfers as well as the solving, but not
    // the building of the request or the writing of the copies.
    const auto start = WallClock::now();
    // The worker owns everything it uses: after Ctrl-C it outlives this call.
    std::string answer = Polling([http = std::move(http), body = std::move(body), path = std::move(path),
                                  endpoint = ResolveUrl(), proxy = ProxyText(), bearer = token.Get(), detailed_qplib]() mutable {
        {
            // A separate client for the health check; its scope ends before the solve request
            // starts. A failed check throws, so the body is then not sent at all.
            HttpClient health(endpoint, proxy);
            GetOrFail(health, "/healthcheck", bearer, kHealthCheckFailed);
        }
        return http.PostRequest(
            path, body, kContentType,
            [detailed_qplib](int status, const std::string& reason, std::string&& text) {
                // A returned text becomes `answer` as if the service had sent it; an exception
                // ends the solve.
                return detail::OnToshibaSolveErrorResponse(status, reason, text, detailed_qplib);
            },
            HttpClient::OnErrorNoResponse, bearer, false, false);
    });
    const double response_ms = MillisecondsSince(start);

    // A copy that cannot be written must not cost the finished solve: it is reported as a warning.
    if (const auto* file = FileToWrite(write_response_data.Get())) {
        try {
            WriteTextFile(*file, answer);
        } catch (const std::runtime_error& failure) {
            // Only std::runtime_error is turned into a warning; other exceptions still leave the
            // function.
            Warn(failure.what());
        }
    }

    ToshibaSQBM2ClientResult result =
        ReadJsonResponse(std::string_view(answer), [](const libvek::json::reader::value& v) { return v.get<ToshibaSQBM2ClientResult>(); });
    result.response_time = response_ms;
    // The service's values lack the constant that MakeRequest() split off. With a constant of 3.5,
    // a reported -10 becomes -6.5, and the further solutions below are shifted equally so that
    // they stay comparable.
    result.value += constant;
    for (ToshibaSQBM2ClientSolution& other : result.others) other.value += constant;
    return result;
}

bool ToshibaSQBM2Client::HealthCheck() const {
    // Made outside the try block, so a missing URL throws std::invalid_argument instead of being
    // reported as an unhealthy service.
    HttpClient http = MakeHttpClient();
    try {
        Polling([http = std::move(http), bearer = token.Get()]() mutable {
            // The last argument has a bad status logged as an error, since the caller sees only
            // false and not the reason.
            GetOrFail(http, "/healthcheck", bearer, kHealthCheckFailed, true);
        });
        return true;
    } catch (const KeyboardInterrupt&) {
        // An interrupt by the user says nothing about the service's health, so it is passed on and
        // must be caught ahead of the general handler.
        throw;
    } catch (const std::runtime_error&) {
        return false;
    }
}

libvek::json::writer::value ToJson(const ToshibaSQBM2Client& client) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    object.add("token", client.token.Get());
    object.add("url", client.url.Get());
    if (const auto& proxy = client.proxy.Get()) object.add("proxy", *proxy);
    object.add("compression", client.compression.Get());
    object.add("objective_format", ToJson(client.objective_format.Get()));
    object.add("solver", fmt::format("{}", client.solver.Get()));
    client.WriteFilesJson(object);
    // Reads the cache and does not call GetVersion(), so making the text form sends no request;
    // before the first version query the member is simply absent.
    if (const auto& version = client.cached_version.Get()) object.add("version", *version);
    object.add("parameters", ToJson(client.parameters));
    return object;
}

}  // namespace libvek
