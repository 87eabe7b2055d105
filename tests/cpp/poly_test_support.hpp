// Helpers shared by the C++ tests of the core: polynomials with exactly the given terms, term
// tables that compare independently of storage order, a warning recorder, and a fixture that runs
// a test at each thread count.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"

namespace poly_test {

inline constexpr double Inf = std::numeric_limits<double>::infinity();
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using TermTable = std::map<std::vector<libvek::IndexType>, double>;

// The terms of a polynomial keyed by their ids.
inline TermTable TableOf(const libvek::Poly& p) {
    TermTable table;
    p.ForEachTerm([&](const libvek::Symbols& ids, double c) {
        table[std::vector<libvek::IndexType>(ids.begin(), ids.end())] = c;
    });
    return table;
}

struct TermEntry {
    std::vector<libvek::IndexType> ids;
    double coefficient;
};

// A polynomial with exactly the given terms, in the given storage order.
inline libvek::Poly MakePoly(const std::shared_ptr<libvek::VariableAllocator>& allocator,
                             const std::vector<TermEntry>& terms) {
    libvek::Poly p;
    p.allocator = allocator;
    for (const auto& [ids, c] : terms) p.terms.Merge(libvek::Symbols(std::span<const libvek::IndexType>(ids)), c);
    return p;
}

// Collects every warning while alive.
class WarningCapture {
public:
    WarningCapture() {
        libvek::SetWarningOutput([this](libvek::WarnCategory, const std::string& text) {
            texts.push_back(text);
            return true;
        });
    }
    ~WarningCapture() { libvek::SetWarningOutput(libvek::detail::DefaultWarningOutput); }
    std::vector<std::string> texts;
};

// Runs each test with the thread limit and pool set to the parameter; restores the default.
class ThreadCounts : public testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override { libvek::SetNumThreads(GetParam()); }
    void TearDown() override { libvek::SetNumThreads(0); }
};

}  // namespace poly_test
