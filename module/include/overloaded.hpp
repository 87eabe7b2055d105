// One callable made of several lambdas, each serving the arguments it takes: for std::visit over
// the alternatives of a variant, and for functions with more than one form.
#pragma once

namespace orvane {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace orvane
