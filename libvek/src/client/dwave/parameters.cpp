// The D-Wave parameter records: their accessors, the time-limit check and their JSON form.
#include "libvek/client/dwave/parameters.hpp"

#include <cmath>
#include <stdexcept>

namespace libvek {

namespace {

using yyjson::writer::value;

// Connects each public parameter to a slot in its record's stored_ member and turns the set ones
// into a JSON object. Bind() fills the accessors, and ToJson() later reads through those same
// accessors. On the way out AddIfSet drops unset values, and overload resolution picks the JsonOf
// that fits the type. Only the time_limit of LeapHybridParameters is checked on assignment, by
// CheckTimeLimit; the other parameters are stored as given.
value JsonOf(const std::vector<double>& numbers) {
    yyjson::writer::array elements;
    elements.reserve(numbers.size());
    for (double x : numbers) elements.emplace_back(x);
    return value(std::move(elements));
}

// Keeps the order of the points and nests each as a pair: (0, 1) and (20, 0.5) become [[0, 1],
// [20, 0.5]].
value JsonOf(const DWaveSchedule& points) {
    yyjson::writer::array elements;
    elements.reserve(points.size());
    for (const auto& [time, level] : points) elements.emplace_back(yyjson::writer::array{value(time), value(level)});
    return value(std::move(elements));
}

value JsonOf(DWaveSamplerClientAnswerMode mode) { return value(EnumMemberName(mode)); }

value JsonOf(const DWaveInitialState& state) {
    value object = value::make_object();
    // JSON object keys must be strings, so the qubit is formatted as text while the spin keeps its
    // own type.
    for (const auto& [qubit, spin] : state) object.add(fmt::format("{}", qubit), spin);
    return object;
}

// Catches the types without an overload of their own, such as bool, numbers and strings. On an
// equally good match the plain functions above win over a template.
template <class T>
value JsonOf(const T& plain) {
    return value(plain);
}

template <class T>
void AddIfSet(value& object, const char* key, const detail::Property<std::optional<T>>& field) {
    // Tests whether a value is present, not what it is: a parameter set to false or 0 is still
    // written.
    if (const std::optional<T>& v = field.Get()) object.add(key, JsonOf(*v));
}

}  // namespace

void DWaveSamplerClientParameters::Bind() {
    using detail::Property;
    anneal_offsets = Property<std::optional<std::vector<double>>>::Stored(stored_.anneal_offsets);
    anneal_schedule = Property<std::optional<DWaveSchedule>>::Stored(stored_.anneal_schedule);
    annealing_time = Property<std::optional<double>>::Stored(stored_.annealing_time);
    answer_mode = Property<std::optional<DWaveSamplerClientAnswerMode>>::Stored(stored_.answer_mode);
    auto_scale = Property<std::optional<bool>>::Stored(stored_.auto_scale);
    fast_anneal = Property<std::optional<bool>>::Stored(stored_.fast_anneal);
    flux_biases = Property<std::optional<std::vector<double>>>::Stored(stored_.flux_biases);
    flux_drift_compensation = Property<std::optional<bool>>::Stored(stored_.flux_drift_compensation);
    h_gain_schedule = Property<std::optional<DWaveSchedule>>::Stored(stored_.h_gain_schedule);
    initial_state = Property<std::optional<DWaveInitialState>>::Stored(stored_.initial_state);
    label = Property<std::optional<std::string>>::Stored(stored_.label);
    num_reads = Property<std::optional<std::int32_t>>::Stored(stored_.num_reads);
    programming_thermalization = Property<std::optional<double>>::Stored(stored_.programming_thermalization);
    readout_thermalization = Property<std::optional<double>>::Stored(stored_.readout_thermalization);
    reduce_intersample_correlation = Property<std::optional<bool>>::Stored(stored_.reduce_intersample_correlation);
    reinitialize_state = Property<std::optional<bool>>::Stored(stored_.reinitialize_state);
}

namespace detail {

void CheckTimeLimit(double seconds) {
    // NaN fails every comparison, so without this test it would be reported below as out of range.
    if (std::isnan(seconds)) throw std::invalid_argument(kTimeLimitIsNaN);
    // The lower end is accepted and the upper end is not. Positive infinity fails the second
    // comparison and ends here too.
    if (!(seconds >= kTimedeltaMinSeconds && seconds < kTimedeltaEndSeconds))
        throw std::overflow_error(fmt::format(fmt::runtime(kTimeLimitOutOfRange), seconds));
}

}  // namespace detail

namespace dwave_client_detail {

void LeapHybridParameters::Bind() {
    label = detail::Property<std::optional<std::string>>::Stored(stored_.label);
    time_limit = detail::Property<std::optional<double>>::Validated(stored_.time_limit, [this](std::optional<double> seconds) {
        // The check runs before the store, so a rejected limit leaves the earlier one in place.
        // Clearing the limit needs no check.
        if (seconds) detail::CheckTimeLimit(*seconds);
        stored_.time_limit = seconds;
    });
}

}  // namespace dwave_client_detail

value ToJson(const DWaveSamplerClientParameters& parameters) {
    value object = value::make_object();
    // The comma fold visits the table from left to right, so the table's order is the order of the
    // keys.
    std::apply([&](const auto&... field) { (AddIfSet(object, field.first, parameters.*(field.second)), ...); },
               kDWaveSamplerParameterFields);
    return object;
}

value ToJson(const dwave_client_detail::LeapHybridParameters& parameters) {
    value object = value::make_object();
    AddIfSet(object, "label", parameters.label);
    AddIfSet(object, "time_limit", parameters.time_limit);
    return object;
}

}  // namespace libvek
