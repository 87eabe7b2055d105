// `BindSolve`: the results API and the functions `solve` (a normal and a dry-run overload) and
// `parallel_solve`, with the conversion of their arguments: a model-like object into a Model, a
// client into the kind it is (any object that is none of the built-in clients is a custom
// client), option names or members, seconds or a timedelta, and for `parallel_solve` each
// argument as one value for all cases or a sequence of one per case.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "bindings.hpp"
#include "client/dry_run_arg.hpp"
#include "docstring.hpp"
#include "enum_names.hpp"
#include "integer_args.hpp"
#include "libvek/solve/parallel_solve.hpp"
#include "libvek/solve/solve.hpp"
#include "matrix.hpp"
#include "seconds_arg.hpp"
#include "solve/result_bindings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

// Seconds, from a float or a timedelta; in the converting pass also from anything Python turns
// into a float.
struct EmbeddingTimeout {
    double seconds = 0.0;
};

// One value for all cases, or a sequence (not a str or bytes) of one value per case; the
// sequence form is tried first.
template <class T>
struct OneOrMany {
    std::vector<T> values;
};

}  // namespace orvane

namespace nanobind::detail {

template <>
struct type_caster<orvane::EmbeddingTimeout> {
    NB_TYPE_CASTER(orvane::EmbeddingTimeout, const_name("float | datetime.timedelta"))
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<orvane::SecondsArg> seconds;
        if (seconds.from_python(src, flags, cleanup)) {
            value.seconds = seconds.value.value;
            return true;
        }
        if ((flags & (uint8_t) cast_flags::convert) == 0) return false;
        const double x = PyFloat_AsDouble(src.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.seconds = x;
        return true;
    }
    static handle from_cpp(orvane::EmbeddingTimeout, rv_policy, cleanup_list*) noexcept { return handle(); }
};

template <class T>
struct type_caster<orvane::OneOrMany<T>> {
    using Element = make_caster<T>;
    NB_TYPE_CASTER(orvane::OneOrMany<T>, const_name("collections.abc.Sequence[") + Element::Name + const_name("] | ") +
                                             Element::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        PyObject* p = src.ptr();
        if (PySequence_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p)) {
            if (FromSequence(src, flags, cleanup)) return true;
        }
        Element element;
        if (!element.from_python(src, flags, cleanup)) return false;
        value.values.assign(1, element.operator cast_t<T>());
        return true;
    }

    static handle from_cpp(const orvane::OneOrMany<T>&, rv_policy, cleanup_list*) noexcept { return handle(); }

private:
    bool FromSequence(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        PyObject* items = src.ptr();
        // A sequence that is no list or tuple is read through a tuple, which lives for the call
        // since the converted elements may refer into its items.
        if (!PyList_Check(items) && !PyTuple_Check(items)) {
            items = PySequence_Tuple(items);
            if (items == nullptr) {
                PyErr_Clear();
                return false;
            }
            cleanup->append(items);
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        std::vector<T> values;
        values.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            if (item == Py_None) return false;
            Element element;
            if (!element.from_python(item, flags, cleanup)) return false;
            values.push_back(element.operator cast_t<T>());
        }
        value.values = std::move(values);
        return true;
    }
};

}  // namespace nanobind::detail

namespace orvane {
namespace {

using libvek::Model;
using libvek::Poly;

// A model as `solve` and `parallel_solve` take it, tried in this order.
using ModelArg = std::variant<const Model*, const Poly*, const Matrix*, const libvek::Constraint*,
                              const libvek::ConstraintList*>;

// Each model-like object as a Model of its own (a Model argument shares its objective and
// constraints, a ConstraintList its constraints; a Poly's terms are copied).
Model ToModel(const Model& model) { return model; }
Model ToModel(const Poly& poly) { return Model(std::make_shared<Poly>(poly), {}); }
Model ToModel(const Matrix& matrix) { return Model(std::make_shared<Poly>(matrix.ToPoly()), {}); }
Model ToModel(const libvek::Constraint& constraint) {
    Model model;
    model.constraints.push_back(std::make_shared<libvek::Constraint>(constraint));
    return model;
}
Model ToModel(const libvek::ConstraintList& constraints) {
    Model model;
    model.constraints = constraints;
    return model;
}

Model ToModel(const ModelArg& model) {
    return std::visit([](const auto* m) { return ToModel(*m); }, model);
}

// The client argument for `object`: the first built-in kind it is an instance of, else the
// custom client `custom` (which wraps the same object).
template <class... Clients>
ClientArgument ClientArgumentOf(nb::handle object, const CustomClientWrapper& custom, libvek::ClientKinds<Clients...>) {
    ClientArgument client = &custom;
    auto is = [&]<class Client>(std::type_identity<Client>) {
        if constexpr (std::is_same_v<Client, CustomClientWrapper>) {
            return false;
        } else {
            const Client* builtin = nullptr;
            if (!nb::try_cast<const Client*>(object, builtin, false) || builtin == nullptr) return false;
            client = builtin;
            return true;
        }
    };
    (is(std::type_identity<Clients>{}) || ...);
    return client;
}

using IntegerArg = EnumArg<libvek::IntegerEncodingMethod>;
using RealArg = EnumArg<libvek::RealEncodingMethod>;
using QuadratizationArg = EnumArg<libvek::QuadratizationMethod>;
using EmbeddingArg = EnumArg<libvek::EmbeddingMethod>;

// The two overloads of `solve`: the normal one takes `dry_run` as False only, the dry run as True
// only, so that a call picks its overload by that argument alone.
template <bool DryRun>
ResultVariant SolveOverload(const ModelArg& model_arg, nb::handle client_object, DryRunFlag<DryRun>,
                            const IntegerArg& integer, const RealArg& real, const QuadratizationArg& quadratization,
                            double substitution_multiplier, const EmbeddingArg& embedding, EmbeddingTimeout timeout,
                            double chain_strength, Int64Arg num_solves_arg, bool filter_solution, bool sort_solution) {
    const Model model = ToModel(model_arg);
    const std::int64_t num_solves = num_solves_arg.value;
    if (num_solves < 0) throw std::invalid_argument(libvek::kNegativeNumSolvesMessage);
    const CustomClientWrapper custom(client_object);
    const ClientArgument client = ClientArgumentOf(client_object, custom, SolveKinds{});
    const libvek::SolveArguments arguments{
        model,   integer, real,     quadratization, substitution_multiplier,
        embedding, timeout.seconds, chain_strength, DryRun, static_cast<std::uint64_t>(num_solves),
        filter_solution, sort_solution};
    return libvek::Solve(arguments, client);
}

nb::list ParallelSolveEntry(const OneOrMany<ModelArg>& model_args, const OneOrMany<nb::object>& client_objects,
                            OneOrMany<bool> dry_run, OneOrMany<IntegerArg> integer, OneOrMany<RealArg> real,
                            OneOrMany<QuadratizationArg> quadratization, OneOrMany<double> substitution_multiplier,
                            OneOrMany<EmbeddingArg> embedding, const OneOrMany<EmbeddingTimeout>& timeout,
                            OneOrMany<double> chain_strength, OneOrMany<Int64Arg> num_solves,
                            OneOrMany<bool> filter_solution, OneOrMany<bool> sort_solution, Int32Arg concurrency) {
    // A Model is used in place; every other form is converted once, into storage that does not
    // move while the call refers to it.
    std::vector<Model> converted;
    converted.reserve(model_args.values.size());
    std::vector<const Model*> models;
    models.reserve(model_args.values.size());
    for (const ModelArg& arg : model_args.values) {
        if (const auto* model = std::get_if<const Model*>(&arg)) {
            models.push_back(*model);
        } else {
            models.push_back(&converted.emplace_back(ToModel(arg)));
        }
    }
    std::vector<CustomClientWrapper> customs;
    customs.reserve(client_objects.values.size());
    std::vector<ClientArgument> clients;
    clients.reserve(client_objects.values.size());
    for (const nb::object& object : client_objects.values)
        clients.push_back(ClientArgumentOf(object, customs.emplace_back(object), SolveKinds{}));

    libvek::ParallelArguments arguments;
    arguments.integer_encoding_method = std::move(integer.values);
    arguments.real_encoding_method = std::move(real.values);
    arguments.quadratization_method = std::move(quadratization.values);
    arguments.substitution_multiplier = std::move(substitution_multiplier.values);
    arguments.embedding_method = std::move(embedding.values);
    for (const EmbeddingTimeout& t : timeout.values) arguments.embedding_timeout.push_back(t.seconds);
    arguments.chain_strength = std::move(chain_strength.values);
    arguments.dry_run.assign(dry_run.values.begin(), dry_run.values.end());
    for (const Int64Arg& n : num_solves.values) arguments.num_solves.push_back(n.value);
    arguments.filter_solution.assign(filter_solution.values.begin(), filter_solution.values.end());
    arguments.sort_solution.assign(sort_solution.values.begin(), sort_solution.values.end());
    arguments.concurrency = concurrency.value;

    auto slots = libvek::ParallelSolve(std::move(models), std::move(clients), arguments);
    nb::list results;
    for (auto& slot : slots) results.append(slot ? nb::cast(std::move(*slot)) : nb::object(nb::none()));
    return results;
}

// --- registration ----------------------------------------------------------------------------------

const std::vector<std::string> kOptionDescriptions = {
    "When ``True``, perform conversion only (no solver execution).",
    "Algorithm for converting integer variables to binary/Ising variables.",
    "Algorithm for converting real variables to binary/Ising variables.",
    "Algorithm for reducing degree of polynomial.",
    "Multiplier for substitution penalty scaling (used only with :class:`~orvane.QuadratizationMethod.Substitute`).",
    "Embedding algorithm.",
    "Embedding timeout in seconds.",
    "Chain strength for embedding.",
    "Number of independent solves.",
    "Whether to filter out infeasible solutions.",
    "Whether to sort solutions by objective value.",
};

std::vector<std::string> Descriptions(std::vector<std::string> leading, std::vector<std::string> trailing = {}) {
    leading.insert(leading.end(), kOptionDescriptions.begin(), kOptionDescriptions.end());
    leading.insert(leading.end(), trailing.begin(), trailing.end());
    return leading;
}

const nb::docstring SolveDoc{
    .summary = "Solve a combinatorial optimization problem.",
    .description = "Pass a model (or model-constructible object) and a solver client.\nThe SDK automatically performs "
                   "model conversion and embedding as needed.\nUse keyword arguments to configure conversion and "
                   "embedding behavior.",
    .args = Descriptions({"Optimization problem to solve.", "Client used to solve the problem."}),
    .returns = "Optimization output.",
    .returns_details = "The solutions and the metadata of the run. It is empty when the machine returned no solution, "
                       "or when every solution broke a constraint and ``filter_solution`` is ``True``.",
};

const nb::docstring DryRunDoc = nb::docstring::make_alias(SolveDoc);

const nb::docstring ParallelDoc{
    .summary = "Solve multiple problems in parallel.",
    .description = "Solve multiple ``(model, client)`` jobs concurrently. Both ``model`` and ``client`` accept either a "
                   "single object or a sequence.\n- If one of them is a sequence, the single object is broadcast to "
                   "all jobs.\n- If both are sequences, they must have the same length and are paired element-wise.\n"
                   "Most keyword arguments also accept either a single value or a sequence and follow the same "
                   "broadcasting rule.",
    .args = Descriptions({"Problems to solve.", "Clients used for solving."},
                         {"Max concurrency (``0`` lets the SDK choose)."}),
    .returns = "Results for each job. An entry can be ``None`` if all solves in that job failed.",
};

constexpr const char* kModelTypes =
    "orvane.Model | orvane.Poly | orvane.Matrix | orvane.Constraint | orvane.ConstraintList";
constexpr const char* kIntegerType = "typing.Literal['Unary', 'Linear', 'Binary', 'Default'] | orvane.IntegerEncodingMethod";
constexpr const char* kRealType =
    "typing.Literal['Random4', 'Random8', 'Random16', 'Random32'] | orvane.RealEncodingMethod";
constexpr const char* kQuadratizationType = "typing.Literal['IshikawaKZFD', 'Substitute'] | orvane.QuadratizationMethod";
constexpr const char* kEmbeddingType = "typing.Literal['Default', 'Minor', 'Clique', 'Parallel'] | orvane.EmbeddingMethod";
constexpr const char* kClientTypes = "orvane.BaseClient | orvane.CustomClientProtocol";

// The rendered signature of one registration: `each` wraps the type of every option (for
// `parallel_solve`, one value or a sequence of them).
template <class Each>
std::string Signature(const char* name, const std::string& model, const std::string& client, const std::string& dry_run,
                      const std::string& timeout, Each&& each, const std::string& tail, const std::string& result) {
    return fmt::format(
        "def {}(model: {}, client: {}, *, dry_run: {}, integer_encoding_method: {} = IntegerEncodingMethod.Default, "
        "real_encoding_method: {} = RealEncodingMethod.Random16, quadratization_method: {} = "
        "QuadratizationMethod.Substitute, substitution_multiplier: {} = 1.0, embedding_method: {} = "
        "EmbeddingMethod.Default, embedding_timeout: {} = 10.0, chain_strength: {} = 1.0, num_solves: {} = 1, "
        "filter_solution: {} = True, sort_solution: {} = True{}) -> {}",
        name, model, client, dry_run, each(kIntegerType), each(kRealType), each(kQuadratizationType), each("float"),
        each(kEmbeddingType), each(timeout), each("float"), each("int"), each("bool"), each("bool"), tail, result);
}

std::string Same(const std::string& type) { return type; }
std::string OneOrSequence(const std::string& type) { return fmt::format("collections.abc.Sequence[{0}] | {0}", type); }

template <class... Extra>
auto OptionArgs(Extra... extra) {
    return std::make_tuple(extra..., "integer_encoding_method"_a = libvek::IntegerEncodingMethod::Default,
                           "real_encoding_method"_a = libvek::RealEncodingMethod::Random16,
                           "quadratization_method"_a = libvek::QuadratizationMethod::Substitute,
                           "substitution_multiplier"_a = 1.0, "embedding_method"_a = libvek::EmbeddingMethod::Default,
                           "embedding_timeout"_a = 10.0, "chain_strength"_a = 1.0, "num_solves"_a = 1,
                           "filter_solution"_a = true, "sort_solution"_a = true);
}

}  // namespace

void BindSolveFunctions(nb::module_& m) {
    static const std::string solve_sig =
        Signature("solve", kModelTypes, "orvane._BaseClient", "typing.Literal[False] = False", "float | datetime.timedelta",
                  &Same, "", "orvane.Result[orvane._BaseClient]");
    static const std::string dry_run_sig = Signature("solve", kModelTypes, kClientTypes, "typing.Literal[True]",
                                                     "float | datetime.timedelta", &Same, "", "orvane.Result");
    static const std::string parallel_sig =
        Signature("parallel_solve", OneOrSequence(kModelTypes),
                  fmt::format("{0} | collections.abc.Sequence[{0}]", kClientTypes), "collections.abc.Sequence[bool] | bool = False",
                  "datetime.timedelta | float", &OneOrSequence, ", concurrency: int = 0", "list[orvane.Result | None]");

    std::apply([&](auto... options) {
        m.def("solve", &SolveOverload<false>, "model"_a, "client"_a, nb::kw_only(), "dry_run"_a = false, options...,
              nb::sig(solve_sig.c_str()), Doc(SolveDoc));
        m.def("solve", &SolveOverload<true>, "model"_a, "client"_a, nb::kw_only(), "dry_run"_a, options...,
              nb::sig(dry_run_sig.c_str()), Doc(DryRunDoc));
    }, OptionArgs());
    std::apply([&](auto... options) {
        m.def("parallel_solve", &ParallelSolveEntry, "model"_a, "client"_a, nb::kw_only(), "dry_run"_a = false,
              options..., "concurrency"_a = 0, nb::sig(parallel_sig.c_str()), Doc(ParallelDoc));
    }, OptionArgs());
}

void BindSolve(nb::module_& m) {
    ResultClasses classes = CreateResultClasses(m);
    BindValues(classes);
    BindSolutionLists(classes);
    BindConversions(classes);
    BindResult(classes);
    BindIntermediateMapping(classes);
    BindSolveFunctions(m);
}

}  // namespace orvane
