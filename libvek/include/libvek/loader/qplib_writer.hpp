// The QPLIB writer: the checks that refuse a model QPLIB cannot hold (names, finite values,
// variable types, degree), and the QPLIB text of a model in one pass: problem information,
// objective, constraints, bounds, variable types, starting points and names. Every quadratic
// coefficient is written doubled, on the diagonal and off it, since the reader takes each listed
// entry as half its value times the product of its two variables. Indices start at 1.
//
// The text can go to a file (SaveQplib) or to any stream (WriteModel), such as a string that a
// solver client sends as a request body (QplibText).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/loader/model_checks.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek::loader::qplib {

// The terms of one polynomial by degree, each vector sorted by its ids.
struct TermsByDegree {
    double constant = 0.0;
    std::vector<libvek::Term> linear;
    std::vector<libvek::Term> quadratic;
};

// std::runtime_error "The degree of the polynomial should be less than 3" for a term of degree 3
// or more.
TermsByDegree SplitTermsByDegree(const Poly& poly);

// The checks of save_qplib, in its order: names, finite values (both refuse), duplicate names and
// weights (both warn), Ising variables and degrees (both refuse).
void CheckQplibModel(const Model& model, const std::vector<libvek::detail::VariableRef>& variables);

// The QPLIB text of a checked model; warns about bounds that QPLIB reads as infinity.
void WriteModel(const Poly& objective, const std::vector<libvek::detail::VariableRef>& variables,
                const ConstraintList& constraints, std::ostream& out);

// The "! bounds" block of a model whose variables are not all Binary.
void WriteVariableBounds(std::ostream& out, const std::vector<libvek::detail::VariableRef>& variables);

// Checks the model and writes its text to `path`; a refused model leaves the file as it was.
void SaveQplib(const Model& model, const std::filesystem::path& path);

// Checks the model and returns its text.
std::string QplibText(const Model& model);

}  // namespace libvek::loader::qplib
