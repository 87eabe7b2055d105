// Benchmark of the polynomial engine. Each figure is printed as a ratio against a baseline
// measured in the same run: term insertion against a bare flat hash map, products on all threads
// against one thread, the single-thread square against a reserved flat hash map, and the
// builder's sparse form against its term map. Times are the best of several repetitions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/settings.hpp"

namespace {

using libvek::IndexType;
using libvek::Poly;
using libvek::PolyBuilder;
using libvek::Symbols;
using libvek::VariableAllocator;
using Clock = std::chrono::steady_clock;

int repetitions = 3;

// Best wall time of `runs` runs of f, in seconds; `sink` keeps results observable.
template <class F>
double BestSeconds(F&& f, int runs = repetitions) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

volatile std::uint64_t sink = 0;

std::shared_ptr<VariableAllocator> MakeAllocator(std::size_t n) {
    auto allocator = std::make_shared<VariableAllocator>();
    allocator->AddVariables(libvek::VariableType::Binary, "x", {n});
    return allocator;
}

void Report(const char* what, double seconds, double baseline_seconds, const char* baseline, const char* target) {
    std::printf("%-58s %8.3f s   %-34s %8.3f s   ratio %6.2f   (%s)\n", what, seconds, baseline, baseline_seconds,
                seconds / baseline_seconds, target);
}

// (1) 10^7 random degree-2 terms over 10^5 variables into one Poly, against the same packed keys
// into a flat hash map, both growing from empty on one thread.
void TermInsertion() {
    constexpr std::size_t terms = 10'000'000;
    constexpr IndexType variables = 100'000;
    std::mt19937_64 rng(1);
    std::vector<libvek::Term> source;
    std::vector<std::uint64_t> keys;
    std::vector<double> values;
    source.reserve(terms);
    keys.reserve(terms);
    values.reserve(terms);
    for (std::size_t k = 0; k < terms; ++k) {
        IndexType i = static_cast<IndexType>(rng() % variables);
        IndexType j = static_cast<IndexType>(rng() % variables);
        if (i > j) std::swap(i, j);
        const double c = static_cast<double>(rng() % 1000) / 100.0 + 0.5;
        source.emplace_back(Symbols::Two(i, j), c);
        keys.push_back(libvek::detail::PackKey(i, j));
        values.push_back(c);
    }
    libvek::SetNumThreads(1);
    const double poly_seconds = BestSeconds([&] {
        Poly p;
        p.AddTerms(source);
        sink = sink + p.size();
    });
    const double map_seconds = BestSeconds([&] {
        boost::unordered_flat_map<std::uint64_t, double> map;
        for (std::size_t k = 0; k < terms; ++k) map[keys[k]] += values[k];
        sink = sink + map.size();
    });
    Report("(1) 1e7 degree-2 terms into one Poly (1 thread)", poly_seconds, map_seconds, "flat_map<uint64,double> loop",
           "target <= 1.5");
    libvek::SetNumThreads(0);
}

Poly LinearPoly(const std::shared_ptr<VariableAllocator>& allocator, std::size_t terms, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<IndexType> ids(allocator->records.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<IndexType>(i);
    std::shuffle(ids.begin(), ids.end(), rng);
    Poly p;
    for (std::size_t k = 0; k < terms; ++k) {
        Poly term(allocator, Symbols{ids[k]});
        term *= static_cast<double>(rng() % 100) / 10.0 + 0.1;
        p += term;
    }
    return p;
}

// (2) Square of a 3000-term linear poly and the product of two 2000-term polys, all threads
// against one thread; the one-thread square against a reserved flat map of the same pairs.
void Products() {
    const auto hardware = libvek::HardwareThreadCount();
    auto allocator = MakeAllocator(4000);
    const Poly p = LinearPoly(allocator, 3000, 2);
    const Poly a = LinearPoly(allocator, 2000, 3);
    const Poly b = LinearPoly(allocator, 2000, 4);

    // Each product takes tens of milliseconds, so many runs are cheap; few runs let the noise of a
    // shared machine decide the speed-up.
    const int runs = std::max(repetitions, 25);
    auto time_square = [&] {
        return BestSeconds([&] {
            const Poly s = libvek::Square(p);
            sink = sink + s.size();
        }, runs);
    };
    auto time_product = [&] {
        return BestSeconds([&] {
            const Poly s = libvek::detail::MultiplyPolys(a, b);
            sink = sink + s.size();
        }, runs);
    };
    libvek::SetNumThreads(1);
    const double square_one = time_square();
    const double product_one = time_product();
    libvek::SetNumThreads(0);
    const double square_all = time_square();
    const double product_all = time_product();
    const double target = 0.6 * static_cast<double>(std::min<std::uint64_t>(hardware, 8));
    const std::string target_text = "speed-up target >= " + std::to_string(target).substr(0, 4);
    std::printf("%-58s %8.3f s   %-34s %8.3f s   speed-up %5.2f   (%s)\n",
                ("(2) Square, 3000-term linear, " + std::to_string(hardware) + " threads").c_str(), square_all,
                "Square on 1 thread", square_one, square_one / square_all, target_text.c_str());
    std::printf("%-58s %8.3f s   %-34s %8.3f s   speed-up %5.2f   (%s)\n",
                ("(2) MultiplyPolys, 2000 x 2000 terms, " + std::to_string(hardware) + " threads").c_str(),
                product_all, "MultiplyPolys on 1 thread", product_one, product_one / product_all, target_text.c_str());

    // The same 4.5e6 pairs, packed, into a reserved flat map on one thread.
    std::vector<std::pair<IndexType, double>> linear;
    for (const auto& [key, c] : p) linear.emplace_back(key[0], c);
    const double map_seconds = BestSeconds([&] {
        boost::unordered_flat_map<std::uint64_t, double> map;
        map.reserve(linear.size() * (linear.size() + 1) / 2);
        for (std::size_t i = 0; i < linear.size(); ++i) {
            const auto [u, cu] = linear[i];
            map[libvek::detail::PackKey(u, u)] += cu * cu;
            const double twice = cu * 2;
            for (std::size_t j = i + 1; j < linear.size(); ++j) {
                const auto [v, cv] = linear[j];
                map[libvek::detail::PackKey(std::min(u, v), std::max(u, v))] += twice * cv;
            }
        }
        sink = sink + map.size();
    });
    Report("(2) Square, 3000-term linear, 1 thread", square_one, map_seconds, "reserved flat_map of the pairs",
           "target <= 1");
}

// (3) A 10^7-term quadratic polynomial through PolyBuilder: sparse form against the term map
// (a builder without allocator declines the sparse form and buffers into its term map).
void BuilderSparseVersusMap() {
    constexpr std::size_t terms = 10'000'000;
    constexpr IndexType variables = 100'000;
    auto allocator = MakeAllocator(variables);
    std::mt19937_64 rng(5);
    std::vector<std::pair<IndexType, IndexType>> pairs(terms);
    std::vector<double> coefficients(terms);
    for (std::size_t k = 0; k < terms; ++k) {
        IndexType i = static_cast<IndexType>(rng() % variables);
        IndexType j = static_cast<IndexType>(rng() % variables);
        if (i == j) j = (j + 1) % variables;
        pairs[k] = {i, j};
        coefficients[k] = static_cast<double>(rng() % 1000) / 100.0 + 0.5;
    }
    auto build = [&](std::shared_ptr<VariableAllocator> with) {
        return BestSeconds([&] {
            PolyBuilder builder(with, terms);
            for (std::size_t k = 0; k < terms; ++k) builder.AddVariableProduct(pairs[k].first, pairs[k].second, coefficients[k]);
            const Poly p = builder.Build();
            sink = sink + p.size();
        });
    };
    for (const std::uint32_t threads : {1u, 0u}) {
        libvek::SetNumThreads(threads);
        const double sparse_seconds = build(allocator);
        const double map_seconds = build(nullptr);
        const std::string label = std::string("(3) PolyBuilder 1e7 quadratic terms, sparse form, ") +
                                  (threads == 1 ? "1 thread" : "all threads");
        Report(label.c_str(), sparse_seconds, map_seconds, "the same through the term map", "target < 1");
    }
    libvek::SetNumThreads(0);
}

}  // namespace

// (4) Reference times of the core for the operations the Python binding benchmark repeats from
// Python (bench/poly_binding_bench.py), all threads: the square of a 3000-term linear poly, the
// product of two 2000-term polys, and the substitution of numbers for all 10^5 variables of a
// linear poly (the value table built from id-value pairs, as the binding builds it from a dict).
// Printed as "core <name> <seconds>" lines for that script.
void BindingReferences() {
    auto allocator = MakeAllocator(100'000);
    const Poly p = LinearPoly(allocator, 3000, 2);
    const Poly a = LinearPoly(allocator, 2000, 3);
    const Poly b = LinearPoly(allocator, 2000, 4);
    const Poly big = LinearPoly(allocator, 100'000, 5);
    std::vector<std::pair<IndexType, double>> assignment;
    for (IndexType id = 0; id < 100'000; ++id) assignment.emplace_back(id, static_cast<double>(id % 2));
    const double square = BestSeconds([&] { sink = sink + libvek::Pow(p, 2).size(); });
    const double product = BestSeconds([&] { sink = sink + (a * b).size(); });
    const double substitute = BestSeconds([&] {
        libvek::ValueTable values;
        values.reserve(assignment.size());
        for (const auto& [id, v] : assignment) values[id] = v;
        sink = sink + libvek::SubstituteValues(big, values).size();
    });
    std::printf("core square %.6f\ncore product %.6f\ncore substitute %.6f\n", square, product, substitute);
}

// Arguments: [repetitions] [sections, a subset of "1234"].
int main(int argc, char** argv) {
    if (argc > 1) repetitions = std::max(1, std::atoi(argv[1]));
    const std::string sections = argc > 2 ? argv[2] : "123";
    std::printf("poly_bench: %llu hardware threads, best of %d runs\n",
                static_cast<unsigned long long>(libvek::HardwareThreadCount()), repetitions);
    if (sections.find('1') != std::string::npos) TermInsertion();
    if (sections.find('2') != std::string::npos) Products();
    if (sections.find('3') != std::string::npos) BuilderSparseVersusMap();
    if (sections.find('4') != std::string::npos) BindingReferences();
    return 0;
}
