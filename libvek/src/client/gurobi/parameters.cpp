// The Gurobi parameter record: the checks on its table and its application to an environment.
#include "libvek/client/gurobi/parameters.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace libvek {
namespace {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `python` is the snake-case form of `gurobi`: an underscore goes before every upper-case
// letter that follows a lower-case one, and before every upper-case letter that follows an
// upper-case one and is followed by a lower-case one (MIPGapAbs -> mip_gap_abs); then every
// letter is lower-cased.
constexpr bool IsSnakeCaseOf(std::string_view python, std::string_view gurobi) {
    // Position in the Python name; it runs ahead of i by one for each underscore matched so far.
    std::size_t out = 0;
    for (std::size_t i = 0; i < gurobi.size(); ++i) {
        const char c = gurobi[i];
        const bool word_start =
            i > 0 && IsUpper(c) &&
            (IsLower(gurobi[i - 1]) || (IsUpper(gurobi[i - 1]) && i + 1 < gurobi.size() && IsLower(gurobi[i + 1])));
        // The length is tested before each read, so a Python name that is too short gives false
        // and is not read past its end.
        if (word_start && (out >= python.size() || python[out++] != '_')) return false;
        if (out >= python.size() || python[out++] != ToLower(c)) return false;
    }
    // Characters left over are a mismatch: mip_gap_x does not match MIPGap.
    return out == python.size();
}

// Covers both kinds of word start: Q follows a lower-case letter, while the C of Conv follows P
// and precedes o.
static_assert(IsSnakeCaseOf("bar_qcp_conv_tol", "BarQCPConvTol"));
static_assert(IsSnakeCaseOf("feas_relax_big_m", "FeasRelaxBigM"));
static_assert(IsSnakeCaseOf("obbt", "OBBT"));
// The underscore before Q is missing, so the name must be refused.
static_assert(!IsSnakeCaseOf("barqcp_conv_tol", "BarQCPConvTol"));

constexpr bool NamesFollowTheRule() {
    for (const GurobiParameterName& name : GurobiParameterNames) {
        if (!IsSnakeCaseOf(name.python, name.gurobi)) return false;
    }
    return true;
}
static_assert(NamesFollowTheRule(), "a Python name of the Gurobi parameter table breaks the snake-case rule");

// log_to_console first, then strictly ascending Python names (byte order).
constexpr bool InRecordOrder() {
    if (GurobiParameterNames.front().python != "log_to_console") return false;
    // Entry 0 is log_to_console and stands outside the order, so the first pair compared is
    // entries 1 and 2. The strict comparison also rules out duplicate names.
    for (std::size_t i = 2; i < GurobiParameterNames.size(); ++i) {
        if (!(GurobiParameterNames[i - 1].python < GurobiParameterNames[i].python)) return false;
    }
    return true;
}
static_assert(InRecordOrder(), "the Gurobi parameter table is not in record order");

// These overloads let ApplyTo pass a field of any supported type. Flags go in as the integers 1
// and 0, and durations as seconds, so 1500 ms becomes 1.5.
void SetParam(gurobi::Gurobi& env, const std::string& name, bool value) { env.SetParam(name, value ? 1 : 0); }
void SetParam(gurobi::Gurobi& env, const std::string& name, std::int32_t value) { env.SetParam(name, value); }
void SetParam(gurobi::Gurobi& env, const std::string& name, double value) { env.SetParam(name, value); }
void SetParam(gurobi::Gurobi& env, const std::string& name, std::chrono::duration<double> value) {
    env.SetParam(name, value.count());
}
void SetParam(gurobi::Gurobi& env, const std::string& name, const std::string& value) { env.SetParam(name, value); }
void SetParam(gurobi::Gurobi& env, const std::string& name, const std::filesystem::path& value) {
    env.SetParam(name, value.native());
}

// A seed for a model whose user chose none; every model gets its own.
std::int32_t RandomSeed() {
    std::random_device device("default");
    // Both ends of the range are included, and the result fits a 32-bit int.
    return std::uniform_int_distribution<std::int32_t>(0, 2000000000)(device);
}

// As with SetParam, the overload follows the field's type: durations are written as a number of
// seconds and paths as strings.
libvek::json::writer::value JsonValue(bool value) { return value; }
libvek::json::writer::value JsonValue(std::int32_t value) { return value; }
libvek::json::writer::value JsonValue(double value) { return value; }
libvek::json::writer::value JsonValue(std::chrono::duration<double> value) { return value.count(); }
libvek::json::writer::value JsonValue(const std::string& value) { return value; }
libvek::json::writer::value JsonValue(const std::filesystem::path& value) { return value.native(); }

}  // namespace

void detail::CheckTimedeltaSeconds(std::string_view name, const GurobiParameterSeconds& value) {
    if (!value) return;
    const double seconds = value->count();
    // NaN fails every comparison, so without this test it would be reported below as out of range.
    if (std::isnan(seconds)) throw std::invalid_argument(fmt::format("{} must not be NaN", name));
    // The range is half-open: the minimum is accepted and the limit itself is not. Infinite values
    // are refused as well.
    if (!(seconds >= MinTimedeltaSeconds && seconds < TimedeltaSecondsLimit)) {
        throw std::overflow_error(fmt::format("{} of {} seconds is out of range", name, seconds));
    }
}

void GurobiClientParameters::ToJson(libvek::json::writer::value& object) const {
    AddFieldsToJson(object, *this, kGurobiParameterFields, [](const auto& value) { return JsonValue(value); });
}

libvek::json::writer::value ToJson(const GurobiClientParameters& parameters) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    parameters.ToJson(object);
    return object;
}

// Given a Model, as in BuildModel, this changes that model's own environment alone. Unset
// parameters other than the two handled below are left untouched.
void GurobiClientParameters::ApplyTo(gurobi::Gurobi& env) const {
    ForEachField(kGurobiParameterFields, [&](const auto& field) {
        const auto& value = field.Get(*this);
        if (value.has_value()) {
            SetParam(env, std::string(field.gurobi), *value);
        } else if (field.gurobi == "LogToConsole") {
            // Gurobi prints to the console by default, so an unset value has to be switched off
            // explicitly.
            env.SetParam("LogToConsole", 0);
        } else if (field.gurobi == "Seed") {
            // Gurobi's default seed is fixed, so leaving it unset would give models the same seed.
            // Set the seed parameter for repeatable runs.
            env.SetParam("Seed", RandomSeed());
        }
    });
}

}  // namespace libvek
