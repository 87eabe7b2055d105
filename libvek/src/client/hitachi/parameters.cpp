// The Hitachi parameter records: their accessors, their JSON form and the machine table.
#include "libvek/client/hitachi/parameters.hpp"

#include <stdexcept>

namespace libvek {

namespace {

using yyjson::writer::value;

template <class T>
void AddIfSet(value& object, const char* key, const detail::Property<std::optional<T>>& field) {
    // An unset field leaves out its key altogether, so the request never holds a null in its
    // place.
    if (const std::optional<T>& v = field.Get()) object.add(key, *v);
}

// The object of a record's set fields, in the order of its field table.
template <class Record, class Fields>
value SetFieldsJson(const Record& record, const Fields& fields) {
    value object = value::make_object();
    // The fold over the comma operator runs from left to right, which is what keeps the keys in
    // table order. Each table entry pairs a JSON key with a pointer to the member it names.
    std::apply([&](const auto&... field) { (AddIfSet(object, field.first, record.*(field.second)), ...); }, fields);
    return object;
}

}  // namespace

// Each property is made from the member of stored_ with the same name. A new field needs its line
// here as well as an entry in the table that ToJson walks.
void HitachiClientParametersOutputs::Bind() {
    using detail::Property;
    energies = Property<std::optional<bool>>::Stored(stored_.energies);
    spins = Property<std::optional<bool>>::Stored(stored_.spins);
    execution_time = Property<std::optional<bool>>::Stored(stored_.execution_time);
    num_outputs = Property<std::optional<std::int32_t>>::Stored(stored_.num_outputs);
    averaged_spins = Property<std::optional<bool>>::Stored(stored_.averaged_spins);
    averaged_energy = Property<std::optional<bool>>::Stored(stored_.averaged_energy);
}

void HitachiClientParametersTemperature::Bind() {
    using detail::Property;
    temperature_num_steps = Property<std::optional<std::int32_t>>::Stored(stored_.temperature_num_steps);
    temperature_step_length = Property<std::optional<std::int32_t>>::Stored(stored_.temperature_step_length);
    temperature_initial = Property<std::optional<double>>::Stored(stored_.temperature_initial);
    temperature_target = Property<std::optional<double>>::Stored(stored_.temperature_target);
}

void HitachiClientParameters::Bind() {
    // Unlike the other properties here, the type is not optional, so ToJson writes it without a
    // test.
    type = detail::Property<Type>::Stored(stored_.type);
    num_executions = detail::Property<std::optional<std::int32_t>>::Stored(stored_.num_executions);
}

value ToJson(const HitachiClientParametersOutputs& outputs) { return SetFieldsJson(outputs, kHitachiOutputsFields); }

value ToJson(const HitachiClientParametersTemperature& temperature) {
    return SetFieldsJson(temperature, kHitachiTemperatureFields);
}

// Both nested objects are written even when none of their fields is set, then as empty objects;
// num_executions appears only when set.
value ToJson(const HitachiClientParameters& parameters) {
    value object = value::make_object();
    object.add("outputs", ToJson(parameters.outputs));
    object.add("parameters", ToJson(parameters.parameters));
    object.add("type", static_cast<std::int32_t>(parameters.type.Get()));
    AddIfSet(object, "num_executions", parameters.num_executions);
    return object;
}

namespace detail {

// The side bounds the variable ids: 512 gives 512 * 512 = 262144 cells, so ids 0 to 262143 fit.
// The returned reference stays valid because the records are static.
const HitachiMachine& HitachiMachineOf(std::int64_t type) {
    // Types 3 and 5 take whole numbers only: 32-bit integers and -7 to 7. Type 4 takes any
    // finite 32-bit float.
    static constexpr HitachiMachine kType3{512, -2147483648.0, 2147483647.0, true};
    static constexpr HitachiMachine kType4{512, -3.4028234663852886e+38, 3.4028234663852886e+38, false};
    // WriteHitachiModel rounds before it compares with these inclusive bounds: 7.00000000001
    // becomes 7 and passes, while 7.5 becomes 8 and is refused.
    static constexpr HitachiMachine kType5{384, -7.0, 7.0, true};
    switch (type) {
        case 3: return kType3;
        case 4: return kType4;
        case 5: return kType5;
        default: throw std::invalid_argument(fmt::format(kHitachiTypeNotSupported, type));
    }
}

}  // namespace detail
}  // namespace libvek
