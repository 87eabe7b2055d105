// The record behind every D-Wave client: its attributes and their validators, the sampler built
// from them and cached, the default solver, the solver metadata, the request and response files
// and the JSON of the text forms.
#include <stdexcept>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "client/dwave/client.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/runtime/logging.hpp"

namespace nb = nanobind;

namespace orvane::dwave_sampling {

namespace {

// Passes the length, so text with an embedded null character is not cut short.
nb::str Text(const std::string& text) { return nb::str(text.c_str(), text.size()); }

// Only an absent value becomes None; an empty string stays an empty str.
nb::object OptionalText(const std::optional<std::string>& text) { return text ? nb::object(Text(*text)) : nb::none(); }

// An empty path counts as not set, the same as an absent one.
bool IsSetPath(const std::optional<std::filesystem::path>& path) { return path && !path->empty(); }

// A Python str of the expected kind of result, or a TypeError naming what was asked.
std::string StrResult(nb::handle object, const char* what) {
    if (!PyUnicode_Check(object.ptr())) throw nb::type_error(fmt::format("{} must be a str", what).c_str());
    return nb::cast<std::string>(object);
}

}  // namespace

// Leaves the cached sampler out, so the copy builds its own on first use. The properties are bound
// anew, because their setters capture the address of the object they belong to.
template <DWaveSamplerType Type>
DWaveSamplerClientBase<Type>::DWaveSamplerClientBase(const DWaveSamplerClientBase& other)
    : parameters(other.parameters), stored_(other.stored_), cached_default_solver_(other.cached_default_solver_) {
    Bind();
}

template <DWaveSamplerType Type>
DWaveSamplerClientBase<Type>::DWaveSamplerClientBase(DWaveSamplerClientBase&& other)
    : parameters(std::move(other.parameters)),
      stored_(std::move(other.stored_)),
      cached_default_solver_(std::move(other.cached_default_solver_)) {
    // Needed after a move too: setters taken over from the other object would still write to that
    // object.
    Bind();
}

// Ties the public properties to the stored values. Setters of values the sampler is built from
// also drop the cached sampler, which would otherwise go on using the old ones.
template <DWaveSamplerType Type>
void DWaveSamplerClientBase<Type>::Bind() {
    using libvek::Property;
    url = Property<std::string>::Validated(stored_.url, [this](std::string value) {
        // Checked before anything changes, so a refused URL leaves the stored one, the default
        // solver and the sampler as they were.
        if (value.empty()) throw std::invalid_argument(libvek::kUrlIsEmpty);
        stored_.url = std::move(value);
        // The default solver was learnt from the previous endpoint, so it has to be asked for
        // again.
        cached_default_solver_.clear();
        DropSampler();
    });
    token = Property<std::string>::Validated(stored_.token, [this](std::string value) {
        stored_.token = std::move(value);
        cached_default_solver_.clear();
        DropSampler();
    });
    // Reading this property can build a sampler and query it, since the getter falls back to the
    // default solver. Setting an empty string brings that fallback back.
    solver = Property<std::string>{[this]() -> const std::string& { return SolverOrDefault(); }, &stored_.solver,
                                   [this](std::string value) {
                                       stored_.solver = std::move(value);
                                       DropSampler();
                                   },
                                   nullptr};
    proxy = Property<std::optional<std::string>>::Validated(stored_.proxy, [this](std::optional<std::string> value) {
        stored_.proxy = std::move(value);
        DropSampler();
    });
    compress_qpu_problem_data =
        Property<std::optional<bool>>::Validated(stored_.compress_qpu_problem_data, [this](std::optional<bool> value) {
            stored_.compress_qpu_problem_data = value;
            DropSampler();
        });
    // The two paths are read only when a file is written and are not passed to the sampler, so
    // changing them does not drop it.
    write_request_data = Property<std::optional<std::filesystem::path>>::Stored(stored_.write_request_data);
    write_response_data = Property<std::optional<std::filesystem::path>>::Stored(stored_.write_response_data);
}

template <DWaveSamplerType Type>
const std::string& DWaveSamplerClientBase<Type>::SolverOrDefault() const {
    if (!stored_.solver.empty()) return stored_.solver;
    // An empty string means not asked yet. This is reached only with no solver set, so the sampler
    // was built without one and its identifier is that of the default.
    if (cached_default_solver_.empty()) cached_default_solver_ = QuerySolverId();
    return cached_default_solver_;
}

// Never queries: the result is empty when no solver is set and the default has not been learnt
// yet.
template <DWaveSamplerType Type>
const std::string& DWaveSamplerClientBase<Type>::ShownSolver() const noexcept {
    return stored_.solver.empty() ? cached_default_solver_ : stored_.solver;
}

template <DWaveSamplerType Type>
libvek::dwave::SamplerCredentials DWaveSamplerClientBase<Type>::Credentials() const {
    return libvek::dwave::RouteCredentials(stored_.token, stored_.url);
}

template <DWaveSamplerType Type>
nb::object DWaveSamplerClientBase<Type>::GetSampler() const {
    if (cached_sampler_.is_valid()) return cached_sampler_;
    nb::module_ samplers = nb::module_::import_("dwave.system.samplers");
    const auto credentials = Credentials();
    nb::dict kwargs;
    kwargs["token"] = Text(credentials.token);
    kwargs["endpoint"] = Text(credentials.endpoint);
    kwargs["proxy"] = OptionalText(stored_.proxy);
    // Must read the stored value: SolverOrDefault would call QuerySolverId, which calls this
    // method again without end. None leaves the choice of solver to the sampler class.
    kwargs["solver"] = stored_.solver.empty() ? nb::none() : nb::object(Text(stored_.solver));
    // Tests whether the option is present, not its value: a stored false is passed as False, while
    // an absent one leaves the argument out.
    if (const auto& flag = stored_.compress_qpu_problem_data) kwargs["compress_qpu_problem_data"] = nb::bool_(*flag);
    nb::object sampler = samplers.attr(SamplerKind<Type>::sampler_class)(**kwargs);
    // Stored only once construction has succeeded, so a failed attempt leaves the cache empty and
    // the next call tries again.
    cached_sampler_ = sampler;
    return sampler;
}

// Asks the sampler for the identifier it actually uses, whether its solver was set or chosen by
// default. An answer that is not a str raises TypeError.
template <DWaveSamplerType Type>
std::string DWaveSamplerClientBase<Type>::QuerySolverId() const {
    nb::object id = GetSampler().attr("solver").attr("identity").attr("to_id")();
    return StrResult(id, "solver.identity.to_id()");
}

// Opens a cloud client of its own with the same credentials and proxy, and leaves the cached
// sampler alone.
template <DWaveSamplerType Type>
nb::list DWaveSamplerClientBase<Type>::SolverNames() const {
    nb::module_ cloud = nb::module_::import_(SamplerKind<Type>::cloud_module);
    const auto credentials = Credentials();
    nb::object client = cloud.attr("Client")(nb::arg("token") = Text(credentials.token),
                                             nb::arg("endpoint") = Text(credentials.endpoint),
                                             nb::arg("proxy") = OptionalText(stored_.proxy));
    // The cloud client starts worker threads that only `close` ends: close it on every path (a
    // failure to close after another failure must not hide the first).
    nb::list names;
    try {
        nb::object solvers;
        // Sampler kinds without a problem type list the online solvers unfiltered; the others keep
        // only solvers that support theirs.
        if constexpr (SamplerKind<Type>::problem_type == nullptr) {
            solvers = client.attr("get_solvers")(nb::arg("online") = true);
        } else {
            solvers = client.attr("get_solvers")(
                nb::arg("online") = true, nb::arg("supported_problem_types__contains") = SamplerKind<Type>::problem_type);
        }
        if (!PyList_Check(solvers.ptr())) throw nb::type_error("get_solvers() must return a list");
        for (nb::handle found : solvers) {
            names.append(Text(StrResult(found.attr("identity").attr("to_id")(), "solver.identity.to_id()")));
        }
    } catch (...) {
        try {
            client.attr("close")();
        } catch (const nb::python_error&) {
        }
        throw;
    }
    // With no earlier failure to protect, an error from closing is passed on to the caller here.
    client.attr("close")();
    return names;
}

template <DWaveSamplerType Type>
nb::dict DWaveSamplerClientBase<Type>::Properties() const {
    nb::object properties = GetSampler().attr("properties");
    // The borrow below does not check the type, so this test has to come first.
    if (!PyDict_Check(properties.ptr())) throw nb::type_error("the sampler's properties must be a dict");
    return nb::borrow<nb::dict>(properties);
}

template <DWaveSamplerType Type>
std::string DWaveSamplerClientBase<Type>::Version() const {
    nb::object version = Properties().attr("get")("version");
    // A missing version and one that is None are treated alike: the solver's identifier stands in
    // for it, which may query the default solver.
    if (version.is_none()) return SolverOrDefault();
    return StrResult(version, "the solver's version");
}

// The text comes from a callback that runs only when a path is set, so callers do not pay for
// printing a large model otherwise. Unlike for the response, a failed write is not caught here.
template <DWaveSamplerType Type>
void DWaveSamplerClientBase<Type>::WriteRequestFile(const std::function<std::string()>& text) const {
    if (IsSetPath(stored_.write_request_data)) libvek::WriteTextFile(*stored_.write_request_data, text());
}

template <DWaveSamplerType Type>
void DWaveSamplerClientBase<Type>::WriteResponseFile(nb::handle sample_set) const {
    if (!IsSetPath(stored_.write_response_data)) return;
    // Outside the try block, so an error while printing the sample set is raised, not turned into
    // a warning.
    const std::string text = nb::cast<std::string>(nb::repr(sample_set));
    try {
        libvek::WriteTextFile(*stored_.write_response_data, text);
    } catch (const std::runtime_error& failure) {
        libvek::Warn(fmt::format("{}; the solver's answer is kept without it", failure.what()));
    }
}

// Uses ShownSolver, because reading the solver property could contact the service just to print a
// client. Optional values appear only when present: a compression flag of false is written, an
// absent one is left out.
template <DWaveSamplerType Type>
libvek::json::writer::value ToJson(const DWaveSamplerClientBase<Type>& client) {
    using libvek::json::writer::value;
    value object = value::make_object();
    object.add("url", client.url.Get());
    object.add("token", client.token.Get());
    object.add("solver", client.ShownSolver());
    if (const auto& proxy = client.proxy.Get()) object.add("proxy", *proxy);
    if (const auto& flag = client.compress_qpu_problem_data.Get()) object.add("compress_qpu_problem_data", *flag);
    if (const auto& path = client.write_request_data.Get()) object.add("write_request_data", path->string());
    if (const auto& path = client.write_response_data.Get()) object.add("write_response_data", path->string());
    object.add("parameters", libvek::ToJson(client.parameters));
    return object;
}

// The member definitions live in this source file, so other sources can link only against the
// kinds instantiated here. A new sampler kind needs a line here and one for ToJson below.
template class DWaveSamplerClientBase<DWaveSamplerType::DWaveSampler>;
template class DWaveSamplerClientBase<DWaveSamplerType::LeapHybridSampler>;
template class DWaveSamplerClientBase<DWaveSamplerType::LeapHybridCQMSampler>;
template libvek::json::writer::value ToJson(const DWaveSamplerClientBase<DWaveSamplerType::DWaveSampler>&);
template libvek::json::writer::value ToJson(const DWaveSamplerClientBase<DWaveSamplerType::LeapHybridSampler>&);
template libvek::json::writer::value ToJson(const DWaveSamplerClientBase<DWaveSamplerType::LeapHybridCQMSampler>&);

}  // namespace orvane::dwave_sampling
