// The checks, broadcasting, pool sizing and failure messages of `parallel_solve`.
#include "libvek/solve/parallel_solve.hpp"

namespace libvek::detail {
namespace {

// A list of one value is filled to `cases`; any other length but `cases` is refused with
// "{name} must have the same length as that of the model or client".
template <class T>
std::vector<T> PerCase(std::vector<T> values, std::size_t cases, const char* name) {
    Broadcast(values, cases);
    // Holds on return for every list, which lets CaseOptionsOf index them all with the same i.
    if (values.size() != cases)
        throw std::invalid_argument(fmt::format("{} must have the same length as that of the model or client", name));
    return values;
}

template <class E>
std::vector<E> Resolved(const std::vector<EnumArg<E>>& values) {
    std::vector<E> out;
    out.reserve(values.size());
    for (const auto& value : values) out.push_back(EnumOf(value));
    return out;
}

}  // namespace

// Zero passes, since CallPoolSize reads it as a request to choose the size itself. A negative
// value must stop here: the cast to an unsigned size there would turn -1 into 2^64 - 1 threads.
void CheckConcurrency(std::int32_t concurrency) {
    if (concurrency < 0) throw std::invalid_argument("concurrency must be greater than or equal to 0");
}

// The larger count wins, and a single model or client is shared by all cases: 1 and 4 give 4, 3
// and 3 give 3, while 2 and 3 are refused. With 0 and 3 the length message is thrown, since the
// first one is kept for both being zero.
std::size_t CaseCount(std::size_t models, std::size_t clients) {
    const std::size_t n = std::max(models, clients);
    if (n == 0) throw std::invalid_argument("at least one of model, client must be specified");
    constexpr const char* kLengthMismatch = "model and client must have the same length";
    if (!(models == 1 && clients > 1) && clients > models) throw std::invalid_argument(kLengthMismatch);
    if (!(clients == 1 && models > 1) && clients < models) throw std::invalid_argument(kLengthMismatch);
    return n;
}

std::vector<CaseOptions> CaseOptionsOf(const ParallelArguments& arguments, std::size_t cases) {
    // Every name is resolved before any length is checked.
    auto integer = Resolved(arguments.integer_encoding_method);
    auto real = Resolved(arguments.real_encoding_method);
    auto quadratization = Resolved(arguments.quadratization_method);
    auto embedding = Resolved(arguments.embedding_method);

    integer = PerCase(std::move(integer), cases, "integer_encoding_method");
    real = PerCase(std::move(real), cases, "real_encoding_method");
    quadratization = PerCase(std::move(quadratization), cases, "quadratization_method");
    // Passed from the const arguments, so PerCase fills a copy and the caller's list keeps its
    // length; the resolved enum lists are local and can be moved.
    const auto multiplier = PerCase(arguments.substitution_multiplier, cases, "substitution_multiplier");
    embedding = PerCase(std::move(embedding), cases, "embedding_method");
    const auto timeout = PerCase(arguments.embedding_timeout, cases, "embedding_timeout");
    const auto strength = PerCase(arguments.chain_strength, cases, "chain_strength");
    const auto dry_run = PerCase(arguments.dry_run, cases, "dry_run");
    const auto num_solves = PerCase(arguments.num_solves, cases, "num_solves");
    const auto filter = PerCase(arguments.filter_solution, cases, "filter_solution");
    const auto sort = PerCase(arguments.sort_solution, cases, "sort_solution");
    // Checked before the cast to unsigned below, which would make a huge count of a negative one.
    // Zero is accepted.
    for (const std::int64_t count : num_solves)
        if (count < 0) throw std::invalid_argument(kNegativeNumSolvesMessage);

    std::vector<CaseOptions> options(cases);
    for (std::size_t i = 0; i < cases; ++i) {
        CaseOptions& o = options[i];
        o.resolved.conversion = {integer[i], real[i], quadratization[i], multiplier[i]};
        o.resolved.embedding = {embedding[i], timeout[i], strength[i]};
        o.dry_run = dry_run[i];
        o.num_solves = static_cast<std::uint64_t>(num_solves[i]);
        o.filter_solution = filter[i];
        o.sort_solution = sort[i];
    }
    return options;
}

CallPoolSize::CallPoolSize(std::int32_t concurrency, std::size_t cases) {
    ThreadPool& pool = GlobalThreadPool();
    former_ = pool.thread_count();
    // With 8 workers and concurrency 0, 20 cases ask for 20 workers and 3 cases keep the 8. An
    // explicit concurrency is taken as it is, even when it shrinks the pool.
    const std::uint64_t wanted = concurrency == 0 ? std::max<std::uint64_t>(former_, cases)
                                                  : static_cast<std::uint64_t>(concurrency);
    // An equal size skips the reset, which waits for the pool to be idle and then restarts its
    // workers. Because of that wait, a task of this pool must not get here with a different size:
    // it would wait for itself.
    if (wanted != former_) {
        pool.reset(wanted);
        restored_ = false;
    }
}

void CallPoolSize::Restore() {
    if (restored_) return;
    // Set before the reset, so that if it throws the destructor does not try again.
    restored_ = true;
    GlobalThreadPool().reset(former_);
}

// Does nothing after an explicit Restore, which is the way for a caller to see a failed reset; an
// exception leaving a destructor would end the process.
CallPoolSize::~CallPoolSize() {
    try {
        Restore();
    } catch (...) {
        // The call is already ending with an error; the pool keeps the size it has.
    }
}

void LogCaseFailures(std::size_t index, std::uint64_t num_solves, std::optional<std::size_t> reported) {
    if (!reported) {
        // Only an empty `reported` means that nothing succeeded. Otherwise it is compared as a
        // count: 3 of 5 for index 2 logs "parallel 2: 2 cases out of 5 tries failed", and 5 of 5
        // logs nothing. The comparison also keeps the unsigned subtraction from wrapping.
        Log(LogLevel::Error, fmt::format("parallel {}: all solves failed. None will be put in the result.", index));
    } else if (*reported < num_solves) {
        Log(LogLevel::Error,
            fmt::format("parallel {}: {} cases out of {} tries failed", index, num_solves - *reported, num_solves));
    }
}

}  // namespace libvek::detail
