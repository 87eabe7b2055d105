// Test hooks of the model conversion (test builds only): the conversion with its mapping read out
// as a Python list, and the release of a model's Python references on a thread of its own.
#ifdef ORVANE_TEST_HOOKS

#include <thread>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "enum_names.hpp"
#include "libvek/model/model.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

void BindModelTesting(nb::module_& t) {
    // The conversion of Model.to_intermediate_model with the mapping read out as a list of
    // (user variable, intermediate expression) pairs in the mapping's order, for tests that need
    // the mapping before its Python class exists.
    t.def("convert_model", [](const libvek::Model& model, const libvek::AcceptableDegrees& degrees,
                              const EnumArg<libvek::IntegerEncodingMethod>& integer,
                              const EnumArg<libvek::RealEncodingMethod>& real,
                              const EnumArg<libvek::QuadratizationMethod>& quadratization, double multiplier,
                              bool with_mapping) {
        auto [intermediate, mapping] =
            model.ToIntermediateModel(degrees, {EnumOf(integer), EnumOf(real), EnumOf(quadratization), multiplier});
        nb::list entries;
        for (auto it = mapping.begin(); with_mapping && it != mapping.end(); ++it) {
            auto [id, expression] = *it;
            entries.append(nb::make_tuple(libvek::Poly(mapping.source_allocator, libvek::Symbols::One(id)),
                                          std::move(expression)));
        }
        return nb::make_tuple(std::move(intermediate), entries);
    }, "model"_a, "acceptable_degrees"_a, "integer_encoding_method"_a = libvek::IntegerEncodingMethod::Default,
       "real_encoding_method"_a = libvek::RealEncodingMethod::Random16,
       "quadratization_method"_a = libvek::QuadratizationMethod::Substitute, "substitution_multiplier"_a = 1.0,
       "with_mapping"_a = true);
    // Destroys a copy of the model on a thread of its own while this one has released the GIL:
    // the Python objects the model holds must be released only with the GIL held.
    t.def("release_model_on_thread", [](const libvek::Model& model) {
        libvek::Model copy = model;
        nb::gil_scoped_release release;
        std::thread([held = std::move(copy)]() mutable { libvek::Model gone = std::move(held); }).join();
    });
}

}  // namespace orvane

#endif
