// The constrained quadratic models of the CQM client: an objective and constraints become a
// dimod ConstrainedQuadraticModel (constraints within the solver's degrees natively, the others
// as weighted penalties in the objective), written as the request and sampled with sample_cqm.
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "client/dwave/client.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/wall_clock.hpp"

namespace nb = nanobind;

namespace orvane {

namespace {

using libvek::dwave::CqmVariableBounds;
using libvek::dwave::CqmVariableTypeName;

// Returns a copy, with a default record when there is no allocator or the id lies past its
// records: with 3 records, id 2 yields its record and id 3 the default one.
libvek::VariableRecord RecordOf(const libvek::VariableAllocator* allocator, libvek::IndexType id) {
    return allocator != nullptr && id < allocator->records.size() ? allocator->records[id] : libvek::VariableRecord{};
}

nb::object NewCqm() { return nb::module_::import_("dimod").attr("ConstrainedQuadraticModel")(); }

}  // namespace

namespace dwave_sampling {

// Declares each variable the first time a term names it, then adds that term's bias. The order
// matters: dimod refuses a bias on a variable it does not know unless it is given a default type.
// Variables are labelled by their integer ids.
nb::object ToQuadraticModel(const libvek::Poly& poly) {
    nb::object qm = nb::module_::import_("dimod").attr("QuadraticModel")();
    nb::object add_variable = qm.attr("add_variable");
    nb::object add_linear = qm.attr("add_linear");
    nb::object add_quadratic = qm.attr("add_quadratic");
    const libvek::VariableAllocator* allocator = poly.allocator.get();
    boost::unordered_flat_set<libvek::IndexType> added;
    // A term of degree two or less brings in at most two new ids, so this avoids rehashing: 3
    // terms reserve 6 places.
    added.reserve(2 * poly.size());
    poly.ForEachTerm([&](const libvek::Symbols& ids, double c) {
        for (const libvek::IndexType id : ids) {
            if (!added.insert(id).second) continue;
            const libvek::VariableRecord& record = RecordOf(allocator, id);
            const auto [lower, upper] = CqmVariableBounds(record);
            // An absent upper bound is passed as None, which leaves dimod to use the largest value
            // it allows for the type.
            add_variable(CqmVariableTypeName(record.type), nb::int_(id), nb::arg("lower_bound") = nb::float_(lower),
                         nb::arg("upper_bound") = upper ? nb::object(nb::float_(*upper)) : nb::none());
        }
        switch (ids.size()) {
            // Adds to the offset already there, so a constant term does not overwrite what came
            // before it.
            case 0: qm.attr("offset") = qm.attr("offset").attr("__add__")(nb::float_(c)); break;
            case 1: add_linear(nb::int_(ids[0]), nb::float_(c)); break;
            case 2: add_quadratic(nb::int_(ids[0]), nb::int_(ids[1]), nb::float_(c)); break;
            // A term of three or more ids ends the conversion. Its variables are already declared
            // by then, but the model is local and is dropped with the exception.
            default: throw std::invalid_argument(libvek::dwave::kNotQuadratic);
        }
    });
    return qm;
}

}  // namespace dwave_sampling

namespace {

// The sampling call of a finished model, timed from the keyword arguments to its return.
LeapHybridCQMSamplerClientResult SampleModel(const LeapHybridCQMSamplerClient& client, const nb::object& cqm) {
    // Fetched before the clock starts, so that building a sampler that is not cached yet does not
    // count as sampling time.
    nb::object sampler = client.GetSampler();
    const auto start = libvek::WallClock::now();
    nb::dict kwargs = dwave_sampling::ToSampleKwargs(client.parameters);
    nb::object sample_set = sampler.attr("sample_cqm")(cqm, **kwargs);
    const double sampling_time = libvek::MillisecondsSince(start);
    // Runs after the time is taken, so writing the response does not lengthen it.
    client.WriteResponseFile(sample_set);
    return {std::move(sample_set), sampling_time};
}

// The model of an objective alone, after its checks, written as the request.
nb::object ObjectiveModel(const LeapHybridCQMSamplerClient& client, const libvek::Poly& objective) {
    // Comes first, so a refused objective throws before a model is built or a request file is
    // written.
    libvek::dwave::CheckCqmObjective(objective);
    nb::object cqm = NewCqm();
    cqm.attr("set_objective")(dwave_sampling::ToQuadraticModel(objective));
    client.WriteRequestFile([&] { return nb::cast<std::string>(nb::str(cqm)); });
    return cqm;
}

}  // namespace

// Fills the three tables with the same limits, indexed by variable type: objective, equality and
// inequality constraints accept equal degrees for a given type.
libvek::AcceptableDegrees LeapHybridCQMSamplerClient::GetAcceptableDegrees() noexcept {
    libvek::AcceptableDegrees degrees;
    for (libvek::DegreeTable* row : {&degrees.objective, &degrees.equality_constraints, &degrees.inequality_constraints}) {
        for (std::size_t t = 0; t < libvek::VariableTypeCount; ++t)
            (*row)[t] = static_cast<libvek::Degree>(libvek::dwave::kCqmDegreeLimits[t]);
    }
    return degrees;
}

// Plans first, then turns the plan into Python objects and writes the request. Sampling and
// request-only calls both come through here, so they build the model in the same way.
nb::object LeapHybridCQMSamplerClient::BuildCqm(const libvek::Poly& objective, const libvek::ConstraintList& constraints,
                                                bool model_checked) const {
    const libvek::dwave::CqmPlan plan = libvek::dwave::PlanCqm(objective, constraints, model_checked);
    nb::object cqm = NewCqm();
    nb::object add_constraint = cqm.attr("add_constraint");
    for (const auto& constraint : plan.constraints) {
        // No label is given, so dimod generates one for the constraint.
        add_constraint(dwave_sampling::ToQuadraticModel(*constraint.left), constraint.sense, nb::float_(constraint.rhs));
    }
    // Takes the plan's objective, not the argument: only the plan's carries the penalties of the
    // constraints that were not added above.
    cqm.attr("set_objective")(dwave_sampling::ToQuadraticModel(plan.objective));
    WriteRequestFile([&] { return nb::cast<std::string>(nb::str(cqm)); });
    return cqm;
}

void LeapHybridCQMSamplerClient::WriteRequest(const libvek::Poly& objective, const libvek::ConstraintList& constraints,
                                              bool model_checked) const {
    // The model is dropped; the request file is the only result. It is built even when no path is
    // set, so errors in planning or conversion still reach the caller.
    BuildCqm(objective, constraints, model_checked);
}

LeapHybridCQMSamplerClientResult LeapHybridCQMSamplerClient::SampleCqm(const libvek::Poly& objective,
                                                                       const libvek::ConstraintList& constraints,
                                                                       bool model_checked) const {
    // The argument is evaluated before the sampler is fetched, so the request file is already
    // written if building the sampler or sampling fails.
    return SampleModel(*this, BuildCqm(objective, constraints, model_checked));
}

// Follows the same path as constrained sampling but hands back only the sample set; the measured
// time is discarded.
nb::object LeapHybridCQMSamplerClient::SampleObjective(const libvek::Poly& objective) const {
    return SampleModel(*this, ObjectiveModel(*this, objective)).sample_set;
}

// Needs no sampler: the objective is checked, converted and written without one being built.
void LeapHybridCQMSamplerClient::WriteObjectiveRequest(const libvek::Poly& objective) const { ObjectiveModel(*this, objective); }

}  // namespace orvane
