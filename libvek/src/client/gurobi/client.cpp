// The Gurobi client: its attributes and their checks, its library, and solving, dry runs and
// tuning.
#include "libvek/client/gurobi/client.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"

namespace libvek {
namespace detail {
namespace {

using Milliseconds = GurobiMilliseconds;

constexpr std::array<std::string_view, 4> CompressionSuffixes{".zip", ".gz", ".bz2", ".7z"};
constexpr std::array<std::string_view, 6> ModelExtensions{".mps", ".rew", ".lp", ".rlp", ".dua", ".dlp"};
constexpr std::array<std::string_view, 2> SolutionExtensions{".sol", ".json"};

template <std::size_t N>
bool IsOneOf(std::string_view text, const std::array<std::string_view, N>& table) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

// The validator of a file attribute: a set, non-empty name must have one of `extensions`.
std::function<void(std::optional<std::string>)> FileWithExtension(std::optional<std::string>& target,
                                                                   std::span<const std::string_view> extensions,
                                                                   const char* message) {
    return [&target, extensions, message](std::optional<std::string> value) {
        if (value && !value->empty()) {
            const std::string extension = GetFileExtension(*value);
            if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
                throw std::invalid_argument(fmt::format(fmt::runtime(message), extension));
            }
        }
        target = std::move(value);
    };
}

// The `what` code of the objective value that the library reports in each kept `where` phase:
// simplex, MIP, new MIP solution, MIP node, barrier.
int ObjectiveWhat(int where) noexcept {
    switch (where) {
        case 2:
            return 2001;
        case 3:
            return 3000;
        case 4:
            return 4003;
        case 5:
            return 5003;
        case 7:
            return 7002;
        default:
            return 0;
    }
}

// The library's code for a callback that failed; it ends the optimisation with that code.
constexpr int CallbackFailure = 10011;

}  // namespace

std::string GetFileExtension(const std::string& file_name) {
    const std::filesystem::path name = std::filesystem::path(file_name).filename();
    std::string extension = name.extension().string();
    if (IsOneOf(extension, CompressionSuffixes)) extension = name.stem().extension().string();
    return extension;
}

int GurobiCallback(gurobi::GRBmodel*, void* cbdata, int where, void* usrdata) noexcept {
    const int what = ObjectiveWhat(where);
    if (what == 0) return 0;
    const auto now = std::chrono::system_clock::now();
    auto& data = *static_cast<GurobiCallbackData*>(usrdata);
    double value = 0.0;
    try {
        if (const int code = data.lib->GRBcbget(cbdata, where, what, &value)) return code;
        // A first value that is not a number is kept; nothing compares below it afterwards.
        if (data.time_stamps.empty() || value < data.time_stamps.back().first) {
            data.time_stamps.emplace_back(value, Milliseconds(now - data.start));
        }
    } catch (...) {
        // The entry point is missing, or the trace cannot grow.
        return CallbackFailure;
    }
    return 0;
}

}  // namespace detail

// ---- the client object ---------------------------------------------------------------------------

GurobiClient::GurobiClient() { BindProperties(); }

GurobiClient::GurobiClient(const GurobiClient& other)
    : parameters(other.parameters),
      write_request_data_(other.write_request_data_),
      write_response_data_(other.write_response_data_),
      library_path_(other.library_path_) {
    BindProperties();
}

GurobiClient::GurobiClient(GurobiClient&& other) noexcept
    : parameters(std::move(other.parameters)),
      write_request_data_(std::move(other.write_request_data_)),
      write_response_data_(std::move(other.write_response_data_)),
      library_path_(std::move(other.library_path_)) {
    BindProperties();
}

void GurobiClient::BindProperties() {
    library_path = Property<std::optional<std::string>>::Validated(
        library_path_, [this](std::optional<std::string> value) {
            if (value && value->empty()) throw std::invalid_argument("library_path must not be empty");
            // An operation under way keeps the library it loaded through its own reference.
            std::lock_guard lock(lib_mutex_);
            lib_.reset();
            library_path_ = std::move(value);
        });
    write_request_data = Property<std::optional<std::string>>::Validated(
        write_request_data_,
        detail::FileWithExtension(write_request_data_, detail::ModelExtensions,
                                  "invalid file extension {} for saving the model. Valid extensions are .mps, .rew, "
                                  ".lp, or .rlp for writing the model itself, .dua or .dlp for writing the dualized "
                                  "model (only pure LP)."));
    write_response_data = Property<std::optional<std::string>>::Validated(
        write_response_data_,
        detail::FileWithExtension(write_response_data_, detail::SolutionExtensions,
                                  "invalid file extension {} for saving the solution. Valid extensions are .sol or "
                                  ".json."));
}

std::shared_ptr<const gurobi::LibGurobi> GurobiClient::LoadLibrary() const {
    std::lock_guard lock(lib_mutex_);
    if (lib_ == nullptr) {
        lib_ = library_path_ ? std::make_shared<const gurobi::LibGurobi>(*library_path_)
                             : std::make_shared<const gurobi::LibGurobi>();
    }
    return lib_;
}

std::unique_ptr<const GurobiClient> GurobiClient::Snapshot() const {
    auto copy = std::make_unique<GurobiClient>(*this);
    copy->lib_ = LoadLibrary();
    return copy;
}

std::string GurobiClient::Version() const { return gurobi::LibraryVersion(*LoadLibrary()); }

libvek::json::writer::value ToJson(const GurobiClient& client) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    auto add_text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) object.add(key, *value);
    };
    add_text("write_request_data", client.write_request_data.Get());
    add_text("write_response_data", client.write_response_data.Get());
    add_text("library_path", client.library_path.Get());
    client.parameters.ToJson(object.add("parameters", libvek::json::writer::value::make_object()));
    return object;
}

// ---- solving, dry runs and tuning ----------------------------------------------------------------

namespace {

// The terminate call is looked up before the library starts working, so that Ctrl-C can always
// stop it.
void ResolveTerminate(const gurobi::Model& model) { model.Lib()->GRBterminate.Address(); }

}  // namespace

void GurobiClient::WriteRequest(const gurobi::Model& model) const {
    if (write_request_data_ && !write_request_data_->empty()) model.Write(*write_request_data_);
}

GurobiClientResult GurobiClient::Optimize(gurobi::Model& model) const {
    ResolveTerminate(model);
    detail::GurobiCallbackData data{model.Lib(), std::chrono::system_clock::now(), {}};
    model.SetCallback(&detail::GurobiCallback, &data);
    // The worker uses the model and the callback record by reference: Ctrl-C stops the
    // optimisation through the library and waits for the worker before they go.
    PollingWithStop([&model] { model.Optimize(); }, [&model] { model.Terminate(); });
    if (write_response_data_ && !write_response_data_->empty()) {
        try {
            model.Write(*write_response_data_);
        } catch (const std::exception& error) {
            // The optimisation has finished: its result outweighs the copy that could not be made.
            Warn(fmt::format("could not write the solution to {}: {}", *write_response_data_, error.what()));
        }
    }
    // The library takes SIGINT for itself while it optimises: its handler stops the optimisation,
    // which ends as Interrupted, and the polling wait never sees the Ctrl-C. Nothing else asks
    // the library to stop, so an interrupted optimisation is the user's Ctrl-C.
    if (model.GetIntAttr("Status") == static_cast<std::int32_t>(gurobi::OptimizationStatusCode::Interrupted)) {
        throw KeyboardInterrupt();
    }
    const double wall_time_ms = detail::Milliseconds(std::chrono::system_clock::now() - data.start).count();
    return ReadResult(model, std::move(data.time_stamps), wall_time_ms);
}

GurobiClientResult GurobiClient::Solve(const Poly& objective, const GurobiConstraints& constraints,
                                       bool model_checked) const {
    gurobi::Model model = BuildModel(LoadLibrary(), objective, constraints, model_checked);
    WriteRequest(model);
    return Optimize(model);
}

GurobiClientResult GurobiClient::Solve(const Poly& objective, bool) const { return Solve(objective, {}, false); }

void GurobiClient::DryRun(const Poly& objective, const GurobiConstraints& constraints, bool model_checked) const {
    const gurobi::Model model = BuildModel(LoadLibrary(), objective, constraints, model_checked);
    WriteRequest(model);
}

void GurobiClient::DryRun(const Poly& objective) const { DryRun(objective, {}, false); }

void GurobiClient::TuneModel(gurobi::Model& model) {
    ResolveTerminate(model);
    PollingWithStop([&model] { model.Tune(); }, [&model] { model.Terminate(); });
    if (model.GetTuneResultCount() > 0) model.GetTuneResult(0);
}

void GurobiClient::Tune(const Poly& objective, const GurobiConstraints& constraints, bool model_checked) const {
    gurobi::Model model = BuildModel(LoadLibrary(), objective, constraints, model_checked);
    TuneModel(model);
}

void GurobiClient::Tune(const Poly& objective, bool) const { Tune(objective, {}, false); }

}  // namespace libvek
