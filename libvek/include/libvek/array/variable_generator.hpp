// The user's entry to decision variables: a generator owns one variable allocator and hands out
// variables of it as polynomials and arrays of polynomials.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libvek/array/poly_array.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

struct VariableGenerator {
    std::shared_ptr<VariableAllocator> allocator = std::make_shared<VariableAllocator>();

    // One new variable; unnamed ones are named by the type's scalar name and counter ("q_0").
    Poly Scalar(VariableType type, std::optional<double> lower, std::optional<double> upper, const std::string& name);

    // An array of new variables in row-major order; unnamed arrays take the type's default name.
    PolyArray MakeArray(VariableType type, const std::vector<std::size_t>& shape, std::optional<double> lower,
                        std::optional<double> upper, const std::string& name);

    // An array of unnamed, unbounded variables over `allocator`.
    static PolyArray Array(const std::shared_ptr<VariableAllocator>& allocator, VariableType type,
                           const std::vector<std::size_t>& shape);
};

}  // namespace libvek
