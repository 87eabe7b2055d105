// Sampling a quadratic polynomial with the QPU and hybrid samplers: the QUBO and Ising
// dictionaries, the keyword arguments of the parameters, the request and response files, and
// the reading of the sample sets that come back.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "client/dwave/client.hpp"
#include "integer_args.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/runtime/wall_clock.hpp"

namespace nb = nanobind;

namespace orvane {

namespace dwave_sampling {

namespace {

using libvek::dwave::kNotQuadratic;

// Turns a polynomial of degree two or less into the Python dictionaries that a D-Wave sampler
// takes, runs the sampler and converts what comes back. The sampling path checks the objective,
// fetches the sampler, picks the QUBO or the Ising form from the degrees, writes the request file,
// samples, writes the response file and only then adds the constant term to the energies. Writing
// a request alone follows the same path without a sampler. The readers for times and samples work
// on a finished sample set and share no state with the sampling path.
nb::object Label(libvek::IndexType id) { return nb::int_(id); }

// Calls f(ids, coefficient) for every term; pairs come in ascending order in either form.
template <class F>
void ForEachQuadraticTerm(const libvek::Poly& poly, F&& f) {
    poly.ForEachTerm([&](const libvek::Symbols& ids, double c) {
        if (ids.size() > 2) throw std::invalid_argument(kNotQuadratic);
        f(ids, c);
    });
}

// A number that Python reports as a float, or std::bad_cast.
double ReadNumber(nb::handle value) {
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so only the pending
    // Python error tells them apart. That error is cleared before the C++ exception leaves, or it
    // would surface in some later, unrelated Python call.
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    return x;
}

// An unset optional adds no key, which leaves the choice to the sampler's own default. A vector
// that is set but empty still passes an empty list.
void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<std::vector<double>>& values) {
    if (!values) return;
    nb::list list;
    for (double x : *values) list.append(nb::float_(x));
    kwargs[key] = list;
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<libvek::DWaveSchedule>& points) {
    if (!points) return;
    nb::list list;
    for (const auto& [time, level] : *points) list.append(nb::make_tuple(nb::float_(time), nb::float_(level)));
    kwargs[key] = list;
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<double>& value) {
    if (value) kwargs[key] = nb::float_(*value);
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<libvek::DWaveSamplerClientAnswerMode>& mode) {
    // The mode goes to Python as the text of its member name. The std::string copy supplies the
    // terminating null that c_str() promises and a string view would not.
    if (mode) kwargs[key] = nb::str(std::string(libvek::EnumMemberName(*mode)).c_str());
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<bool>& flag) {
    if (flag) kwargs[key] = nb::bool_(*flag);
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<libvek::DWaveInitialState>& state) {
    if (!state) return;
    nb::dict dict;
    for (const auto& [qubit, value] : *state) dict[nb::int_(qubit)] = nb::int_(value);
    kwargs[key] = dict;
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<std::string>& text) {
    if (text) kwargs[key] = nb::str(text->c_str(), text->size());
}

void SetKwarg(nb::dict& kwargs, const char* key, const std::optional<std::int32_t>& number) {
    if (number) kwargs[key] = nb::int_(*number);
}

// The keyword arguments of the set parameters, by field name.
template <class Record, class Fields>
nb::dict SampleKwargsOf(const Record& parameters, const Fields& fields) {
    nb::dict kwargs;
    // The type of the field's value selects the SetKwarg overload, so a parameter of a new type
    // needs an overload of its own. The field name is read as a C string and must end in a null.
    libvek::ForEachField(fields, [&](const auto& field) { SetKwarg(kwargs, field.name.data(), field.Get(parameters)); });
    return kwargs;
}

}  // namespace

// A linear term goes on the diagonal, since x*x = x for a binary x. For example 3 x0 - 2 x0 x1 + 5
// gives {(0, 0): 3.0, (0, 1): -2.0} and offset 5. The offset has no place in the dictionary, so
// the caller must add it to the energies.
QuboProblem ToQubo(const libvek::Poly& objective) {
    QuboProblem problem;
    ForEachQuadraticTerm(objective, [&](const libvek::Symbols& ids, double c) {
        switch (ids.size()) {
            case 0: problem.offset += c; break;
            case 1: problem.qubo[nb::make_tuple(Label(ids[0]), Label(ids[0]))] = nb::float_(c); break;
            default: problem.qubo[nb::make_tuple(Label(ids[0]), Label(ids[1]))] = nb::float_(c); break;
        }
    });
    return problem;
}

// Linear terms need their own dictionary here, because s*s = 1 for a spin and a diagonal entry
// would be a constant. For example 3 s0 - 2 s0 s1 + 5 gives h = {0: 3.0}, J = {(0, 1): -2.0} and
// offset 5.
IsingProblem ToIsing(const libvek::Poly& objective) {
    IsingProblem problem;
    ForEachQuadraticTerm(objective, [&](const libvek::Symbols& ids, double c) {
        switch (ids.size()) {
            case 0: problem.offset += c; break;
            case 1: problem.h[Label(ids[0])] = nb::float_(c); break;
            default: problem.J[nb::make_tuple(Label(ids[0]), Label(ids[1]))] = nb::float_(c); break;
        }
    });
    return problem;
}

nb::dict ToSampleKwargs(const libvek::DWaveSamplerClientParameters& parameters) {
    return SampleKwargsOf(parameters, libvek::kDWaveSamplerParameterFields);
}

nb::dict ToSampleKwargs(const libvek::dwave::LeapHybridParameters& parameters) {
    return SampleKwargsOf(parameters, libvek::dwave::kLeapHybridParameterFields);
}

// D-Wave reports this time in microseconds, so the result is in milliseconds: 15000 becomes 15. A
// missing key raises the Python error of the lookup, while a value that is no number gives
// std::bad_cast.
double ReadQpuAccessTime(nb::handle sample_set) {
    return ReadNumber(sample_set.attr("info")["timing"]["qpu_access_time"]) / 1000;
}

double ReadRunTime(nb::handle sample_set) { return ReadNumber(sample_set.attr("info")["run_time"]) / 1000; }

// Returns one row per sample, indexed by variable id and not by column. With variable_count 3 and
// labels [2, 0], the sample (1, 0) becomes {0, NaN, 1}.
std::vector<std::vector<double>> ReadSamples(nb::handle sample_set, std::uint32_t variable_count) {
    const Py_ssize_t length = PyObject_Length(sample_set.ptr());
    if (length < 0) nb::raise_python_error();
    const auto n = static_cast<std::size_t>(length);

    std::vector<std::uint32_t> labels;
    for (nb::handle label : sample_set.attr("variables")) {
        // The labels later index into the rows without another check, so a label that is no
        // integer, is negative or reaches variable_count has to stop here.
        const auto id = CastToInt64(label);
        if (!id || *id < 0 || *id >= variable_count) {
            throw std::runtime_error(fmt::format(fmt::runtime(kSampleLabelOutOfRange),
                                                 nb::cast<std::string>(nb::repr(label)), variable_count));
        }
        labels.push_back(static_cast<std::uint32_t>(*id));
    }

    // The conversion lets the loop below read doubles whatever number type the sampler chose for
    // its samples.
    nb::object converted = sample_set.attr("record").attr("sample").attr("astype")("float64", nb::arg("order") = "C");
    nb::ndarray<const double> array;
    if (!nb::try_cast(converted, array)) throw std::bad_cast();
    // The elements are read through a plain pointer, which works only for an array in host memory.
    if (array.device_type() != nb::device::cpu::value) throw std::invalid_argument(kSampleArrayNotHost);

    // Elements are addressed as in a view that drops surplus leading indices: the last two
    // indices are the sample and the label, leading ones 0; one dimension is indexed by the label
    // alone, none gives the one value.
    const std::size_t ndim = array.ndim();
    // The array may be larger than needed, since only elements that will be read must exist. For 4
    // samples and 3 labels, shape (5, 3) fits and (4, 2) does not.
    bool fits = true;
    if (ndim >= 1 && array.shape(ndim - 1) < labels.size()) fits = false;
    if (ndim >= 2 && n > 0 && array.shape(ndim - 2) < n) fits = false;
    // Writing d + 2 < ndim avoids the unsigned wraparound of ndim - 2 for fewer than two
    // dimensions. A leading dimension of length 0 has no index 0, which matters only if an element
    // is to be read.
    for (std::size_t d = 0; d + 2 < ndim; ++d)
        if (array.shape(d) == 0 && n > 0 && !labels.empty()) fits = false;
    if (!fits) {
        std::string shape = "(";
        for (std::size_t d = 0; d < ndim; ++d) shape += fmt::format("{}{}", d == 0 ? "" : ", ", array.shape(d));
        // Follows Python's tuple notation, where a single dimension needs the trailing comma: (3,)
        // but (4, 3).
        shape += ndim == 1 ? ",)" : ")";
        throw std::runtime_error(fmt::format(fmt::runtime(kSampleArrayTooSmall), shape, n, labels.size()));
    }
    // nanobind counts strides in elements, not bytes, so they apply directly to the double
    // pointer. A stride of 0 for an absent dimension makes its index drop out of the address.
    const std::int64_t row_stride = ndim >= 2 ? array.stride(ndim - 2) : 0;
    const std::int64_t column_stride = ndim >= 1 ? array.stride(ndim - 1) : 0;
    const double* data = array.data();

    // NaN marks the variables that the sample set does not list, so they cannot be mistaken for a
    // sampled 0.
    std::vector<std::vector<double>> rows(n, std::vector<double>(variable_count, std::numeric_limits<double>::quiet_NaN()));
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t m = 0; m < labels.size(); ++m) {
            rows[s][labels[m]] = data[static_cast<std::int64_t>(s) * row_stride + static_cast<std::int64_t>(m) * column_stride];
        }
    }
    return rows;
}

}  // namespace dwave_sampling

namespace {

using dwave_sampling::IsingProblem;
using dwave_sampling::QuboProblem;
using libvek::dwave::ObjectiveTexts;
using libvek::dwave::QuadraticForm;

// The text of the request: the QUBO dict, or a dict holding "h" and then "J".
std::string RequestText(const QuboProblem& problem) { return nb::cast<std::string>(nb::repr(problem.qubo)); }
std::string RequestText(const IsingProblem& problem) {
    nb::dict request;
    request["h"] = problem.h;
    request["J"] = problem.J;
    return nb::cast<std::string>(nb::repr(request));
}

// The sample set of a problem, with the sampler's keyword arguments.
nb::object SampleProblem(nb::handle sampler, const QuboProblem& problem, const nb::dict& kwargs) {
    return sampler.attr("sample_qubo")(problem.qubo, **kwargs);
}
nb::object SampleProblem(nb::handle sampler, const IsingProblem& problem, const nb::dict& kwargs) {
    return sampler.attr("sample_ising")(nb::arg("h") = problem.h, nb::arg("J") = problem.J, **kwargs);
}

// `use(problem)` with the checked objective as the QUBO or the Ising problem, whichever its
// degrees by variable type make it.
template <class Use>
decltype(auto) WithQuadraticProblem(const libvek::Poly& objective, const libvek::DegreeProfile& degrees, Use&& use) {
    // The problem is a temporary that lives until `use` returns, so `use` must not keep a
    // reference to it. Both branches must yield the same return type.
    if (libvek::dwave::FormOf(degrees) == QuadraticForm::Qubo)
        return use(dwave_sampling::ToQubo(objective));
    return use(dwave_sampling::ToIsing(objective));
}

// The request and sampling steps that the QPU and hybrid clients share; they differ in their
// texts and keyword arguments only.
template <class Client>
void WriteQuadraticRequest(const Client& client, const libvek::Poly& objective, const ObjectiveTexts& texts,
                           bool model_checked) {
    const auto degrees = libvek::dwave::CheckObjective(objective, texts, model_checked);
    WithQuadraticProblem(objective, degrees, [&](const auto& problem) {
        // The text is passed as a callable, so the repr of a large problem is built only if the
        // client calls for it.
        client.WriteRequestFile([&] { return RequestText(problem); });
    });
}

template <class Client>
typename Client::Result SampleQuadratic(const Client& client, const libvek::Poly& objective, const ObjectiveTexts& texts,
                                        bool model_checked) {
    const auto degrees = libvek::dwave::CheckObjective(objective, texts, model_checked);
    // Fetching the sampler first means that a failure here leaves no request file behind, and its
    // cost stays out of the sampling time.
    nb::object sampler = client.GetSampler();
    return WithQuadraticProblem(objective, degrees, [&](const auto& problem) -> typename Client::Result {
        client.WriteRequestFile([&] { return RequestText(problem); });
        const auto start = libvek::WallClock::now();
        nb::dict kwargs = dwave_sampling::ToSampleKwargs(client.parameters);
        nb::object sample_set = SampleProblem(sampler, problem, kwargs);
        const double sampling_time = libvek::MillisecondsSince(start);
        // The response file is written before the offset is added, so it holds the energies as the
        // sampler gave them.
        client.WriteResponseFile(sample_set);
        // The in-place addition changes the energy array inside the sample set; a plain addition
        // would make a new array and leave the set as it was. With offset 5, an energy of -2
        // becomes 3.
        sample_set.attr("record").attr("energy").attr("__iadd__")(nb::float_(problem.offset));
        return {std::move(sample_set), sampling_time};
    });
}

// Only the binary and Ising entries are set; the other variable types keep the defaults of
// AcceptableDegrees.
libvek::AcceptableDegrees QuadraticObjectiveDegrees() noexcept {
    libvek::AcceptableDegrees degrees;
    degrees.objective[static_cast<std::size_t>(libvek::VariableType::Binary)] = libvek::Degree::Quadratic;
    degrees.objective[static_cast<std::size_t>(libvek::VariableType::Ising)] = libvek::Degree::Quadratic;
    return degrees;
}

}  // namespace

libvek::AcceptableDegrees DWaveSamplerClient::GetAcceptableDegrees() noexcept { return QuadraticObjectiveDegrees(); }

void DWaveSamplerClient::WriteRequest(const libvek::Poly& objective, bool model_checked) const {
    WriteQuadraticRequest(*this, objective, libvek::dwave::kDWaveSamplerTexts, model_checked);
}

DWaveSamplerClientResult DWaveSamplerClient::Sample(const libvek::Poly& objective, bool model_checked) const {
    return SampleQuadratic(*this, objective, libvek::dwave::kDWaveSamplerTexts, model_checked);
}

libvek::AcceptableDegrees LeapHybridSamplerClient::GetAcceptableDegrees() noexcept { return QuadraticObjectiveDegrees(); }

void LeapHybridSamplerClient::WriteRequest(const libvek::Poly& objective, bool model_checked) const {
    WriteQuadraticRequest(*this, objective, libvek::dwave::kLeapHybridSamplerTexts, model_checked);
}

// The type of this client's `parameters` selects the ToSampleKwargs overload inside the shared
// template, so only the texts are passed explicitly.
LeapHybridSamplerClientResult LeapHybridSamplerClient::Sample(const libvek::Poly& objective, bool model_checked) const {
    return SampleQuadratic(*this, objective, libvek::dwave::kLeapHybridSamplerTexts, model_checked);
}

}  // namespace orvane
