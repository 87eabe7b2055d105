// The scalars and arrays of new variables that a generator makes.
#include "libvek/array/variable_generator.hpp"

#include <limits>
#include <utility>

namespace libvek {
namespace {

PolyArray FillArray(const std::shared_ptr<VariableAllocator>& allocator, VariableType type,
                    const std::vector<std::size_t>& shape, std::optional<double> lower, std::optional<double> upper,
                    std::string name) {
    // The array is created before the allocator is touched, so if the creation throws, no default
    // name and no ids have been used up.
    PolyArray array = CreatePolyArray(shape);
    if (name.empty()) name = allocator->TakeDefaultName(type);
    IndexType id = allocator->AddVariables(type, std::move(name), shape, lower, upper);
    // A fresh array is row-major and contiguous.
    Poly* element = array.data();
    // The variables of one call have consecutive ids, handed out in row-major order. With shape
    // {2, 3} and a first id of 10, the elements get 10 to 15 and element (1, 0) gets 13. An array
    // of size zero skips the loop, though AddVariables has still been called.
    for (std::size_t i = 0; i < array.size(); ++i) element[i] = Poly(allocator, Symbols::One(id++));
    return array;
}

}  // namespace

Poly VariableGenerator::Scalar(VariableType type, std::optional<double> lower, std::optional<double> upper,
                               const std::string& name) {
    IndexType id;
    if (name.empty()) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // This path takes plain doubles, so a bound that was not given becomes the infinity on its
        // side.
        id = allocator->AddVariable(type, lower.value_or(-inf), upper.value_or(inf));
    } else {
        // The empty shape stands for a single variable, so the returned id is that variable's own.
        id = allocator->AddVariables(type, name, {}, lower, upper);
    }
    return Poly(allocator, Symbols::One(id));
}

PolyArray VariableGenerator::MakeArray(VariableType type, const std::vector<std::size_t>& shape,
                                       std::optional<double> lower, std::optional<double> upper,
                                       const std::string& name) {
    return FillArray(allocator, type, shape, lower, upper, name);
}

PolyArray VariableGenerator::Array(const std::shared_ptr<VariableAllocator>& allocator, VariableType type,
                                   const std::vector<std::size_t>& shape) {
    return FillArray(allocator, type, shape, std::nullopt, std::nullopt, {});
}

}  // namespace libvek
