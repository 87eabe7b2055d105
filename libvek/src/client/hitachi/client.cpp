// The Hitachi client: its settings, the King's graphs of its machines and the exchange of one
// request with the service.
#include "libvek/client/hitachi/client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libvek/client/client_json.hpp"
#include "libvek/client/http_client.hpp"
#include "libvek/client/polling.hpp"
#include "libvek/runtime/logging.hpp"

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
    using detail::Property;
    url = Property<std::string>::Validated(stored_.url, detail::NonEmptyUrl(stored_.url));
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
    const std::uint32_t side = detail::HitachiMachineOf(static_cast<std::int32_t>(parameters.type.Get())).side;
    return detail::FindOrCacheGraph(fmt::format("hitachi_solver_{}", side), [side] { return KingsGrid(side); });
}

HitachiClientResult HitachiClient::Solve(const Poly& poly, bool skip_checks) const {
    return SolveImpl(MakeRequest(poly, skip_checks).root);
}

void HitachiClient::DryRun(const Poly& poly, bool skip_checks) const {
    const yyjson::writer::document request = MakeRequest(poly, skip_checks);
    if (const auto* path = NonEmptyPath(write_request_data.Get())) detail::WriteJsonFile(*path, yyjson::writer::write(request));
}

HitachiClientResult HitachiClient::SolveImpl(const yyjson::writer::value& request) const {
    const Type type = parameters.type.Get();
    const yyjson::json_string text = yyjson::writer::write(request);
    if (const auto* path = NonEmptyPath(write_request_data.Get())) detail::WriteJsonFile(*path, text);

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
            detail::WriteTextFile(*path, body);
        } catch (const std::runtime_error& failure) {
            Warn(failure.what());
        }
    }

    const yyjson::reader::value answer = yyjson::reader::read(body);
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

yyjson::writer::value ToJson(const HitachiClient& client) {
    yyjson::writer::value object = yyjson::writer::value::make_object();
    object.add("token", client.token.Get());
    object.add("url", client.url.Get());
    if (const auto& proxy = client.proxy.Get()) object.add("proxy", *proxy);
    if (const auto& path = client.write_request_data.Get()) object.add("write_request_data", path->string());
    if (const auto& path = client.write_response_data.Get()) object.add("write_response_data", path->string());
    object.add("parameters", ToJson(client.parameters));
    return object;
}

}  // namespace libvek
