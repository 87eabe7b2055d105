// `orvane._testing`: hooks that let the Python tests drive runtime internals (log and warn
// calls from worker threads, docstring fixtures), and the hooks of each area (testing_hooks.hpp).
// Built only into test builds.
#include "bindings.hpp"

#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "docstring.hpp"
#include "libvek/poly/variable_generator.hpp"
#include "libvek/result/values.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"

#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

struct DocFixture {
    int value = 0;
};

const nb::docstring OverloadA{.summary = "A", .args = {"first"}};
const nb::docstring OverloadEmpty{};
const nb::docstring OverloadB{.summary = "B", .args = {"text"}, .returns = "the text", .note = "B note"};
const nb::docstring LeadingNewline{.summary = "\nStarts on the second line.", .args = {"value"}};
const nb::docstring DefaultedArg{.summary = "Has a default."};
const nb::docstring SelfOnly{.summary = "Only self.", .args = {"self"}, .returns = "a number"};
const nb::docstring FixtureInit{.summary = "Make a fixture.", .args = {"self", "the value"}};
const nb::docstring FullRecord{
    .summary = "Full record.",
    .description = "Longer text.",
    .args = {"the value"},
    .returns = "twice the value",
    .returns_details = "Details of the value.\nSecond line.",
    .raises = {{"ValueError", "when negative"}, {"TypeError", ""}},
    .note = "A note.",
    .example = ">>> full(1)\n2",
    .appendix = "Trailing text.",
};
const nb::docstring ValueProperty{.summary = "The stored value.", .args = {"self"}};

}  // namespace

void BindTesting(nb::module_& m) {
    nb::module_ t = m.def_submodule("_testing");
    t.def("log", [](int level, std::string text) { return libvek::Log(static_cast<libvek::LogLevel>(level), std::move(text)); });
    t.def("warn", [](int category, std::string text) {
        switch (category) {
            case 1: return libvek::WarnDeprecation(std::move(text));
            case 2: return libvek::WarnFuture(std::move(text));
            default: return libvek::Warn(std::move(text));
        }
    });
    // Logs and warns from a pool worker, where the interpreter is out of reach.
    t.def("log_from_worker", [](int level, std::string text) {
        nb::gil_scoped_release release;
        return libvek::detail::GlobalThreadPool()
            .submit([&] {
                const bool logged = libvek::Log(static_cast<libvek::LogLevel>(level), text);
                const bool warned = libvek::Warn(text);
                return logged || warned;
            })
            .get();
    });
    t.def("flush_queued_output", &libvek::detail::FlushQueuedOutput);
    t.def("trace_enabled", &libvek::detail::PolyTraceEnabled);
    t.def("trace_leave_sparse_form", [](std::uint64_t terms) {
        libvek::detail::TraceLeaveSparseForm(terms, std::source_location::current());
    });
    t.def("pool_size", [] { return libvek::detail::GlobalThreadPool().thread_count(); });
    t.def("thread_limit", [] { return libvek::detail::ThreadLimit().load(); });
    t.def("hardware_threads", &libvek::detail::HardwareThreadCount);
    t.def("random_state", [] { return nb::make_tuple(libvek::detail::RandomGenerator().state(), libvek::detail::RandomGenerator().increment()); });
    // A values record over the generator's allocator (None: no allocator); NaN slots hold no value.
    t.def("make_values", [](const libvek::VariableGenerator* generator, std::vector<double> slots) {
        return libvek::Values(generator != nullptr ? generator->allocator : nullptr, std::move(slots));
    }, "generator"_a.none(), "slots"_a);
    t.def("print_options", [] {
        const auto& o = libvek::PrintOptions;
        return nb::make_tuple(o.full_print, o.precision, o.poly_threshold, o.poly_latex_threshold, o.array_threshold,
                              o.array_latex_threshold, o.constraintlist_threshold, o.constraintlist_latex_threshold);
    });

    BindGraphTesting(t);

    t.def("overloaded", [](int first) { return first; }, "first"_a, Doc(OverloadA));
    t.def("overloaded", [](double, double) { return 0; }, "x"_a, "y"_a, Doc(OverloadEmpty));
    t.def("overloaded", [](std::string text) { return text; }, "text"_a, Doc(OverloadB));
    t.def("leading_newline", [](int value) { return value; }, "value"_a, Doc(LeadingNewline));
    t.def("undocumented", [](int value) { return value; }, "value"_a, Doc(nb::docstring{}));
    t.def("defaulted", [](int value) { return value; }, "value"_a = 3, Doc(DefaultedArg));
    t.def("optional_none", [](std::optional<int>) {}, "value"_a = nb::none(),
          nb::sig("def optional_none(value: Optional[None] = None) -> None"), Doc(DefaultedArg));
    t.def("full", [](int value) { return 2 * value; }, "value"_a, Doc(FullRecord));
    t.def("alias", [](int value) { return 2 * value; }, "value"_a, Doc(nb::docstring::make_alias(FullRecord)));
    t.def("typed_return", [] { return 1; }, Doc(SelfOnly, "orvane.PolyArray[Dim]"));

    nb::class_<DocFixture>(t, "DocFixture", "A class for docstring tests.")
        .def(nb::init<>(), Doc(nb::docstring{.summary = "Empty."}))
        .def(nb::init<int>(), "value"_a, Doc(FixtureInit))
        .def("only_self", [](const DocFixture& f) { return f.value; }, Doc(SelfOnly))
        .def_prop_ro("value", [](const DocFixture& f) { return f.value; }, Doc(ValueProperty));

    BindClientTesting(t);
    BindModelTesting(t);
    BindHitachiTesting(t);
    BindFujitsuTesting(t);
    BindSolveTesting(t);
    BindGurobiTesting(t);
    BindVelkorTesting(t);
    BindDWaveTesting(t);
    BindKestraneTesting(t);
    BindLoaderTesting(t);
    BindToshibaTesting(t);
}

}  // namespace orvane

#endif
