// The Digital Annealer parameters: their range checks and their JSON form.
#include "libvek/client/fujitsu/parameters.hpp"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace libvek {

namespace {

// Checks the Digital Annealer parameters on assignment and writes the ones that are set to JSON.
// One macro list of names and bounds drives both halves: Bind gives the listed members a callback
// from InRange that writes into `storage`, and AddParametersToJson reads `storage` back in list
// order. The time limit and the target energy stand outside the list and are handled just before
// it in both places.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The ranged integer parameters in the order of their JSON form: (name, lowest, highest).
#define LIBVEK_FUJITSU_RANGED_PARAMETERS(X)    \
    X(num_run, 1, 1024)                        \
    X(num_group, 1, 16)                        \
    X(num_output_solution, 1, 1024)            \
    X(gs_level, 0, 100)                        \
    X(gs_cutoff, 0, 1000000)                   \
    X(one_hot_level, 0, 100)                   \
    X(one_hot_cutoff, 0, 1000000)              \
    X(internal_penalty, 0, 1)                  \
    X(penalty_auto_mode, 0, 10000)             \
    X(penalty_coef, 1, kInt64Max)              \
    X(penalty_inc_rate, 100, 200)              \
    X(max_penalty_coef, 0, kInt64Max)

// The two overloads let InRange compare plain integers and seconds with the same integer bounds.
std::int64_t Count(std::int64_t x) { return x; }
std::int64_t Count(std::chrono::seconds x) { return x.count(); }

// Stores a value in [lowest, highest] or none; refuses any other value and keeps the old one.
template <class T>
std::function<void(std::optional<T>)> InRange(std::string_view name, std::int64_t lowest, std::int64_t highest,
                                               std::optional<T>& target) {
    // The callback keeps a reference to `target` and a view of `name`, so both must outlive it;
    // Bind passes fields of its own object and literals. An empty value skips the check and clears
    // the field. For num_group, 16 is stored and 17 throws before the assignment.
    return [name, lowest, highest, &target](std::optional<T> value) {
        if (value && (Count(*value) < lowest || Count(*value) > highest)) {
            throw std::invalid_argument(fmt::format("{} must be in [{}, {}]", name, lowest, highest));
        }
        target = value;
    };
}

}  // namespace

void FujitsuDA4ClientParameters::Bind() {
    using detail::Property;
    // The callbacks refer to this object's `storage`, so binding belongs to one object and cannot
    // be shared with another.
    time_limit_sec = Property<std::optional<std::chrono::seconds>>::Validated(
        storage.time_limit_sec, InRange("time_limit_sec", 1, 3600, storage.time_limit_sec));
    target_energy = Property<std::optional<double>>::Stored(storage.target_energy);
#define LIBVEK_BIND(name, lowest, highest) \
    name = Property<std::optional<std::int64_t>>::Validated(storage.name, InRange(#name, lowest, highest, storage.name));
    LIBVEK_FUJITSU_RANGED_PARAMETERS(LIBVEK_BIND)
#undef LIBVEK_BIND
}

namespace detail {

void AddParametersToJson(yyjson::writer::value& object, const FujitsuDA4ClientParameters& parameters) {
    const FujitsuDA4ClientParameters::Storage& s = parameters.storage;
    if (s.time_limit_sec) object.add("time_limit_sec", s.time_limit_sec->count());
    if (s.target_energy) object.add("target_energy", *s.target_energy);
// The test is for presence, not for zero, so gs_level = 0 is still written. The key is the field's
// own name, so renaming a field changes the JSON.
#define LIBVEK_ADD(name, lowest, highest) \
    if (s.name) object.add(#name, *s.name);
    LIBVEK_FUJITSU_RANGED_PARAMETERS(LIBVEK_ADD)
#undef LIBVEK_ADD
}

}  // namespace detail

yyjson::writer::value ToJson(const FujitsuDA4ClientParameters& parameters) {
    yyjson::writer::value root = yyjson::writer::value::make_object();
    detail::AddParametersToJson(root, parameters);
    return root;
}

}  // namespace libvek
