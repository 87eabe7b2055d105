// The Hitachi client: its settings, the King's graphs of its machines and the exchange of one
// request with the service; the parameter records (their accessors, their JSON form and the
// machine table); and the request body (the checks of a polynomial, the parameter part and the
// "model" array of coefficients on grid cells, with the coefficient rules of each machine type).
#include "libvek/client/hitachi/client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libvek/client/client_json.hpp"
#include "libvek/client/hitachi/parameters.hpp"
#include "libvek/client/http_client.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"

#ifndef ORVANE_HITACHI_HOST
#define ORVANE_HITACHI_HOST "annealing-cloud.com"
#endif

namespace libvek {

namespace {

constexpr const char* kDefaultUrl = "https://" ORVANE_HITACHI_HOST "/api/v2";
constexpr const char* kApiErrorWithReason = "HitachiClient API error\nstatus: {}\nreason: {}";
constexpr const char* kApiError = "HitachiClient API error\nstatus: {}";

// The King's graph of a side x side grid: node y * side + x is coupled with the up to eight cells
// around it. Each node adds its couplers to the cells above, above right, right and below right,
// which reaches every coupler once; adjacency lists keep the order in which couplers are made.
PhysicalGraph KingsGrid(std::uint32_t side) {
    const std::uint32_t count = side * side;
    std::vector<std::uint32_t> nodes(count);
    for (std::uint32_t v = 0; v < count; ++v) nodes[v] = v;
    std::vector<Edge> edges;
    edges.reserve(4 * std::size_t{side} * side);
    std::vector<std::vector<std::uint32_t>> adjacency(count);
    for (auto& list : adjacency) list.reserve(8);
    constexpr int kOffsets[4][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}};
    for (std::uint32_t v = 0; v < count; ++v) {
        const std::int64_t x = v % side;
        const std::int64_t y = v / side;
        for (const auto& [dx, dy] : kOffsets) {
            if (x + dx < 0 || x + dx >= side || y + dy < 0 || y + dy >= side) continue;
            const auto w = static_cast<std::uint32_t>((y + dy) * side + (x + dx));
            edges.emplace_back(v, w);
            adjacency[v].push_back(w);
            adjacency[w].push_back(v);
        }
    }
    return PhysicalGraph(GraphType::Kings, {side, side}, std::move(nodes), std::move(edges), std::move(adjacency));
}

bool HasVisibleCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

// A status other than 2xx and 429 ends the request at once, with the body when it says anything.
std::optional<std::string> OnHitachiErrorResponse(int status, const std::string& reason, std::string&& body) {
    if (status == 429) return std::nullopt;
    if (HasVisibleCharacter(body)) throw std::runtime_error(fmt::format("{}: {}\n{}", status, reason, detail::ValidUtf8(body)));
    throw std::runtime_error(fmt::format("{}: {}", status, reason));
}

// A copy of a body goes only to a path that is set and not empty.
const std::filesystem::path* NonEmptyPath(const std::optional<std::filesystem::path>& path) {
    return path && !path->empty() ? &*path : nullptr;
}

}  // namespace

HitachiClient::Stored::Stored() : url(kDefaultUrl) {}

void HitachiClient::Bind() {
    url = Property<std::string>::Validated(stored_.url, NonEmptyUrl(stored_.url));
    token = Property<std::string>::Stored(stored_.token);
    proxy = Property<std::optional<std::string>>::Stored(stored_.proxy);
    write_request_data = Property<std::optional<std::filesystem::path>>::Stored(stored_.request_file);
    write_response_data = Property<std::optional<std::filesystem::path>>::Stored(stored_.response_file);
}

AcceptableDegrees HitachiClient::GetAcceptableDegrees() noexcept {
    AcceptableDegrees degrees;
    degrees.objective[static_cast<std::size_t>(VariableType::Ising)] = Degree::Quadratic;
    return degrees;
}

PhysicalGraphView HitachiClient::GetGraph() const {
    const std::uint32_t side = HitachiMachineOf(static_cast<std::int32_t>(parameters.type)).side;
    return detail::FindOrCacheGraph(fmt::format("hitachi_solver_{}", side), [side] { return KingsGrid(side); });
}

HitachiClientResult HitachiClient::Solve(const Poly& poly, bool model_checked) const {
    return SolveImpl(MakeRequest(poly, model_checked).root);
}

void HitachiClient::DryRun(const Poly& poly, bool model_checked) const {
    const libvek::json::writer::document request = MakeRequest(poly, model_checked);
    if (const auto* path = NonEmptyPath(write_request_data.Get())) WriteJsonFile(*path, libvek::json::writer::write(request));
}

HitachiClientResult HitachiClient::SolveImpl(const libvek::json::writer::value& request) const {
    const Type type = parameters.type;
    const libvek::json::json_string text = libvek::json::writer::write(request);
    if (const auto* path = NonEmptyPath(write_request_data.Get())) WriteJsonFile(*path, text);

    HttpClient http(url.Get(), proxy.Get().value_or(std::string()));
    const auto start = std::chrono::system_clock::now();
    // The worker owns everything it uses: after Ctrl-C it outlives this call.
    std::string body = Polling([http = std::move(http), text, bearer = token.Get()]() mutable {
        return http.PostRequest("/solve", text, "application/json", OnHitachiErrorResponse, HttpClient::OnErrorNoResponse, bearer,
                                false, false);
    });
    const double response_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - start).count();

    // The answer is on disk before it is judged. A copy that cannot be written must not cost the
    // finished solve: it is reported as a warning.
    if (const auto* path = NonEmptyPath(write_response_data.Get())) {
        try {
            WriteTextFile(*path, body);
        } catch (const std::runtime_error& failure) {
            Warn(failure.what());
        }
    }

    const libvek::json::reader::value answer = libvek::json::reader::read(body);
    HitachiClientResult result;
    try {
        result = answer.get<HitachiClientResult>();
    } catch (const std::runtime_error&) {
        throw std::runtime_error(fmt::format(detail::kFailedToParseResponse, body));
    }
    result.type = type;
    result.response_time = response_ms;
    if (result.status != 0) {
        if (result.message) throw std::runtime_error(fmt::format(kApiErrorWithReason, result.status, *result.message));
        throw std::runtime_error(fmt::format(kApiError, result.status));
    }
    return result;
}

libvek::json::writer::value ToJson(const HitachiClient& client) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    object.add("token", client.token.Get());
    object.add("url", client.url.Get());
    if (const auto& proxy = client.proxy.Get()) object.add("proxy", *proxy);
    if (const auto& path = client.write_request_data.Get()) object.add("write_request_data", path->string());
    if (const auto& path = client.write_response_data.Get()) object.add("write_response_data", path->string());
    object.add("parameters", ToJson(client.parameters));
    return object;
}

using libvek::json::writer::value;

value ToJson(const HitachiClientParametersOutputs& outputs) { return FieldsJson(outputs, kHitachiOutputsFields); }

value ToJson(const HitachiClientParametersTemperature& temperature) { return FieldsJson(temperature, kHitachiTemperatureFields); }

value ToJson(const HitachiClientParameters& parameters) {
    value object = value::make_object();
    object.add("outputs", ToJson(parameters.outputs));
    object.add("parameters", ToJson(parameters.parameters));
    object.add("type", static_cast<std::int32_t>(parameters.type));
    AddFieldsToJson(object, parameters, kHitachiParametersFields);
    return object;
}

const HitachiMachine& HitachiMachineOf(std::int64_t type) {
    // Types 3 and 5 take whole numbers only: 32-bit integers and -7 to 7. Type 4 takes any
    // finite 32-bit float.
    static constexpr HitachiMachine kType3{512, -2147483648.0, 2147483647.0, true};
    static constexpr HitachiMachine kType4{512, -3.4028234663852886e+38, 3.4028234663852886e+38, false};
    static constexpr HitachiMachine kType5{384, -7.0, 7.0, true};
    switch (type) {
        case 3: return kType3;
        case 4: return kType4;
        case 5: return kType5;
        default: throw std::invalid_argument(fmt::format(kHitachiTypeNotSupported, type));
    }
}

namespace {

using libvek::json::writer::text_writer;

// A polynomial the machine takes: Ising variables only, in terms of at most two of them.
void CheckIsingQuadratic(const Poly& poly) {
    const DegreeProfile degrees = detail::DegreeByVariableType(poly);
    for (const VariableType type : {VariableType::Binary, VariableType::Integer, VariableType::Real}) {
        if (degrees[static_cast<std::size_t>(type)] > 0) throw std::invalid_argument(detail::kHitachiDegreeTooHigh);
    }
    if (degrees[static_cast<std::size_t>(VariableType::Ising)] > 2) throw std::invalid_argument(detail::kHitachiDegreeTooHigh);
}

void PutCell(text_writer& out, IndexType id, std::uint32_t side) {
    out.put_uint(id % side);
    out.put(',');
    out.put_uint(id / side);
    out.put(',');
}

}  // namespace

namespace detail {

double RoundHitachiCoefficient(std::int32_t type, double coefficient) {
    const double floor = std::floor(coefficient);
    if (coefficient <= floor + 1e-10 || coefficient + 1e-10 >= floor + 1) return std::round(coefficient);
    Warn(fmt::format(kHitachiCoefficientNotInteger, type));
    return coefficient >= 0 ? std::ceil(coefficient) : std::floor(coefficient);
}

void WriteHitachiModel(libvek::json::writer::value& root, std::int32_t type, const Poly& poly) {
    const HitachiMachine& machine = HitachiMachineOf(type);
    const std::uint64_t cells = std::uint64_t{machine.side} * machine.side;
    // The array is written as text in one pass: a request can hold millions of entries.
    text_writer out(poly.size() * 40 + 2);
    out.put('[');
    bool first = true;
    poly.ForEachTerm([&](const Symbols& ids, double coefficient) {
        if (ids.size() == 0) return;
        if (ids.size() > 2) throw std::invalid_argument(kHitachiDegreeTooHigh);
        for (const IndexType id : ids) {
            if (id >= cells) throw std::invalid_argument(fmt::format(kHitachiTooManyVariables, type));
        }
        const double written = machine.integral ? RoundHitachiCoefficient(type, coefficient) : coefficient;
        if (written < machine.lower || written > machine.upper) {
            throw std::invalid_argument(fmt::format(kHitachiCoefficientOutOfRange, type));
        }
        if (!first) out.put(',');
        first = false;
        out.put('[');
        PutCell(out, ids.front(), machine.side);
        PutCell(out, ids.back(), machine.side);
        out.put_real(written);
        out.put(']');
    });
    out.put(']');
    root.add("model", libvek::json::writer::raw_json{std::move(out).finish()});
}

}  // namespace detail

libvek::json::writer::document HitachiClient::MakeRequest(const Poly& poly, bool model_checked) const {
    if (!model_checked) {
        if (poly.IsConstant()) throw TrivialModelError(detail::kHitachiNoVariables);
        CheckIsingQuadratic(poly);
    }
    libvek::json::writer::document request;
    request.root = ToJson(parameters);
    const auto type = static_cast<std::int32_t>(parameters.type);
    detail::WriteHitachiModel(request.root, type, poly);
    return request;
}

}  // namespace libvek
