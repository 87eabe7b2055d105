// The Digital Annealer client's settings: defaults, copies, the endpoint choice, the accepted
// degrees and the text form; its parameters (their range checks and their JSON form); and the
// reading of a result for the solve chain (the values and time stamps of its solutions).
#include "libvek/client/fujitsu/client.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/fujitsu/parameters.hpp"
#include "libvek/client/fujitsu/solve_chain.hpp"
#include "libvek/poly/term_map.hpp"

// The endpoints are settings of the build (libvek/CMakeLists.txt): the vendor's Digital Annealer
// API, the maker's relay, and the prefix of the tokens that the relay issued.
#if !defined(ORVANE_FUJITSU_DA_ORIGIN) || !defined(ORVANE_RELAY_ORIGIN) || !defined(ORVANE_FUJITSU_RELAY_TOKEN_PREFIX)
#error "the build sets the Digital Annealer endpoints"
#endif

namespace libvek {

namespace {

// Holds the settings of a Digital Annealer client, picks the endpoint they lead to and converts
// results for the solve chain. The settings live in storage and are reached through properties
// that Bind() sets up, so each constructor ends with it. Changing the type id can move the stored
// url, and Endpoint() combines url and token when Connection() is made. Job ids sit in a locked
// registry that a copy duplicates but a snapshot shares.
constexpr std::string_view kVendorEndpoint = ORVANE_FUJITSU_DA_ORIGIN "/da";
constexpr std::string_view kVendorTypeIdEndpoint = ORVANE_FUJITSU_DA_ORIGIN "/dai";
constexpr std::string_view kRelayEndpoint = ORVANE_RELAY_ORIGIN "/api/da";
constexpr std::string_view kRelayTokenPrefix = ORVANE_FUJITSU_RELAY_TOKEN_PREFIX;
// Counts the whole token: the 3 characters of the prefix and 32 more.
constexpr std::size_t kRelayTokenLength = 35;
static_assert(kRelayTokenPrefix.size() == 3, "a relay token begins with 3 fixed characters");

// An empty text counts as no type id, just like an unset one.
bool HasTypeId(const std::optional<std::string>& type_id) { return type_id && !type_id->empty(); }

}  // namespace

FujitsuEndpoints FujitsuBuildEndpoints() noexcept {
    return {kVendorEndpoint, kVendorTypeIdEndpoint, kRelayEndpoint, kRelayTokenPrefix};
}

namespace detail {

// The ids are copied in the body, not in an initializer, because the other registry must be locked
// first. The mutex itself is not copied.
FujitsuSubmittedJobs::FujitsuSubmittedJobs(const FujitsuSubmittedJobs& other) {
    std::lock_guard lock(other.mutex_);
    ids_ = other.ids_;
}

FujitsuSubmittedJobs& FujitsuSubmittedJobs::operator=(const FujitsuSubmittedJobs& other) {
    // Needed for correctness, not speed: on self-assignment the line below would lock one mutex
    // twice.
    if (this != &other) {
        // Takes both locks without deadlock, even when two threads assign a = b and b = a at the
        // same time.
        std::scoped_lock lock(mutex_, other.mutex_);
        ids_ = other.ids_;
    }
    return *this;
}

void FujitsuSubmittedJobs::Add(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    ids_.insert(job_id);
}

// Removing an id that is not registered does nothing, so callers need not ask first.
void FujitsuSubmittedJobs::Remove(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    ids_.erase(job_id);
}

bool FujitsuSubmittedJobs::Contains(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(job_id);
}

}  // namespace detail

FujitsuDA4Client::FujitsuDA4Client() { Bind(); }

FujitsuDA4Client::FujitsuDA4Client(std::string_view version) : api_version(version) { Bind(); }

// The copy gets a registry of its own, filled with the ids known so far; later submissions through
// one client stay unknown to the other. The properties are not copied but bound afresh, as they
// must work on this object's storage.
FujitsuDA4Client::FujitsuDA4Client(const FujitsuDA4Client& other)
    : parameters(other.parameters),
      storage(other.storage),
      api_version(other.api_version),
      submitted_jobs_(std::make_shared<detail::FujitsuSubmittedJobs>(*other.submitted_jobs_)) {
    Bind();
}

// The registry is copied even on a move, so the moved-from client still has one and its job
// methods do not meet a null pointer.
FujitsuDA4Client::FujitsuDA4Client(FujitsuDA4Client&& other)
    : parameters(std::move(other.parameters)),
      storage(std::move(other.storage)),
      api_version(other.api_version),
      submitted_jobs_(std::make_shared<detail::FujitsuSubmittedJobs>(*other.submitted_jobs_)) {
    Bind();
}

std::unique_ptr<const FujitsuDA4Client> FujitsuDA4Client::Snapshot() const {
    auto copy = std::make_unique<FujitsuDA4Client>(*this);
    // Replaces the duplicate registry made by the copy constructor with the shared one, so jobs
    // submitted through the snapshot are also known to this client.
    copy->submitted_jobs_ = submitted_jobs_;
    return copy;
}

// The type id's setter captures this, so a binding taken over from another object would change
// that object instead. A new constructor must call this after storage is initialised.
void FujitsuDA4Client::Bind() {
    url = Property<std::string>::Validated(storage.url, NonEmptyUrl(storage.url));
    token = Property<std::string>::Stored(storage.token);
    type_id = Property<std::optional<std::string>>::Validated(storage.type_id,
                                                              [this](std::optional<std::string> value) { SetTypeId(std::move(value)); });
    proxy = Property<std::optional<std::string>>::Stored(storage.proxy);
    write_request_data = Property<std::optional<std::filesystem::path>>::Stored(storage.write_request_data);
    write_response_data = Property<std::optional<std::filesystem::path>>::Stored(storage.write_response_data);
    set_penalty_binary_polynomial = Property<bool>::Stored(storage.set_penalty_binary_polynomial);
    set_one_way_one_hot_groups = Property<bool>::Stored(storage.set_one_way_one_hot_groups);
    set_two_way_one_hot_groups = Property<bool>::Stored(storage.set_two_way_one_hot_groups);
    set_inequalities = Property<bool>::Stored(storage.set_inequalities);
}

// The vendor serves requests with a type id under "/dai" and the others under "/da": a stored
// vendor url follows the type id. Any other url is the user's and stays.
void FujitsuDA4Client::SetTypeId(std::optional<std::string> value) {
    // Stored first, because both tests below judge the new id. For a stored vendor url, setting an
    // id turns "/da" into "/dai" and clearing it turns it back.
    storage.type_id = std::move(value);
    if (storage.url == kVendorTypeIdEndpoint && !HasTypeId(storage.type_id)) {
        storage.url = std::string(kVendorEndpoint);
    } else if (storage.url == kVendorEndpoint && HasTypeId(storage.type_id)) {
        storage.url = std::string(kVendorTypeIdEndpoint);
    }
}

std::string FujitsuDA4Client::Endpoint() const {
    const std::string& user_url = url.Get();
    // A stored url wins over everything, even when the token is a relay token.
    if (!user_url.empty()) return user_url;
    const std::string& key = token.Get();
    // Length and prefix must both match; any other token, including an empty one, goes to the
    // vendor.
    if (key.size() == kRelayTokenLength && key.starts_with(kRelayTokenPrefix)) return std::string(kRelayEndpoint);
    return std::string(kVendorEndpoint);
}

// Only binary variables are raised above the defaults: quadratic in the objective and, if
// inequalities are switched on, linear in inequality constraints. With the switch off,
// inequalities keep the default degree.
AcceptableDegrees FujitsuDA4Client::GetAcceptableDegrees() const {
    AcceptableDegrees degrees;
    degrees.objective[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
    if (storage.set_inequalities) degrees.inequality_constraints[static_cast<std::size_t>(VariableType::Binary)] = Degree::Linear;
    return degrees;
}

// The endpoint is worked out anew on each call, so a change of url or token takes effect with the
// next connection.
detail::FujitsuConnection FujitsuDA4Client::Connection() const {
    return detail::FujitsuConnection{Endpoint(), proxy.Get(), token.Get(), type_id.Get(), std::string(api_version)};
}

libvek::json::writer::value ToJson(const FujitsuDA4Client& client) {
    using libvek::json::writer::value;
    value root = value::make_object();
    // Writes the url as stored, which may be empty, and not the result of Endpoint().
    root.add("url", client.url.Get());
    root.add("token", client.token.Get());
    // Optional settings appear only when set; the flags below are written even when false.
    if (const auto& type_id = client.type_id.Get()) root.add("type_id", *type_id);
    if (const auto& proxy = client.proxy.Get()) root.add("proxy", *proxy);
    if (const auto& path = client.write_request_data.Get()) root.add("write_request_data", path->string());
    if (const auto& path = client.write_response_data.Get()) root.add("write_response_data", path->string());
    root.add("parameters", ToJson(client.parameters));
    root.add("set_penalty_binary_polynomial", client.set_penalty_binary_polynomial.Get());
    root.add("set_one_way_one_hot_groups", client.set_one_way_one_hot_groups.Get());
    root.add("set_two_way_one_hot_groups", client.set_two_way_one_hot_groups.Get());
    root.add("set_inequalities", client.set_inequalities.Get());
    return root;
}

libvek::json::writer::value ToJson(const FujitsuDA4ClientParameters& parameters) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    // The field table decides which parameters are written; one missing from it would not appear
    // in the JSON.
    AddFieldsToJson(root, parameters, kFujitsuParametersFields);
    return root;
}

}  // namespace libvek

namespace libvek::detail {

namespace {

// Takes plain decimal digits: an empty key or one starting with a sign or a space is invalid, and
// a number beyond 64 bits is out of range. Both end in a runtime_error that names the key.
std::uint64_t VariableIndex(const std::string& key) {
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (error == std::errc::invalid_argument) throw std::runtime_error(fmt::format("invalid variable index: {}", key));
    if (error == std::errc::result_out_of_range) throw std::runtime_error(fmt::format("variable index out of range: {}", key));
    return index;
}

}  // namespace

// Returns one row per solution, in the result's order, each with variable_count slots. With 3
// variables, a configuration of "0": true and "2": false gives 1, NaN, 0.
std::vector<std::vector<double>> FujitsuSolutionValues(const FujitsuDA4ClientResult& result, std::uint64_t variable_count) {
    std::vector<std::vector<double>> values;
    values.reserve(result.qubo_solution.solutions.size());
    for (const FujitsuDA4ClientQuboSolution& solution : result.qubo_solution.solutions) {
        // NaN marks a variable the answer does not mention, which keeps it apart from a real 0.
        std::vector<double> slots(variable_count, std::numeric_limits<double>::quiet_NaN());
        for (const auto& [key, bit] : solution.configuration) {
            const std::uint64_t index = VariableIndex(key);
            // Keeps the write inside the row; an index at or beyond variable_count is ignored.
            if (index < variable_count) slots[index] = bit ? 1.0 : 0.0;
        }
        values.push_back(std::move(slots));
    }
    return values;
}

// Gives each solution the time of the first progress point whose energy and penalty energy both
// nearly equal its own. The stamps line up with the solutions by position.
std::vector<double> FujitsuSolutionTimeStamps(const FujitsuDA4ClientResult& result) {
    const FujitsuDA4ClientQuboSolutionList& answer = result.qubo_solution;
    std::vector<double> stamps;
    stamps.reserve(answer.solutions.size());
    // Declared outside the loop: it serves until a first match is found, and a solution without a
    // match repeats the stamp of the one before it.
    double stamp = answer.timing.solve_time.count();
    for (const FujitsuDA4ClientQuboSolution& solution : answer.solutions) {
        for (const FujitsuDA4ClientProgress& point : answer.progress) {
            if (NearlyEqual(point.energy, solution.energy) && NearlyEqual(point.penalty_energy, solution.penalty_energy)) {
                // A progress time of 1.5 becomes a stamp of 1500. The break keeps the earliest
                // match in the list when later points have the same energies.
                stamp = point.time.count() * 1000.0;
                break;
            }
        }
        stamps.push_back(stamp);
    }
    return stamps;
}

}  // namespace libvek::detail
