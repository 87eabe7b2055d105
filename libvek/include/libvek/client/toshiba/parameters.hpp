// The optional solver parameters of the SQBM+ client: eighteen fields, each checked when it is
// assigned, sent as the query text of every request path, echoed per run in the service's answer
// ("param") and shown in the text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/client/property.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

// Durations of the service: seconds held as a double.
using ToshibaSeconds = std::chrono::duration<double>;

// The fields in their fixed order (query text, JSON form, Python properties): X(name, type).
#define LIBVEK_TOSHIBA_PARAMETERS(X) \
    X(steps, std::int32_t)           \
    X(loops, std::int32_t)           \
    X(timeout, ToshibaSeconds)       \
    X(maxwait, ToshibaSeconds)       \
    X(target, float)                 \
    X(maxout, std::int32_t)          \
    X(dt, float)                     \
    X(C, float)                      \
    X(algo, std::int32_t)            \
    X(algos, std::string)            \
    X(blocks, std::int32_t)          \
    X(multishot, std::int32_t)       \
    X(PD3Orate, std::int32_t)        \
    X(phi, float)                    \
    X(detail_level, std::int32_t)    \
    X(detail_log, std::int32_t)      \
    X(HMCweight, std::int32_t)       \
    X(HMCsteps, std::int32_t)

// Every field starts unset; an unset field is not sent, so the service's default applies. A field
// with a range refuses a value outside it (NaN included) with std::invalid_argument and keeps its
// value; `target`, `algos` and `PD3Orate` take anything. Copies bind new Properties to their own
// values.
class ToshibaSQBM2ClientParameters {
public:
#define LIBVEK_TOSHIBA_PROPERTY(name, type) Property<std::optional<type>> name;
    LIBVEK_TOSHIBA_PARAMETERS(LIBVEK_TOSHIBA_PROPERTY)
#undef LIBVEK_TOSHIBA_PROPERTY

    // The values behind the Properties. Reading an answer stores into them directly: what the
    // service reports it used is kept as it came.
    struct Values {
#define LIBVEK_TOSHIBA_VALUE(name, type) std::optional<type> name;
        LIBVEK_TOSHIBA_PARAMETERS(LIBVEK_TOSHIBA_VALUE)
#undef LIBVEK_TOSHIBA_VALUE
    } values;

    ToshibaSQBM2ClientParameters() { Bind(); }
    ToshibaSQBM2ClientParameters(const ToshibaSQBM2ClientParameters& other) : values(other.values) { Bind(); }
    ToshibaSQBM2ClientParameters(ToshibaSQBM2ClientParameters&& other) noexcept : values(std::move(other.values)) { Bind(); }
    ToshibaSQBM2ClientParameters& operator=(const ToshibaSQBM2ClientParameters& other) {
        values = other.values;
        return *this;
    }
    ToshibaSQBM2ClientParameters& operator=(ToshibaSQBM2ClientParameters&& other) noexcept {
        values = std::move(other.values);
        return *this;
    }

private:
    void Bind();
};

namespace detail {

// The query text of the set fields in their order: "?steps=100&loops=10", or "" when none is set.
// Integers in decimal, durations as their seconds in the shortest exact form, floats as "{:g}",
// `algos` percent-encoded.
std::string ToQueryString(const ToshibaSQBM2ClientParameters& parameters);

// Every byte but [0-9A-Za-z] as "%" and two lowercase hexadecimal digits.
std::string UrlEncode(std::string_view text);

}  // namespace detail

// The set fields as JSON members: integers, reals (seconds; floats widened) and the `algos` text.
libvek::json::writer::value ToJson(const ToshibaSQBM2ClientParameters& parameters);

}  // namespace libvek

// Read from a JSON object (the "param" of an answer): each known key (exact bytes) is converted to
// its field's type and stored as it came; null unsets, true and false are 1 and 0, a real goes
// into an integer truncated toward zero and an integer beyond 32 bits keeps its low 32 bits.
template <>
struct libvek::json::reader::converter<libvek::ToshibaSQBM2ClientParameters> {
    static libvek::ToshibaSQBM2ClientParameters get(const value& v);
};
template <>
struct libvek::json::type_name_of<libvek::ToshibaSQBM2ClientParameters> {
    static constexpr std::string_view get() { return "libvek::ToshibaSQBM2ClientParameters"; }
};

template <>
struct fmt::formatter<libvek::ToshibaSQBM2ClientParameters>
    : libvek::JsonTextFormatter<libvek::ToshibaSQBM2ClientParameters> {};
