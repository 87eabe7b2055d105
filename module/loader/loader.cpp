// The module functions load_lp, save_lp, load_qplib and save_qplib, and `BindLoader`, which
// registers them after the models, variable generators and penalty formulations they use.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "bindings.hpp"
#include "docstring.hpp"
#include "libvek/loader/lp_reader.hpp"
#include "libvek/loader/lp_writer.hpp"
#include "libvek/loader/model_file.hpp"
#include "libvek/loader/qplib_reader.hpp"
#include "libvek/loader/qplib_writer.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/variable_generator.hpp"
#include "penalty_formulation_arg.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Model;
using libvek::PenaltyFormulation;
using libvek::VariableGenerator;
using LoadResult = std::pair<Model, VariableGenerator>;

constexpr const char* kLoadedReturns = "Loaded model and its associated variable generator.";
constexpr const char* kFormulationText = "Penalty formulation used for inequality constraints.";

const nb::docstring LoadLpDoc{
    .summary = "Load an LP file and construct a model.",
    .description = "The LP format follows a supported subset of the Gurobi LP format.",
    .args = {"Path of the LP file to read.", kFormulationText},
    .returns = kLoadedReturns,
};
const nb::docstring SaveLpDoc{
    .summary = "Save a model to an LP file.",
    .args = {"Model to write.", "Output file path.", "Whether to allow a constant term in the objective function."},
    .raises = {{"RuntimeError", "If the model is invalid for the LP format (e.g., contains degree 3 or higher, or "
                                "has invalid variable names / constraint labels)."}},
};
const nb::docstring LoadQplibDoc{
    .summary = "Load a QPLIB file and construct a model.",
    .description = "The QPLIB format follows a supported subset of the QPLIB specification.",
    .args = {"Path of the QPLIB file to read.", kFormulationText},
    .returns = kLoadedReturns,
};
const nb::docstring SaveQplibDoc{
    .summary = "Save a model to a QPLIB file.",
    .args = {"Model to write.", "Output file path."},
    .raises = {{"RuntimeError", "If the model is invalid for the QPLIB format (e.g., contains degree 3 or higher, "
                                "or has invalid variable names / constraint labels)."}},
};

std::string LoaderSignature(const char* name) {
    return fmt::format("def {}(filename: str | os.PathLike, {}) -> tuple[orvane.Model, orvane.VariableGenerator]",
                       name, kFormulationParam);
}

LoadResult LoadLp(const std::filesystem::path& filename, const FormulationArg& formulation_arg) {
    const PenaltyFormulation formulation = EnumOf(formulation_arg);
    std::string text = libvek::loader::ReadModelFile(filename);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    auto loaded = libvek::loader::lp::LoadLp(text, filename.string(), formulation);
    if (auto* error = std::get_if<libvek::loader::lp::ParseError>(&loaded)) throw std::runtime_error(error->message);
    auto& [model, allocator] = std::get<libvek::loader::lp::LoadedModel>(loaded);
    return LoadResult{std::move(model), VariableGenerator{std::move(allocator)}};
}

LoadResult LoadQplib(const std::filesystem::path& filename, const FormulationArg& formulation_arg) {
    const PenaltyFormulation formulation = EnumOf(formulation_arg);
    const std::string text = libvek::loader::ReadModelFile(filename);
    return libvek::loader::qplib::LoadQplibText(text, formulation);
}

}  // namespace

void BindLoader(nb::module_& m) {
    const auto formulation_default = PenaltyFormulation::Default;
    m.def("load_lp", &LoadLp, "filename"_a, "penalty_formulation"_a = formulation_default,
          nb::sig(LoaderSignature("load_lp").c_str()), Doc(LoadLpDoc));
    m.def("save_lp", &libvek::loader::SaveLp, "model"_a, "filename"_a, "allow_constant"_a = true, Doc(SaveLpDoc));
    m.def("load_qplib", &LoadQplib, "filename"_a, "penalty_formulation"_a = formulation_default,
          nb::sig(LoaderSignature("load_qplib").c_str()), Doc(LoadQplibDoc));
    m.def("save_qplib", &libvek::loader::qplib::SaveQplib, "model"_a, "filename"_a, Doc(SaveQplibDoc));
}

}  // namespace orvane
