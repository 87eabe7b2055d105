// The solve driver: one `solve` call once its arguments are converted. It resolves option names,
// counts the model's variables, asks the client kind for its acceptable degrees, converts the
// model once, runs the kind's solve chain (or its dry run), judges the failed solves and builds
// the Result of the client's kind.
//
// The driver is written over a list of client kinds, `ClientKinds<C...>`, whose order is the kind
// index of the client argument and of the result variant; the module instantiates it with the
// kinds it has.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "libvek/embedding/embedding_method.hpp"
#include "libvek/model/conversion_options.hpp"
#include "libvek/model/model.hpp"
#include "libvek/result/result.hpp"
#include "libvek/runtime/enum_names.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/solve/assemble_result.hpp"
#include "libvek/solve/solve_chain.hpp"

namespace libvek {

// The Result of one of the kinds, alternative index = kind. A class of its own rather than the
// plain std::variant, so that no binding layer takes it for a variant to unpack.
template <class... Clients>
struct ResultVariantOf : std::variant<Result<Clients>...> {
    using std::variant<Result<Clients>...>::variant;
};

// The client kinds in kind order.
template <class... Clients>
struct ClientKinds {
    // One alternative per kind; the client itself is not owned.
    using ClientArgument = std::variant<const Clients*...>;
    using ResultVariant = ResultVariantOf<Clients...>;
};

inline constexpr const char* kAllSolvesFailedMessage = "all solves failed";
inline constexpr const char* kSomeSolvesFailedMessage = "{} cases out of {} solves failed";
inline constexpr const char* kNegativeNumSolvesMessage = "num_solves must be greater than or equal to 0";

// The options of one `solve` call as the Python function converted them (names not resolved
// yet). The referenced values live for the call.
struct SolveArguments {
    const Model& model;
    const EnumArg<IntegerEncodingMethod>& integer_encoding_method;
    const EnumArg<RealEncodingMethod>& real_encoding_method;
    const EnumArg<QuadratizationMethod>& quadratization_method;
    double substitution_multiplier;
    const EnumArg<EmbeddingMethod>& embedding_method;
    double embedding_timeout;  // seconds
    double chain_strength;
    bool dry_run;
    std::uint64_t num_solves;
    bool filter_solution;
    bool sort_solution;
};

// The conversion and embedding options with every name resolved, in the order integer,
// real, quadratization, embedding (the first unknown name fails).
struct ResolvedOptions {
    ConversionOptions conversion;
    GraphEmbeddingParameters embedding;
};

namespace detail {

// The function a case runs: its dry run or its solves, with the same arguments.
template <class Client>
using SolveFunction = SolveOutput<Client> (*)(Model&&, IntermediateMapping&&, const Client&, std::uint64_t,
                                              const GraphEmbeddingParameters&, bool);

template <class Client>
SolveFunction<Client> SolveFunctionOf(bool dry_run) {
    return dry_run ? &SolveDryRun<Client> : &RunSolves<Client>;
}

// The intermediate model for the client's acceptable degrees.
template <class Client>
std::pair<Model, IntermediateMapping> ConvertForClient(const Model& model, const Client& client,
                                                       const ConversionOptions& options) {
    return model.ToIntermediateModel(SolveChainTraits<Client>::Degrees(client), options);
}

}  // namespace detail

// One solve of `model` with one client, its options resolved: the conversion for the client's
// acceptable degrees, the dry run or the solves, and the result assembled from them.
template <class Client>
Result<Client> SolveForClient(const Model& model, const Client& client, const ResolvedOptions& options, bool dry_run,
                              std::uint64_t num_solves, bool filter_solution, bool sort_solution) {
    const auto start = WallClock::now();
    const std::uint32_t num_variables = detail::CountModelVariables(model);
    auto [intermediate, mapping] = detail::ConvertForClient(model, client, options.conversion);
    SolveOutput<Client> output = detail::SolveFunctionOf<Client>(dry_run)(
        std::move(intermediate), std::move(mapping), client, num_solves, options.embedding, num_solves == 1);
    const std::size_t reported = output.model_conversion.values_list.Lists().size();
    if (num_solves != 0 && reported == 0) throw std::runtime_error(kAllSolvesFailedMessage);
    if (reported < num_solves)
        Log(LogLevel::Error, fmt::format(fmt::runtime(kSomeSolvesFailedMessage), num_solves - reported, num_solves));
    return detail::AssembleResult(model, num_variables, std::move(output), filter_solution, sort_solution, start, 0.0);
}

ResolvedOptions ResolveOptions(const EnumArg<IntegerEncodingMethod>& integer, const EnumArg<RealEncodingMethod>& real,
                               const EnumArg<QuadratizationMethod>& quadratization, double substitution_multiplier,
                               const EnumArg<EmbeddingMethod>& embedding, double embedding_timeout,
                               double chain_strength);

// One solve call. Nothing is caught: every error reaches the caller.
template <class... Clients>
typename ClientKinds<Clients...>::ResultVariant Solve(const SolveArguments& arguments,
                                                      const std::variant<const Clients*...>& client) {
    using ResultVariant = typename ClientKinds<Clients...>::ResultVariant;
    const ResolvedOptions options =
        ResolveOptions(arguments.integer_encoding_method, arguments.real_encoding_method,
                       arguments.quadratization_method, arguments.substitution_multiplier, arguments.embedding_method,
                       arguments.embedding_timeout, arguments.chain_strength);
    return std::visit(
        [&](const auto* c) -> ResultVariant {
            using Client = std::remove_cvref_t<decltype(*c)>;
            return ResultVariant(std::in_place_type<Result<Client>>,
                                 SolveForClient(arguments.model, *c, options, arguments.dry_run, arguments.num_solves,
                                                arguments.filter_solution, arguments.sort_solution));
        },
        client);
}

}  // namespace libvek
