// `parallel_solve`: many (model, client) cases in one call. The arguments are broadcast into
// cases, every case's model is converted for its client, the worker pool is sized for the call,
// each case is launched as a pool task (kinds that reach a service or a library) or as a deferred
// task that runs on the calling thread when it is collected (kinds that call into Python), and
// the cases are collected in order into one Result or nothing per case.
//
// Every case is converted before the first is launched, so no running case shares the machine
// with a conversion that appends to a variable allocator; a pool case works on a copy of its
// client's settings taken at its launch; and whatever way the call ends, no pool case outlives it
// (the models it reads belong to the caller, the client copies to the call).
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/thread_pool.hpp"
#include "libvek/solve/solve.hpp"

namespace libvek {

// The options as the Python function converted them: each a list of one value for all cases or
// of one value per case (names not resolved yet).
struct ParallelArguments {
    std::vector<EnumArg<IntegerEncodingMethod>> integer_encoding_method;
    std::vector<EnumArg<RealEncodingMethod>> real_encoding_method;
    std::vector<EnumArg<QuadratizationMethod>> quadratization_method;
    std::vector<double> substitution_multiplier;
    std::vector<EnumArg<EmbeddingMethod>> embedding_method;
    std::vector<double> embedding_timeout;  // seconds
    std::vector<double> chain_strength;
    std::vector<bool> dry_run;
    std::vector<std::int64_t> num_solves;
    std::vector<bool> filter_solution;
    std::vector<bool> sort_solution;
    std::int32_t concurrency = 0;
};

namespace detail {

// The options of one case.
struct CaseOptions {
    ResolvedOptions resolved;
    bool dry_run = false;
    std::uint64_t num_solves = 1;
    bool filter_solution = true;
    bool sort_solution = true;
};

// The checks and the broadcasting in their order: concurrency, names, case count, the option
// lengths, num_solves. Returns the case count and fills the per-case options.
std::size_t CaseCount(std::size_t models, std::size_t clients);
std::vector<CaseOptions> CaseOptionsOf(const ParallelArguments& arguments, std::size_t cases);
void CheckConcurrency(std::int32_t concurrency);

// A list of one value stands for all cases.
template <class T>
void Broadcast(std::vector<T>& values, std::size_t cases) {
    if (values.size() == 1 && cases > 1) values.resize(cases, values.front());
}

// A case's model converted for its client, before any case is launched.
struct PreparedCase {
    Model intermediate;
    IntermediateMapping mapping;
    std::uint32_t num_variables = 0;
    double preparation_time = 0.0;  // ms
};

template <class Client>
PreparedCase PrepareCase(const Model& model, const Client& client, const CaseOptions& options) {
    const auto start = WallClock::now();
    PreparedCase prepared;
    prepared.num_variables = CountModelVariables(model);
    std::tie(prepared.intermediate, prepared.mapping) = ConvertForClient(model, client, options.resolved.conversion);
    prepared.preparation_time = MillisecondsSince(start);
    return prepared;
}

// The clients that the pool cases work on. A pool case reads its client's settings on a worker
// while Python code may run on the calling thread (a custom client's case, a log handler) and
// assign them; so each pool case works on a copy taken just before the launch, and an assignment
// during the call affects later calls only. The cases of one client share one copy, and through
// the client's Snapshot() (when it has one) what the client shares between its calls: a version
// cache, a loaded library, the record of its jobs. A kind whose clients cannot be copied (a test
// stand-in) is read in place; deferred cases run on the calling thread and read their client.
template <class... Clients>
class ClientSnapshots {
public:
    template <class Client>
    const Client& Of(const Client& client) {
        if constexpr (SolveChainTraits<Client>::launch != LaunchForm::Pool || !std::is_copy_constructible_v<Client>) {
            return client;
        } else {
            auto& copies = std::get<Copies<Client>>(copies_);
            auto [entry, added] = copies.try_emplace(&client);
            if (added) {
                if constexpr (requires { client.Snapshot(); }) {
                    entry->second = client.Snapshot();
                } else {
                    entry->second = std::make_unique<const Client>(client);
                }
            }
            return *entry->second;
        }
    }

private:
    template <class Client>
    using Copies = std::map<const Client*, std::unique_ptr<const Client>>;
    std::tuple<Copies<Clients>...> copies_;
};

// Waits until a pool case has ended, without the interpreter lock: other Python threads run
// meanwhile, and a case whose client takes the lock on its worker (a library that calls into
// Python) can go on. What a pool case reads cannot change under it meanwhile: its client is a
// copy taken at the launch, and its intermediate model has a variable allocator of its own.
template <class R>
void WaitForPoolCase(const std::future<R>& future) {
    BlockWithoutInterpreterLock([&future] { future.wait(); });
}

// One launched case. `future` is valid until the case is collected.
template <class Client>
struct ParallelCase {
    const Model* model = nullptr;
    std::future<SolveOutput<Client>> future;
    std::uint64_t num_solves = 0;
    std::uint32_t num_variables = 0;
    bool filter_solution = true;
    bool sort_solution = true;
    double preparation_time = 0.0;  // ms: counting, converting and launching

    // Blocks until a pool case that is still queued or running has ended; never runs a deferred
    // one.
    void WaitIfRunning() const {
        if constexpr (SolveChainTraits<Client>::launch == LaunchForm::Pool) {
            if (future.valid()) WaitForPoolCase(future);
        }
    }
};

// A pool case runs on a worker; a deferred case runs when its future is first waited for, on the
// waiting thread. The model and the mapping move into the task; the client is referred to.
template <class Client>
std::future<SolveOutput<Client>> LaunchCase(SolveFunction<Client> solve, Model&& model, IntermediateMapping&& mapping,
                                            const Client& client, std::uint64_t num_solves,
                                            const GraphEmbeddingParameters& parameters, bool rethrow) {
    if constexpr (SolveChainTraits<Client>::launch == LaunchForm::Pool) {
        return GlobalThreadPool().submit([solve, model = std::move(model), mapping = std::move(mapping),
                                          client = &client, num_solves, parameters, rethrow]() mutable {
            return solve(std::move(model), std::move(mapping), *client, num_solves, parameters, rethrow);
        });
    } else {
        return std::async(std::launch::deferred, solve, std::move(model), std::move(mapping), std::cref(client),
                          num_solves, parameters, rethrow);
    }
}

// Takes the case's output (running a deferred case here, waiting for a pool case), hands the
// queued log messages and warnings to Python, and builds the case's Result. Its total time is
// the preparation, the chain and the assembly; waiting in the queue does not count.
template <class Client>
Result<Client> CollectParallelCase(ParallelCase<Client>& c) {
    try {
        if (!c.future.valid()) throw std::future_error(std::future_errc::no_state);
        SolveOutput<Client> output = [&] {
            std::future<SolveOutput<Client>> future = std::move(c.future);
            if constexpr (SolveChainTraits<Client>::launch == LaunchForm::Pool) WaitForPoolCase(future);
            return future.get();
        }();
        FlushQueuedOutput();
        const auto start = WallClock::now();
        const double base = c.preparation_time + output.chain_time;
        return AssembleResult(*c.model, c.num_variables, std::move(output), c.filter_solution, c.sort_solution, start,
                              base);
    } catch (const std::exception&) {
        FlushQueuedOutput();
        throw;
    }
}

// Sizes the worker pool for the call (0: at least one thread per case; c: exactly c) and gives
// it its former size back.
class CallPoolSize {
public:
    CallPoolSize(std::int32_t concurrency, std::size_t cases);
    ~CallPoolSize();
    CallPoolSize(const CallPoolSize&) = delete;
    CallPoolSize& operator=(const CallPoolSize&) = delete;
    // Restores the size now; errors of the pool reach the caller.
    void Restore();

private:
    std::uint64_t former_ = 0;
    bool restored_ = true;
};

void LogCaseFailures(std::size_t index, std::uint64_t num_solves, std::optional<std::size_t> reported);

}  // namespace detail

// One `parallel_solve` call over cases of the given kinds: one Result, or nothing where a case
// gave no solve's output, per case in case order.
template <class... Clients>
std::vector<std::optional<typename ClientKinds<Clients...>::ResultVariant>> ParallelSolve(
    std::vector<const Model*> models, std::vector<std::variant<const Clients*...>> clients,
    const ParallelArguments& arguments) {
    using ResultVariant = typename ClientKinds<Clients...>::ResultVariant;
    using CaseVariant = std::variant<detail::ParallelCase<Clients>...>;

    detail::CheckConcurrency(arguments.concurrency);
    const std::size_t n = detail::CaseCount(models.size(), clients.size());
    detail::Broadcast(models, n);
    detail::Broadcast(clients, n);
    const std::vector<detail::CaseOptions> options = detail::CaseOptionsOf(arguments, n);

    std::vector<detail::PreparedCase> prepared;
    prepared.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        prepared.push_back(
            std::visit([&](const auto* client) { return detail::PrepareCase(*models[i], *client, options[i]); },
                       clients[i]));
    }

    detail::CallPoolSize pool(arguments.concurrency, n);
    // Declared before the cases, which refer to them.
    detail::ClientSnapshots<Clients...> snapshots;
    std::vector<CaseVariant> cases;
    cases.reserve(n);
    std::vector<std::optional<ResultVariant>> slots(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            std::visit(
                [&](const auto* client) {
                    using Client = std::remove_cvref_t<decltype(*client)>;
                    const auto start = WallClock::now();
                    detail::PreparedCase& p = prepared[i];
                    const detail::CaseOptions& o = options[i];
                    detail::ParallelCase<Client> c;
                    c.model = models[i];
                    c.future = detail::LaunchCase<Client>(detail::SolveFunctionOf<Client>(o.dry_run),
                                                          std::move(p.intermediate), std::move(p.mapping),
                                                          snapshots.Of(*client), o.num_solves, o.resolved.embedding,
                                                          false);
                    c.num_solves = o.num_solves;
                    c.num_variables = p.num_variables;
                    c.filter_solution = o.filter_solution;
                    c.sort_solution = o.sort_solution;
                    c.preparation_time = p.preparation_time + MillisecondsSince(start);
                    cases.emplace_back(std::in_place_type<detail::ParallelCase<Client>>, std::move(c));
                },
                clients[i]);
        }
        auto collect = [&]<class Client>(std::size_t i, detail::ParallelCase<Client>& c) {
            Result<Client> result = detail::CollectParallelCase(c);
            if (result.solutions.NumSolves() != 0) slots[i].emplace(std::in_place_type<Result<Client>>, std::move(result));
        };
        // Deferred cases first, on this thread, while the workers run the pool cases.
        for (std::size_t i = 0; i < n; ++i) {
            std::visit(
                [&](auto& c) {
                    if (c.future.valid() && c.future.wait_for(std::chrono::seconds(0)) == std::future_status::deferred)
                        collect(i, c);
                },
                cases[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::visit([&](auto& c) {
                if (c.future.valid()) collect(i, c);
            }, cases[i]);
        }
    } catch (...) {
        for (const CaseVariant& c : cases) std::visit([](const auto& one) { one.WaitIfRunning(); }, c);
        throw;
    }

    for (std::size_t i = 0; i < n; ++i) {
        std::optional<std::size_t> reported;
        if (slots[i]) reported = std::visit([](const auto& r) { return r.solutions.NumSolves(); }, *slots[i]);
        detail::LogCaseFailures(i, options[i].num_solves, reported);
    }
    pool.Restore();
    return slots;
}

}  // namespace libvek
