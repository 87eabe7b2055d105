// `BindSolve`: the results API and the functions `solve` (a normal and a dry-run overload) and
// `parallel_solve`, with the conversion of their arguments: a model-like object into a Model, a
// client into the kind it is (any object that is none of the built-in clients is a custom
// client), option names or members, seconds or a timedelta, and for `parallel_solve` each
// argument as one value for all cases or a sequence of one per case. Here too are the class
// objects of the results API, created before any of their members so that every signature that
// names one renders with its Python name, with what their sources share, and the Python face of
// `Result`: the typing descriptors `_ClientResultDescriptor` and `_EmbeddingDescriptor`, the
// members of `Result` (iteration, indexing, sorting, filtering, the best solution, the conversion
// records, the client's record, the durations, the text forms) and the per-solve split view. This
// is the one source of the module that names every client kind (solve/client_kinds.hpp).
#include <algorithm>
#include <cstdint>
#include <exception>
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
#include "client/property_binding.hpp"
#include "docstring.hpp"
#include "enum_names.hpp"
#include "integer_args.hpp"
#include "libvek/solve/parallel_solve.hpp"
#include "libvek/solve/solve.hpp"
#include "model/matrix.hpp"
#include "object_format.hpp"
#include "result/result_bindings.hpp"
#include "seconds_arg.hpp"
#include "solve/client_kinds.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

// The per-solve results of a Result, one at a time; the Python object of the view keeps the
// Result alive.
struct SplitView {
    // Index of the solve that `__next__` hands out next. Only iteration uses it: indexing, length
    // and the text forms ignore it, and `__iter__` returns a fresh view that starts again at 0.
    std::size_t position = 0;
    // Borrowed, not owned. `split` sets it, and `__iter__` copies it into the new view, whose
    // Python object keeps the view it came from alive, and through that the Result. It must not be
    // null when a solve is counted or split off.
    ResultVariant* result = nullptr;
};

// Seconds, from a float or a timedelta; in the converting pass also from anything Python turns
// into a float.
struct EmbeddingTimeout {
    double seconds = 0.0;
};

// One value for all cases, or a sequence (not a str or bytes) of one value per case; the
// sequence form is tried first.
template <class T>
struct OneOrMany {
    // A single value is stored as a vector of one, so after conversion it can't be told from a
    // sequence of length one. An empty sequence gives an empty vector and still counts as
    // converted.
    std::vector<T> values;
};

}  // namespace orvane

namespace nanobind::detail {

template <>
struct type_caster<orvane::EmbeddingTimeout> {
    NB_TYPE_CASTER(orvane::EmbeddingTimeout, const_name("float | datetime.timedelta"))
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<orvane::SecondsArg> seconds;
        // The stricter caster goes first in both passes, so a value it accepts never reaches the
        // general float conversion below.
        if (seconds.from_python(src, flags, cleanup)) {
            value.seconds = seconds.value.value;
            return true;
        }
        // nanobind first tries the overloads without implicit conversion and then with it.
        // Refusing here in the first pass leaves an exact match elsewhere its chance before an
        // arbitrary object is turned into a float.
        if ((flags & (uint8_t) cast_flags::convert) == 0) return false;
        const double x = PyFloat_AsDouble(src.ptr());
        // PyFloat_AsDouble reports failure as -1.0, which is also a possible value, so the error
        // indicator decides. A real -1.0 passes as -1.0; for a failure the Python error is
        // cleared, because a caster reports a mismatch by returning false and must leave no
        // exception pending.
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.seconds = x;
        return true;
    }
    // The type is used for arguments only. The null handle tells nanobind that there is no
    // conversion back to Python.
    static handle from_cpp(orvane::EmbeddingTimeout, rv_policy, cleanup_list*) noexcept { return handle(); }
};

template <class T>
struct type_caster<orvane::OneOrMany<T>> {
    using Element = make_caster<T>;
    // The text lists the sequence form first, as for bool: `collections.abc.Sequence[bool] |
    // bool`. Element::Name comes from the caster of T, so the text follows whatever that caster
    // accepts.
    NB_TYPE_CASTER(orvane::OneOrMany<T>, const_name("collections.abc.Sequence[") + Element::Name + const_name("] | ") +
                                             Element::Name)

    // Not noexcept: the list of values may fail to allocate, which reaches Python as MemoryError.
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) {
        PyObject* p = src.ptr();
        // A str is a sequence to Python too. Without the exclusion an option name such as 'Unary'
        // would be taken apart into five one-letter items instead of being read as one value.
        if (PySequence_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p)) {
            // A failed attempt is no final refusal: the same object is tried once more as a single
            // T below. An object that is both a sequence and a valid T is therefore taken whole
            // only when its items did not convert.
            if (FromSequence(src, flags, cleanup)) return true;
        }
        Element element;
        if (!element.from_python(src, flags, cleanup)) return false;
        value.values.assign(1, element.operator cast_t<T>());
        return true;
    }

    static handle from_cpp(const orvane::OneOrMany<T>&, rv_policy, cleanup_list*) noexcept { return handle(); }

private:
    // Converts every item or none. The results collect in a local vector and reach `value` only at
    // the end, so a failure halfway leaves nothing behind for the single-value attempt that
    // follows.
    bool FromSequence(handle src, uint8_t flags, cleanup_list* cleanup) {
        PyObject* items = src.ptr();
        // A sequence that is no list or tuple is read through a tuple, which lives for the call
        // since the converted elements may refer into its items.
        if (!PyList_Check(items) && !PyTuple_Check(items)) {
            // PySequence_Tuple returns a new reference, or null with a Python error set. The error
            // is cleared since the caller still has another form to try; on success the cleanup
            // list takes over the reference and drops it after the call.
            items = PySequence_Tuple(items);
            if (items == nullptr) {
                PyErr_Clear();
                return false;
            }
            cleanup->append(items);
        }
        // The PySequence_Fast macros read the object's storage directly and are valid for a list
        // or a tuple only, which the step above guarantees. The items they return are borrowed
        // references.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        std::vector<T> values;
        values.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            // nanobind turns None into a null pointer for a bound class, and a plain object
            // argument accepts it as it is. Refusing it here keeps null pointers out of the model
            // list, whose entries are dereferenced without a check.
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
// The constraint is copied into a shared object owned by the new Model, and the objective stays
// that of a default-constructed Model.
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
    // The pointee type selects the ToModel overload at compile time, so a new alternative in
    // ModelArg needs an overload of its own above. The pointer must not be null.
    return std::visit([](const auto* m) { return ToModel(*m); }, model);
}

// The client argument for `object`: the first built-in kind it is an instance of, else the
// custom client `custom` (which wraps the same object).
template <class... Clients>
ClientArgument ClientArgumentOf(nb::handle object, const CustomClientWrapper& custom, libvek::ClientKinds<Clients...>) {
    // The fallback is set first and replaced only on a match. The result points either at `custom`
    // or at the C++ object inside `object`, so the caller has to keep both alive for as long as it
    // uses the returned argument.
    ClientArgument client = &custom;
    // Returns true on a match, which stops the `||` fold below. If an object is an instance of two
    // listed kinds, the one that stands earlier in the list wins.
    auto is = [&]<class Client>(std::type_identity<Client>) {
        // The wrapper is the fallback and not a class to look for, so its turn in the list is
        // skipped at compile time.
        if constexpr (std::is_same_v<Client, CustomClientWrapper>) {
            return false;
        } else {
            const Client* builtin = nullptr;
            // With conversion switched off, only a real instance matches and the pointer refers to
            // the caller's own object, not to a converted temporary. None casts to a null pointer,
            // so the null test sends it on to the custom client.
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
    // The model, the wrapper and the client argument are locals, so they live until Solve has
    // returned; the client argument may point at the wrapper.
    const Model model = ToModel(model_arg);
    const std::int64_t num_solves = num_solves_arg.value;
    // The check has to precede the cast to unsigned below, where -1 would become
    // 18446744073709551615. Zero passes. nanobind raises std::invalid_argument in Python as
    // ValueError.
    if (num_solves < 0) throw std::invalid_argument(libvek::kNegativeNumSolvesMessage);
    // Built for every call, even when the object turns out to be a built-in client, because
    // ClientArgumentOf needs the fallback ready before it looks.
    const CustomClientWrapper custom(client_object);
    const ClientArgument client = ClientArgumentOf(client_object, custom, SolveKinds{});
    // The fields are filled by position. The dry-run field comes from the template parameter,
    // since the flag argument itself is unnamed and serves only to select the overload.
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
    // `models` stores the addresses of elements of `converted`, so that vector must never
    // reallocate. Room for all arguments is an upper bound: with one Model and two Polys, three
    // pointers are stored and two of the three reserved places are used.
    converted.reserve(model_args.values.size());
    std::vector<const Model*> models;
    models.reserve(model_args.values.size());
    for (const ModelArg& arg : model_args.values) {
        // The alternative is itself a pointer, so get_if yields a pointer to a pointer, and one
        // dereference gives the address of the Python-owned Model.
        if (const auto* model = std::get_if<const Model*>(&arg)) {
            models.push_back(*model);
        } else {
            models.push_back(&converted.emplace_back(ToModel(arg)));
        }
    }
    std::vector<CustomClientWrapper> customs;
    // As with the models, `clients` may point into this vector, so it gets its full size up front.
    // One wrapper is added per client, built-in or custom, which makes the reserved count exact.
    customs.reserve(client_objects.values.size());
    std::vector<ClientArgument> clients;
    clients.reserve(client_objects.values.size());
    for (const nb::object& object : client_objects.values)
        clients.push_back(ClientArgumentOf(object, customs.emplace_back(object), SolveKinds{}));

    // Each option keeps the length it was given: a single value is still a list of one here. No
    // lengths are compared and nothing is repeated per job in this function; the lists go to
    // ParallelSolve as they are.
    libvek::ParallelArguments arguments;
    arguments.integer_encoding_method = std::move(integer.values);
    arguments.real_encoding_method = std::move(real.values);
    arguments.quadratization_method = std::move(quadratization.values);
    arguments.substitution_multiplier = std::move(substitution_multiplier.values);
    arguments.embedding_method = std::move(embedding.values);
    // The wrapper types exist for argument conversion only. Timeouts and solve counts are
    // unwrapped one by one into plain numbers, in the order given.
    for (const EmbeddingTimeout& t : timeout.values) arguments.embedding_timeout.push_back(t.seconds);
    arguments.chain_strength = std::move(chain_strength.values);
    arguments.dry_run.assign(dry_run.values.begin(), dry_run.values.end());
    for (const Int64Arg& n : num_solves.values) arguments.num_solves.push_back(n.value);
    arguments.filter_solution.assign(filter_solution.values.begin(), filter_solution.values.end());
    arguments.sort_solution.assign(sort_solution.values.begin(), sort_solution.values.end());
    arguments.concurrency = concurrency.value;

    // Moving these vectors hands over pointers only. What they point at stays in `converted`,
    // `customs` and the argument lists, all of which outlive the call.
    auto slots = libvek::ParallelSolve(std::move(models), std::move(clients), arguments);
    instances::ReserveRoom(slots.size());
    nb::list results;
    // An empty slot becomes None and is not dropped, so index k of the list is always slot k. A
    // filled slot is moved into its Python object, not copied.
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

// The order has to be that of the bound parameters: the leading texts for model and client, the
// eleven options from `dry_run` to `sort_solution`, then the trailing ones. That makes 13 texts
// for `solve` and, with concurrency, 14 for `parallel_solve`.
std::vector<std::string> Descriptions(std::vector<std::string> leading, std::vector<std::string> trailing = {}) {
    leading.insert(leading.end(), kOptionDescriptions.begin(), kOptionDescriptions.end());
    leading.insert(leading.end(), trailing.begin(), trailing.end());
    return leading;
}

// Built during static initialization, which runs from top to bottom within a source.
// kOptionDescriptions must therefore stay above this constant, or its texts would be read before
// they exist.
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

// Made from SolveDoc during static initialization, so it has to stay below it.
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

// These type texts are for display in the rendered signatures only; the casters decide what is
// accepted. A new option member or model form has to be added to its text by hand, as nothing
// links the two.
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
    // The placeholders are filled by position. The defaults are written out as text and must agree
    // with the values in OptionArgs. `dry_run` brings its own default inside its text, because the
    // dry-run overload has none, and `tail` adds parameters after the last option, with its own
    // leading comma.
    return fmt::format(
        "def {}(model: {}, client: {}, *, dry_run: {}, integer_encoding_method: {} = IntegerEncodingMethod.Default, "
        "real_encoding_method: {} = RealEncodingMethod.Random16, quadratization_method: {} = "
        "QuadratizationMethod.Substitute, substitution_multiplier: {} = 1.0, embedding_method: {} = "
        "EmbeddingMethod.Default, embedding_timeout: {} = 10.0, chain_strength: {} = 1.0, num_solves: {} = 1, "
        "filter_solution: {} = True, sort_solution: {} = True{}) -> {}",
        name, model, client, dry_run, each(kIntegerType), each(kRealType), each(kQuadratizationType), each("float"),
        each(kEmbeddingType), each(timeout), each("float"), each("int"), each("bool"), each("bool"), tail, result);
}

// The identity wrapper for `solve`, where an option takes one value; `parallel_solve` passes
// OneOrSequence in its place.
std::string Same(const std::string& type) { return type; }
// For `int` the result is `collections.abc.Sequence[int] | int`, the same order in which the
// caster of OneOrMany tries the two forms.
std::string OneOrSequence(const std::string& type) { return fmt::format("collections.abc.Sequence[{0}] | {0}", type); }

template <class... Extra>
auto OptionArgs(Extra... extra) {
    // nanobind matches these annotations to the C++ parameters by position, so their order must be
    // that of the entry functions. Each default is cast to a Python object right here, which
    // requires the option enums to be registered before this runs. A changed default must be
    // changed in the text of Signature too.
    return std::make_tuple(extra..., "integer_encoding_method"_a = libvek::IntegerEncodingMethod::Default,
                           "real_encoding_method"_a = libvek::RealEncodingMethod::Random16,
                           "quadratization_method"_a = libvek::QuadratizationMethod::Substitute,
                           "substitution_multiplier"_a = 1.0, "embedding_method"_a = libvek::EmbeddingMethod::Default,
                           "embedding_timeout"_a = 10.0, "chain_strength"_a = 1.0, "num_solves"_a = 1,
                           "filter_solution"_a = true, "sort_solution"_a = true);
}

}  // namespace

void BindSolveFunctions(nb::module_& m) {
    // The normal overload is typed with the base client and returns a Result of that client type,
    // while the dry run also admits custom clients and returns a bare Result.
    static const std::string solve_sig =
        Signature("solve", kModelTypes, "orvane._BaseClient", "typing.Literal[False] = False", "float | datetime.timedelta",
                  &Same, "", "orvane.Result[orvane._BaseClient]");
    static const std::string dry_run_sig = Signature("solve", kModelTypes, kClientTypes, "typing.Literal[True]",
                                                     "float | datetime.timedelta", &Same, "", "orvane.Result");
    static const std::string parallel_sig =
        Signature("parallel_solve", OneOrSequence(kModelTypes),
                  fmt::format("{0} | collections.abc.Sequence[{0}]", kClientTypes), "collections.abc.Sequence[bool] | bool = False",
                  "datetime.timedelta | float", &OneOrSequence, ", concurrency: int = 0", "list[orvane.Result | None]");

    // std::apply spreads the shared options into the argument list of `def`. Everything behind
    // `kw_only` must be passed by name, so just the model and the client can be positional.
    std::apply([&](auto... options) {
        m.def("solve", &SolveOverload<false>, "model"_a, "client"_a, nb::kw_only(), "dry_run"_a = false, options...,
              nb::sig(solve_sig.c_str()), Doc(SolveDoc));
        // `dry_run` has no default here, so a call that leaves it out can't match this overload
        // and `solve(m, c)` always goes to the normal one.
        m.def("solve", &SolveOverload<true>, "model"_a, "client"_a, nb::kw_only(), "dry_run"_a, options...,
              nb::sig(dry_run_sig.c_str()), Doc(DryRunDoc));
    }, OptionArgs());
    std::apply([&](auto... options) {
        // Concurrency follows the options because it is the last parameter of ParallelSolveEntry.
        m.def("parallel_solve", &ParallelSolveEntry, "model"_a, "client"_a, nb::kw_only(), "dry_run"_a = false,
              options..., "concurrency"_a = 0, nb::sig(parallel_sig.c_str()), Doc(ParallelDoc));
    }, OptionArgs());
}

void BindSolve(nb::module_& m) {
    // Creates all the classes before the first member is bound, and the functions come last. The
    // caller must have registered the option enums and the client classes by then: the enums are
    // cast as defaults, and the client classes are asked for their Python names while Result is
    // bound.
    ResultClasses classes = CreateResultClasses(m);
    BindValues(classes);
    BindSolutionLists(classes);
    BindConversions(classes);
    BindResult(classes);
    BindIntermediateMapping(classes);
    BindSolveFunctions(m);
}

const nb::docstring& IndexDoc() {
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // each registration that uses it.
    static const nb::docstring doc{
        .summary = "Return the element at the index.",
        .description = "A negative index counts from the end, as in a Python list.",
        .args = {"self", "The index of the element."},
        .raises = {{"IndexError", "The index is out of range."}},
    };
    return doc;
}

// The binder of the typing descriptors uses these names to write signatures as text. A type
// without a registered Python class has no attributes to read, so registration must come first.
std::string PythonTypeName(nb::handle type) {
    return nb::cast<std::string>(type.attr("__module__")) + "." + nb::cast<std::string>(type.attr("__qualname__"));
}

std::pair<libvek::Poly, libvek::Poly> MappingViewBase::Take() {
    if (AtEnd()) StopIteration();
    // Advancing happens before the entry is read, so if reading it throws, the next call goes on
    // with the following entry instead of repeating this one.
    libvek::IntermediateMappingIterator it(*mapping, position++);
    auto [id, expression] = *it;
    // The mapping yields the key as a bare id. It becomes a Poly with the mapping's source
    // allocator, so that Python sees a variable expression and not a number.
    return {libvek::Poly(mapping->source_allocator, libvek::Symbols::One(id)), std::move(expression)};
}

// Each variable is the scope of the classes nested in it, so a parent must be declared above its
// children: Result before ModelConversion, that one before IntermediateMapping, and the mapping
// before its three views.
ResultClasses CreateResultClasses(nb::module_& m) {
    nb::class_<libvek::Values> values(m, "Values", "Mapping from variables to numeric values in a solution.");
    nb::class_<ValuesKeysView> values_keys(values, "KeysView", "View of keys in :class:`~orvane.Values`.");
    nb::class_<ValuesValuesView> values_values(values, "ValuesView", "View of values in :class:`~orvane.Values`.");
    nb::class_<ValuesItemsView> values_items(values, "ItemsView",
                                             "View of key-value pairs in :class:`~orvane.Values`.");
    // `is_generic` makes the class subscriptable at run time, so that `Result[Client]` works in
    // Python, while the signature text gives type checkers the matching generic base.
    nb::class_<ResultVariant> result(m, "Result", nb::is_generic(), nb::sig("class Result(typing.Generic[_BaseClient_co])"),
                                     "Container of optimization solutions and conversion/runtime metadata.");
    nb::class_<libvek::Solution> solution(result, "Solution", "Single solution entry in :class:`~orvane.Result`.");
    nb::class_<libvek::SolutionListView> solution_list(result, "SolutionList", "List-like view of solutions.");
    nb::class_<SolutionListIterator> solution_iterator(solution_list, "Iterator");
    nb::class_<ValuesList> values_list(result, "ValuesList", "List-like view of value mappings for solutions.");
    nb::class_<ValuesListIterator> values_list_iterator(values_list, "Iterator");
    nb::class_<SplitView> split_view(
        result, "SplitView", "List-of-list-like view of solutions that splits solutions by independent solves.");
    nb::class_<libvek::ModelConversion> model_conversion(result, "ModelConversion",
                                                         "Model conversion details used during solving.");
    nb::class_<libvek::GraphConversion> graph_conversion(result, "GraphConversion",
                                                         "Graph embedding conversion details used during solving.");
    nb::class_<libvek::IntermediateMapping> mapping(
        model_conversion, "IntermediateMapping",
        "Mapping between original and intermediate variables during model conversion.");
    nb::class_<IntermediateMappingKeysView> mapping_keys(
        mapping, "KeysView", "View of keys in :class:`~orvane.Result.ModelConversion.IntermediateMapping`.");
    nb::class_<IntermediateMappingValuesView> mapping_values(
        mapping, "ValuesView", "View of values in :class:`~orvane.Result.ModelConversion.IntermediateMapping`.");
    nb::class_<IntermediateMappingItemsView> mapping_items(
        mapping, "ItemsView", "View of key-value pairs in :class:`~orvane.Result.ModelConversion.IntermediateMapping`.");
    nb::class_<ChainBreakFractions> chain_breaks(graph_conversion, "ChainBreakFractions",
                                                 "List-like view of chain break fractions.");
    nb::class_<ChainBreakIterator> chain_break_iterator(chain_breaks, "Iterator");
    // Filled by position, in member order. Result and its split view go in as plain type objects,
    // without their C++ type; BindResult borrows them back as typed classes to add the members.
    return {values,           values_keys,          values_values,    values_items,     nb::borrow<nb::type_object>(result),
            solution,         solution_list,        solution_iterator, values_list,     values_list_iterator,
            nb::borrow<nb::type_object>(split_view),  model_conversion,     graph_conversion, mapping,          mapping_keys,
            mapping_values,   mapping_items,        chain_breaks,     chain_break_iterator};
}

namespace {

using libvek::ResultParts;
using libvek::Solution;

// Gives the members of Result one view that does not depend on the client kind. The getters below
// return references taken through the temporary ResultParts, so its parts must refer to the
// storage of the result and not hold copies. They stay valid only while the result does.
ResultParts PartsOf(ResultVariant& result) {
    return std::visit([](auto& r) { return r.Parts(); }, result);
}

double Sum(const std::vector<double>& values) {
    double total = 0.0;
    for (const double v : values) total += v;
    return total;
}

// The record of the last solve in its Python form; None when the result keeps none.
nb::object ClientResult(ResultVariant& result) {
    return std::visit(
        [](auto& r) -> nb::object {
            using Client = typename std::remove_cvref_t<decltype(r)>::ClientType;
            // Both tests are needed: the list can be empty, and its last entry can hold nothing.
            // Earlier entries are not looked at, so a missing last record gives None even if an
            // earlier solve left one.
            if (r.client_results.empty() || !r.client_results.back()) return nb::none();
            return PythonKind<Client>::ClientResult(*r.client_results.back());
        },
        result);
}

// "best" (when the result is not empty) and the nine attributes after it, each read from the
// Python object as its attribute of that name.
constexpr const char* kFieldNames[] = {"solutions",     "filter_solution", "num_solves",     "intermediate",
                                       "embedding",     "client_result",   "total_time",     "execution_time",
                                       "response_time"};

// Reads the value through Python, so the property getters below do the conversion. The `r` format
// is used for the repr only; with one solve both forms print `"num_solves": 1`.
std::string FormatResultField(nb::handle self, bool repr, const char* name) {
    const nb::object value = self.attr(name);
    return repr ? fmt::format("\"{}\": {:r}", name, value) : fmt::format("\"{}\": {}", name, value);
}

std::string ResultToString(nb::handle self, bool repr) {
    std::vector<std::string> entries;
    // `best` raises when there is no solution, so an empty result leaves the entry out and its
    // text starts with "solutions".
    if (nb::len(self) != 0) entries.push_back(FormatResultField(self, repr, "best"));
    for (const char* name : kFieldNames) entries.push_back(FormatResultField(self, repr, name));
    std::string joined;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k != 0) joined += ", ";
        joined += entries[k];
    }
    // Doubled braces print as single ones. With the joined text X, the repr is `Result({X})` and
    // the plain form is `{X}`.
    return repr ? fmt::format("Result({{{}}})", joined) : fmt::format("{{{}}}", joined);
}

// Follows the pretty-printer protocol of IPython and prints the same entries in the same order as
// ResultToString. A field added to kFieldNames has to be added here by hand.
void ResultReprPretty(nb::handle self, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    // The printer sets `cycle` when this object is already being printed further out. A short
    // placeholder ends the recursion before any attribute is read.
    if (cycle) {
        p.Text("Result(...)");
        return;
    }
    nb::object group = p.Open("Result({", "})");
    p.TightBreak();
    // For values that print themselves over several lines: the label goes out first, then the
    // printer descends into the object, then the separator. The plain values below are written as
    // finished text instead.
    auto nested = [&](const char* name) {
        p.Text(fmt::format("\"{}\": ", name));
        p.Nested(self.attr(name));
        p.Separator();
    };
    if (nb::len(self) != 0) nested("best");
    nested("solutions");
    // `attr` returns an accessor, not the value. Wrapping it in nb::object fetches the attribute
    // and gives fmt a type it can format.
    p.Text(fmt::format("\"filter_solution\": {},", nb::object(self.attr("filter_solution"))));
    p.Break();
    p.Text(fmt::format("\"num_solves\": {},", nb::object(self.attr("num_solves"))));
    p.Break();
    nested("intermediate");
    const nb::object embedding = self.attr("embedding");
    p.Text("\"embedding\": ");
    // The embedding is None when the result has none. None has no `_repr_pretty_`, so it takes the
    // second branch and prints as the text None.
    if (nb::hasattr(embedding, "_repr_pretty_")) {
        p.Nested(embedding);
    } else {
        p.Text(fmt::format("{}", embedding));
    }
    p.Separator();
    const nb::object client_result = self.attr("client_result");
    p.Text("\"client_result\": ");
    // A client result can be any Python object, so its own pretty form is preferred and the repr
    // comes next. A plain string 'ok', for example, is printed with its quotes.
    if (nb::hasattr(client_result, "_repr_pretty_")) {
        p.Nested(client_result);
    } else if (nb::hasattr(client_result, "__repr__")) {
        p.Text(fmt::format("{:r}", client_result));
    } else {
        p.Text(fmt::format("{}", client_result));
    }
    p.Separator();
    // The repr form is used for durations, so one second reads `datetime.timedelta(seconds=1)` and
    // not `0:00:01`.
    p.Text(fmt::format("\"total_time\": {:r},", nb::object(self.attr("total_time"))));
    p.Break();
    p.Text(fmt::format("\"execution_time\": {:r},", nb::object(self.attr("execution_time"))));
    p.Break();
    p.Text(fmt::format("\"response_time\": {:r},", nb::object(self.attr("response_time"))));
    // The last entry ends with a tight break where the others use a normal one, mirroring the
    // break after the opening brace. The group has to be closed as the very last step.
    p.TightBreak();
    Pretty::Close(group);
}

// The per-solve result of solve `solve` as a new Python Result.
ResultVariant SplitSolve(const SplitView& view, std::size_t solve) {
    // The visit keeps the client kind: the split result goes into the same variant type as the one
    // it came from. No range is checked here, so callers pass an index below SolveCount.
    return std::visit([&](const auto& r) { return ResultVariant(r.SplitSolve(solve)); }, *view.result);
}

// Read from the Result at each call and not stored in the view, so length, iteration and indexing
// all go by the current count.
std::size_t SolveCount(const SplitView& view) { return PartsOf(*view.result).solutions.NumSolves(); }

// Splits off every solve and turns it into a temporary Python Result just to print it, so the cost
// grows with the number and size of the solves.
std::string SplitViewText(const SplitView& view, bool repr) {
    return JoinObjects(SolveCount(view), repr, [&](std::size_t k) { return nb::cast(SplitSolve(view, k)); });
}

const nb::docstring SortDoc{.summary = "Sort solutions by feasibility and objective value."};
const nb::docstring BestDoc{
    .summary = "Best solution in the result set.",
    .description = "The best solution is the feasible solution with the smallest objective value. When "
                   ":attr:`~orvane.Result.filter_solution` is ``True``, the result holds only the feasible solutions, "
                   "so this property raises as soon as the result is empty.",
    .returns = "The solution that has the smallest objective value among the feasible solutions.",
    .raises = {{"RuntimeError", "The result holds no solution, or it holds no feasible solution."}},
};
const nb::docstring SolutionsDoc{.summary = "View of all solutions."};
const nb::docstring FilterDoc{.summary = "Whether to filter out infeasible solutions."};
const nb::docstring NumSolvesDoc{.summary = "Number of solve executions aggregated."};
const nb::docstring SplitDoc{.summary = "Split view for each independent solve."};
const nb::docstring IntermediateDoc{.summary = "Model conversion information."};
const nb::docstring EmbeddingDoc{.summary = "Graph embedding information."};
const nb::docstring ClientResultDoc{
    .summary = "Solver/client result.",
    .description = "The raw response of the machine. Its type depends on the client that solved the model. It is "
                   "``None`` when the solve kept no client result, as after a conversion only run.",
};
const nb::docstring TotalTimeDoc{.summary = "Total time including conversion and solve."};
const nb::docstring ExecutionTimeDoc{.summary = "The time the solver used to solve the problem."};
const nb::docstring ResponseTimeDoc{
    .summary = "The time between sending the request and receiving the response from the solver."};

// Types for static type checkers only: which client result and which embedding a Result of each
// client kind has. Never instantiated; their overloads fail when called.
struct ClientResultDescriptor {};
struct EmbeddingDescriptor {};

// nanobind raises a std::exception in Python as RuntimeError. The overloads that call this exist
// for their signatures alone.
[[noreturn]] void TypingOnly() { throw std::exception(); }

// The `Result[...]` and return texts of the descriptors' overloads, one per kind that names a
// type, from the kinds list.
template <class... Clients>
void BindDescriptorOverloads(nb::class_<ClientResultDescriptor>& client_results,
                             nb::class_<EmbeddingDescriptor>& embeddings, libvek::ClientKinds<Clients...>) {
    const std::string result = PythonTypeName(nb::type<ResultVariant>());
    std::vector<std::string> embedding_kinds;
    auto one = [&]<class Client>(std::type_identity<Client>) {
        // Recorded before the early return below, so a client kind without a named result type
        // still counts among those that have an embedding.
        if constexpr (libvek::SolveChainTraits<Client>::form == libvek::ChainForm::Embedding)
            embedding_kinds.push_back(fmt::format("{}[{}]", result, PythonTypeName(nb::type<Client>())));
        const std::string type = PythonKind<Client>::ClientResultType();
        // A kind without a type text gets no overload of its own, and type checkers fall through
        // to the general one below, which says None.
        if (type.empty()) return;
        const std::string sig = fmt::format("def __get__(self, instance: {}[{}], owner: typing.Any) -> {}", result,
                                            PythonTypeName(nb::type<Client>()), type);
        client_results.def("__get__", [](const ClientResultDescriptor&, ResultVariant, nb::handle) { TypingOnly(); },
                           nb::arg("instance"), nb::arg("owner").none(), nb::sig(sig.c_str()));
    };
    (one(std::type_identity<Clients>{}), ...);
    // Has to be registered after the specific overloads: type checkers take the first one that
    // matches, and an instance typed as Any would hide all that come later.
    client_results.def("__get__", [](const ClientResultDescriptor&, nb::handle, nb::handle) { TypingOnly(); },
                       nb::arg("instance").none(), nb::arg("owner").none(),
                       nb::sig("def __get__(self, instance: typing.Any, owner: typing.Any) -> None"));

    // Without any embedding kind the instance type would be an empty text and the signature
    // malformed, so only the general overload is bound then.
    if (!embedding_kinds.empty()) {
        std::string instance;
        // The separator goes in front of each entry but the first. Two kinds A and B in a module m
        // give `orvane.Result[m.A] | orvane.Result[m.B]`.
        for (const auto& kind : embedding_kinds) instance += (instance.empty() ? "" : " | ") + kind;
        const std::string sig = fmt::format("def __get__(self, instance: {}, owner: typing.Any) -> {}", instance,
                                            PythonTypeName(nb::type<libvek::GraphConversion>()));
        embeddings.def("__get__", [](const EmbeddingDescriptor&, ResultVariant, nb::handle) { TypingOnly(); },
                       nb::arg("instance"), nb::arg("owner").none(), nb::sig(sig.c_str()));
    }
    // Last for the same reason as above. It covers the client kinds that solve without an
    // embedding, for which the property returns None.
    embeddings.def("__get__", [](const EmbeddingDescriptor&, nb::handle, nb::handle) { TypingOnly(); },
                   nb::arg("instance").none(), nb::arg("owner").none(),
                   nb::sig("def __get__(self, instance: typing.Any, owner: typing.Any) -> None"));
}

// The return text of `client_result`: each kind's type in kind order, "object" for a custom
// client's, then None; a type that several kinds share is named once.
template <class... Clients>
std::string ClientResultSignature(libvek::ClientKinds<Clients...>) {
    std::string types;
    std::vector<std::string> named;
    // For the types A, B, A and an empty one, the text becomes `A | B | object | None`. Each name
    // brings its own trailing separator, which the final None always closes.
    auto one = [&]<class Client>(std::type_identity<Client>) {
        std::string type = PythonKind<Client>::ClientResultType();
        if (type.empty()) type = "object";
        if (std::find(named.begin(), named.end(), type) != named.end()) return;
        types += type + " | ";
        // The move empties `type`, so it must come after the text has been appended.
        named.push_back(std::move(type));
    };
    (one(std::type_identity<Clients>{}), ...);
    return fmt::format("def client_result(self) -> {}None", types);
}

}  // namespace

void BindResult(ResultClasses& classes) {
    // Both helper classes are nested in Result. Their overloads name Result, GraphConversion and
    // the client classes through their Python types, so all of these must be registered at this
    // point.
    nb::class_<ClientResultDescriptor> client_results(classes.result, "_ClientResultDescriptor");
    nb::class_<EmbeddingDescriptor> embeddings(classes.result, "_EmbeddingDescriptor");
    BindDescriptorOverloads(client_results, embeddings, SolveKinds{});

    static const std::string client_result_sig = ClientResultSignature(SolveKinds{});
    nb::borrow<nb::class_<ResultVariant>>(classes.result)
        .def("__iter__", [](ResultVariant& self) { return PartsOf(self).solutions.Cursor(); }, nb::keep_alive<0, 1>())
        .def("__len__", [](ResultVariant& self) { return PartsOf(self).solutions.size(); })
        .def("__getitem__", [](ResultVariant& self, Int64Arg key) -> const Solution& {
            const auto& solutions = PartsOf(self).solutions;
            // Negative keys are mapped first: with three solutions, -1 becomes 2. The solution is
            // returned by reference into the list, and `reference_internal` keeps the Result alive
            // for as long as Python holds it.
            return solutions[libvek::NormalizeListIndex(key.value, solutions.size())];
        }, nb::arg("key"), nb::rv_policy::reference_internal, Doc(IndexDoc()))
        .def("sort", [](ResultVariant& self) {
            const ResultParts parts = PartsOf(self);
            // Sort changes the order in place, and Realign must run after it on the same parts, so
            // that it sees the new order.
            parts.solutions.Sort();
            parts.Realign();
        }, Doc(SortDoc))
        .def_prop_ro("best", [](ResultVariant& self) -> const Solution& { return PartsOf(self).solutions.Best(); },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(BestDoc))
        .def_prop_ro("solutions",
                     [](ResultVariant& self) -> const libvek::SolutionListView& { return PartsOf(self).solutions; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(SolutionsDoc))
        .def_prop_rw("filter_solution", [](ResultVariant& self) { return PartsOf(self).solutions.FilterSolution(); },
                     [](ResultVariant& self, bool on) {
                         const ResultParts parts = PartsOf(self);
                         // Switching the filter changes which solutions the list shows, so Realign
                         // follows here just as it does after sorting.
                         parts.solutions.SetFilter(on);
                         parts.Realign();
                     }, Doc(FilterDoc))
        .def_prop_ro("num_solves", [](ResultVariant& self) { return PartsOf(self).solutions.NumSolves(); },
                     Doc(NumSolvesDoc))
        .def_prop_ro("split", [](ResultVariant& self) { return SplitView{0, &self}; },
                     nb::for_getter(nb::keep_alive<0, 1>()), Doc(SplitDoc))
        .def_prop_ro("intermediate",
                     [](ResultVariant& self) -> const libvek::ModelConversion& { return PartsOf(self).intermediate; },
                     nb::for_getter(nb::rv_policy::reference_internal), Doc(IntermediateDoc))
        .def_prop_ro("embedding", [](ResultVariant& self) -> const libvek::GraphConversion* {
            auto& embedding = PartsOf(self).embedding;
            // A pointer makes the missing case expressible: nanobind turns null into None.
            // Otherwise it points into the result, which `reference_internal` keeps alive.
            return embedding ? &*embedding : nullptr;
        }, nb::for_getter(nb::rv_policy::reference_internal), Doc(EmbeddingDoc))
        .def_prop_ro("client_result", &ClientResult, nb::for_getter(nb::sig(client_result_sig.c_str())),
                     Doc(ClientResultDoc))
        .def_prop_ro("total_time",
                     [](ResultVariant& self) { return MillisecondsToTimedelta(PartsOf(self).timing.total_time); },
                     nb::for_getter(nb::sig("def total_time(self) -> datetime.timedelta")), Doc(TotalTimeDoc))
        .def_prop_ro("execution_time",
                     [](ResultVariant& self) { return MillisecondsToTimedelta(Sum(PartsOf(self).timing.execution_times)); },
                     nb::for_getter(nb::sig("def execution_time(self) -> datetime.timedelta")), Doc(ExecutionTimeDoc))
        .def_prop_ro("response_time",
                     [](ResultVariant& self) { return MillisecondsToTimedelta(Sum(PartsOf(self).timing.response_times)); },
                     nb::for_getter(nb::sig("def response_time(self) -> datetime.timedelta")), Doc(ResponseTimeDoc))
        .def("__repr__", [](nb::handle self) { return ResultToString(self, true); },
             nb::sig("def __repr__(self) -> str"))
        .def("__str__", [](nb::handle self) { return ResultToString(self, false); }, nb::sig("def __str__(self) -> str"))
        .def("_repr_pretty_", [](nb::handle self, nb::handle printer, bool cycle) {
            ResultReprPretty(self, printer, cycle);
        }, nb::sig("def _repr_pretty_(self, arg0: object, arg1: bool, /) -> None"));

    nb::borrow<nb::class_<SplitView>>(classes.split_view)
        .def("__iter__", [](const SplitView& self) { return SplitView{0, self.result}; }, nb::keep_alive<0, 1>())
        .def("__next__", [](SplitView& self) {
            // The end test reads the count anew and leaves the position alone, so a finished
            // iterator stays finished. With three solves it yields 0, 1 and 2 and then stops.
            if (self.position >= SolveCount(self)) StopIteration();
            // The split result is a new object, and `keep_alive` ties it to this iterator, which
            // in turn holds the view and the Result.
            return SplitSolve(self, self.position++);
        }, nb::keep_alive<0, 1>())
        .def("__getitem__", [](const SplitView& self, Int64Arg key) {
            // Works from the key alone and leaves the position as it is, so indexing during a loop
            // does not disturb the iteration.
            return SplitSolve(self, libvek::NormalizeListIndex(key.value, SolveCount(self)));
        }, nb::arg("key"), nb::keep_alive<0, 1>(), Doc(IndexDoc()))
        .def("__len__", &SolveCount)
        .def("__bool__", [](const SplitView& self) { return SolveCount(self) != 0; })
        .def("__repr__", [](const SplitView& self) { return "Result.SplitView([" + SplitViewText(self, true) + "])"; })
        .def("__str__", [](const SplitView& self) { return "[" + SplitViewText(self, false) + "]"; });
}

}  // namespace orvane
