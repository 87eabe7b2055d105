// The module functions set_num_threads, set_seed and set_printoptions.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "bindings.hpp"
#include "docstring.hpp"
#include "libvek/runtime/settings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

// Gives Python three controls of the core library: the thread limit, the random seed and the print
// options. The first two are bound straight to library functions, while the print options go
// through SetPrintOptions, which checks the arguments and then writes the given ones into the
// shared libvek::PrintOptions. The docstring constants hold the help text and are handed to Doc
// when BindRuntimeSettings registers the functions on the module.
const nb::docstring SetNumThreadsDoc{
    .summary = "Set the maximum number of logical cores that Orvane uses.",
    .description =
        "Sets an upper limit on the logical cores the module uses. The limit applies to the parallel "
        "formulation, to graph embedding with the ``Minor`` embedding method and to the size of the internal "
        "thread pool. It is a limit, not a request: 0, or a value larger than the number of concurrent threads "
        "the hardware supports, means that hardware number.\n"
        "In parallel solving the number of concurrent requests is set independently (by default at least the "
        "number of jobs); those requests wait for a solver, and this limit does not apply to them.",
    .args = {"The maximum number of logical cores to use; 0 restores the default."},
};

const nb::docstring SetSeedDoc{
    .summary = "Set the seed for random number generation.",
    .description =
        "Sets the seed of the module's random number generation, which affects the randomized encoding "
        "methods. It does not affect the randomness of external solvers used through the clients.",
    .args = {"The seed value to set."},
};

// The args texts carry no parameter names, so their order is the only link to the parameters: it
// follows SetPrintOptions and the registration below, and a new option has to take the same place
// in all three.
const nb::docstring SetPrintOptionsDoc{
    .summary = "Set print options for Orvane objects (Poly, PolyArray, ConstraintList).",
    .description =
        "Sets the global print options. Options take effect immediately and last for the lifetime of the "
        "process; only the given arguments are updated, the others keep their current values.",
    .args =
        {
            "If True, every item is printed regardless of the thresholds.",
            "Number of significant digits for floating-point display. Applies to :class:`Poly` coefficients, "
            ":class:`PolyArray` elements and constraint right-hand sides and weights.",
            "Number of terms above which the text and repr output of a :class:`Poly` is truncated.",
            "Number of terms above which the LaTeX output of a :class:`Poly` is truncated.",
            "Number of elements above which the text and repr output of a :class:`PolyArray` is truncated. "
            "Values above the largest signed 32-bit integer are treated as that integer.",
            "Number of elements above which the LaTeX output of a :class:`PolyArray` is truncated. "
            "Values above the largest signed 32-bit integer are treated as that integer.",
            "Number of constraints above which the text and repr output of a :class:`ConstraintList` is "
            "truncated.",
            "Number of constraints above which the LaTeX output of a :class:`ConstraintList` is truncated.",
        },
};

// Precision is read as a signed int by every formatter.
constexpr std::uint32_t kMaxPrecision = static_cast<std::uint32_t>(std::numeric_limits<int>::max());

// An empty optional, which is what None becomes, means that the option is left alone. The range
// check comes before the first write, so a rejected call changes nothing: full_print=True with
// precision=3000000000 throws, and full_print keeps its old value.
void SetPrintOptions(std::optional<bool> full_print, std::optional<std::uint32_t> precision,
                     std::optional<std::uint32_t> poly_threshold, std::optional<std::uint32_t> poly_latex_threshold,
                     std::optional<std::uint32_t> array_threshold, std::optional<std::uint32_t> array_latex_threshold,
                     std::optional<std::uint32_t> constraintlist_threshold,
                     std::optional<std::uint32_t> constraintlist_latex_threshold) {
    // 3000000000 fits the unsigned parameter but not a signed int, and 4294967295 would be read as
    // -1. The limit itself, 2147483647, is accepted. nanobind turns std::invalid_argument into a
    // ValueError.
    if (precision && *precision > kMaxPrecision)
        throw std::invalid_argument("precision must be at most 2147483647");
    // A reference, so the assignments below reach the shared options and not a local copy.
    auto& options = libvek::PrintOptions;
    // The tests here and below ask whether a value was given, not whether it is true or nonzero:
    // full_print=False and a threshold of 0 are both written.
    if (full_print) options.full_print = *full_print;
    if (precision) options.precision = *precision;
    if (poly_threshold) options.poly_threshold = *poly_threshold;
    if (poly_latex_threshold) options.poly_latex_threshold = *poly_latex_threshold;
    if (array_threshold) options.array_threshold = *array_threshold;
    if (array_latex_threshold) options.array_latex_threshold = *array_latex_threshold;
    if (constraintlist_threshold) options.constraintlist_threshold = *constraintlist_threshold;
    if (constraintlist_latex_threshold) options.constraintlist_latex_threshold = *constraintlist_latex_threshold;
}

}  // namespace

void BindRuntimeSettings(nb::module_& m) {
    // Integer settings accept Python ints only: no conversion from strings or other objects.
    m.def("set_num_threads", &libvek::SetNumThreads, "num_threads"_a.noconvert(), Doc(SetNumThreadsDoc));
    m.def("set_seed", &libvek::SetSeed, "seed"_a.noconvert(), Doc(SetSeedDoc));
    // Arguments are keyword-only, so set_printoptions(True) is a TypeError, and a negative integer
    // is refused by the unsigned conversion before SetPrintOptions runs. nb::sig replaces the
    // generated signature with fixed text that nothing checks against the arguments, so the names
    // there must be kept in step by hand.
    m.def("set_printoptions", &SetPrintOptions, nb::kw_only(), "full_print"_a.noconvert() = nb::none(),
          "precision"_a.noconvert() = nb::none(), "poly_threshold"_a.noconvert() = nb::none(),
          "poly_latex_threshold"_a.noconvert() = nb::none(), "array_threshold"_a.noconvert() = nb::none(),
          "array_latex_threshold"_a.noconvert() = nb::none(), "constraintlist_threshold"_a.noconvert() = nb::none(),
          "constraintlist_latex_threshold"_a.noconvert() = nb::none(),
          nb::sig("def set_printoptions(*, full_print: bool = None, precision: int = None, "
                  "poly_threshold: int = None, poly_latex_threshold: int = None, array_threshold: int = None, "
                  "array_latex_threshold: int = None, constraintlist_threshold: int = None, "
                  "constraintlist_latex_threshold: int = None) -> None"),
          Doc(SetPrintOptionsDoc));
}

}  // namespace orvane
