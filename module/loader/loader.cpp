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
#include "constraint/penalty_formulation_arg.hpp"
#include "docstring.hpp"
#include "libvek/array/variable_generator.hpp"
#include "libvek/loader/lp_reader.hpp"
#include "libvek/loader/lp_writer.hpp"
#include "libvek/loader/model_file.hpp"
#include "libvek/loader/qplib_reader.hpp"
#include "libvek/loader/qplib_writer.hpp"
#include "libvek/model/model.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Model;
using libvek::PenaltyFormulation;
using libvek::VariableGenerator;
using LoadResult = std::pair<Model, VariableGenerator>;

// Reads and writes model files for Python. Each file function does its work inside
// WithFileMessages, which turns C++ failures into Python exceptions through RaiseWithText. The
// loaders resolve the penalty formulation first, then read the whole file as text, parse it and
// return the model paired with its variable generator. LoadLp also throws the parse error it
// receives as a value, so that both ways of failing end as a RuntimeError.
constexpr const char* kLoadedReturns = "Loaded model and its associated variable generator.";
constexpr const char* kFormulationText = "Penalty formulation used for inequality constraints.";

// The args texts follow the order of the function's parameters, with no entry for self since these
// are module functions.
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

// Both loaders differ only in their name, so one template serves them and their signatures cannot
// drift apart.
std::string LoaderSignature(const char* name) {
    return fmt::format("def {}(filename: str | os.PathLike, {}) -> tuple[orvane.Model, orvane.VariableGenerator]",
                       name, kFormulationParam);
}

// Messages of the file functions quote paths, names and lines of files, which need not be UTF-8
// and may hold NUL bytes: they reach Python whole, bytes that are not UTF-8 as backslash escapes.
[[noreturn]] void RaiseWithText(PyObject* type, const std::string& text) {
    // The explicit size carries the text past NUL bytes, and a stray byte 0xFF becomes the four
    // characters \xff instead of a decoding error.
    nb::object message = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                       "backslashreplace"));
    // A failed decode has already set its own Python error, which is thrown in place of the
    // intended one.
    if (!message.is_valid()) throw nb::python_error();
    PyErr_SetObject(type, message.ptr());
    // python_error picks up the error set just above, so nothing may clear it in between.
    throw nb::python_error();
}

// Runs body and hands back its result, void included. Handlers are tried from top to bottom, so a
// derived exception type must stand above its base; types not listed here pass through unchanged.
template <class F>
auto WithFileMessages(F&& body) {
    try {
        return body();
    } catch (const libvek::loader::FileFormatError& e) {
        // Uses message() because what() returns a C string, which would end at the first NUL byte.
        RaiseWithText(PyExc_RuntimeError, e.message());
    } catch (const std::overflow_error&) {
        // overflow_error derives from runtime_error: without this handler the next one would turn
        // it into a RuntimeError, while nanobind makes it an OverflowError.
        throw;
    } catch (const std::runtime_error& e) {
        RaiseWithText(PyExc_RuntimeError, e.what());
    } catch (const std::invalid_argument& e) {
        RaiseWithText(PyExc_ValueError, e.what());
    }
}

LoadResult LoadLp(const std::filesystem::path& filename, const FormulationArg& formulation_arg) {
    const PenaltyFormulation formulation = EnumOf(formulation_arg);
    return WithFileMessages([&] {
        std::string text = libvek::loader::ReadModelFile(filename);
        // The parser gets text that ends in a newline: "End" becomes "End\n" and an empty file
        // becomes "\n". The empty test must come first, as back() needs at least one character.
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        auto loaded = libvek::loader::lp::LoadLp(text, filename.string(), formulation);
        // The parser reports bad input as a variant alternative; throwing it here, inside the
        // body, lets WithFileMessages translate it.
        if (auto* error = std::get_if<libvek::loader::lp::ParseError>(&loaded))
            throw libvek::loader::FileFormatError(std::move(error->message));
        auto& [model, allocator] = std::get<libvek::loader::lp::LoadedModel>(loaded);
        // Both names refer into the local variant, so the moves hand over its contents without
        // copying the model.
        return LoadResult{std::move(model), VariableGenerator{std::move(allocator)}};
    });
}

LoadResult LoadQplib(const std::filesystem::path& filename, const FormulationArg& formulation_arg) {
    const PenaltyFormulation formulation = EnumOf(formulation_arg);
    return WithFileMessages([&] {
        const std::string text = libvek::loader::ReadModelFile(filename);
        return libvek::loader::qplib::LoadQplibText(text, formulation);
    });
}

void SaveLp(const Model& model, const std::filesystem::path& filename, bool allow_constant) {
    WithFileMessages([&] { libvek::loader::SaveLp(model, filename, allow_constant); });
}

void SaveQplib(const Model& model, const std::filesystem::path& filename) {
    WithFileMessages([&] { libvek::loader::qplib::SaveQplib(model, filename); });
}

}  // namespace

void BindLoader(nb::module_& m) {
    // nanobind converts a default value to a Python object while def runs, so the enumeration must
    // be registered by then.
    const auto formulation_default = PenaltyFormulation::Default;
    m.def("load_lp", &LoadLp, "filename"_a, "penalty_formulation"_a = formulation_default,
          nb::sig(LoaderSignature("load_lp").c_str()), Doc(LoadLpDoc));
    m.def("save_lp", &SaveLp, "model"_a, "filename"_a, "allow_constant"_a = true, Doc(SaveLpDoc));
    m.def("load_qplib", &LoadQplib, "filename"_a, "penalty_formulation"_a = formulation_default,
          nb::sig(LoaderSignature("load_qplib").c_str()), Doc(LoadQplibDoc));
    m.def("save_qplib", &SaveQplib, "model"_a, "filename"_a, Doc(SaveQplibDoc));
}

}  // namespace orvane
