// The optional solver parameters of the SQBM+ client: eighteen fields, each checked when it is
// assigned, sent as the query text of every request path, echoed per run in the service's answer
// ("param") and shown in the text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "libvek/client/field_table.hpp"
#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"

namespace libvek {

// Durations of the service: seconds held as a double.
using ToshibaSeconds = std::chrono::duration<double>;

// Every field starts unset; an unset field is not sent, so the service's default applies.
struct ToshibaSQBM2ClientParameters {
    std::optional<std::int32_t> steps;
    std::optional<std::int32_t> loops;
    std::optional<ToshibaSeconds> timeout;
    std::optional<ToshibaSeconds> maxwait;
    std::optional<float> target;
    std::optional<std::int32_t> maxout;
    std::optional<float> dt;
    std::optional<float> C;
    std::optional<std::int32_t> algo;
    std::optional<std::string> algos;
    std::optional<std::int32_t> blocks;
    std::optional<std::int32_t> multishot;
    std::optional<std::int32_t> PD3Orate;
    std::optional<float> phi;
    std::optional<std::int32_t> detail_level;
    std::optional<std::int32_t> detail_log;
    std::optional<std::int32_t> HMCweight;
    std::optional<std::int32_t> HMCsteps;
};

namespace detail {

// The checks of the fields with a range: a value outside it (NaN included) is refused with
// std::invalid_argument; absence is taken.
void CheckSteps(std::string_view name, const std::optional<std::int32_t>& value);
void CheckLoops(std::string_view name, const std::optional<std::int32_t>& value);
void CheckTimeout(std::string_view name, const std::optional<ToshibaSeconds>& value);
void CheckMaxwait(std::string_view name, const std::optional<ToshibaSeconds>& value);
void CheckMaxout(std::string_view name, const std::optional<std::int32_t>& value);
void CheckDt(std::string_view name, const std::optional<float>& value);
void CheckC(std::string_view name, const std::optional<float>& value);
void CheckAlgo(std::string_view name, const std::optional<std::int32_t>& value);
void CheckBlocks(std::string_view name, const std::optional<std::int32_t>& value);
void CheckMultishot(std::string_view name, const std::optional<std::int32_t>& value);
void CheckPhi(std::string_view name, const std::optional<float>& value);
void CheckDetailLevel(std::string_view name, const std::optional<std::int32_t>& value);
void CheckDetailLog(std::string_view name, const std::optional<std::int32_t>& value);
void CheckHMCweight(std::string_view name, const std::optional<std::int32_t>& value);
void CheckHMCsteps(std::string_view name, const std::optional<std::int32_t>& value);

}  // namespace detail

// The fields in their fixed order (query text, JSON form, Python properties). `target`, `algos`
// and `PD3Orate` take anything. Reading an answer stores into the members directly: what the
// service reports it used is kept as it came.
inline constexpr auto kToshibaParametersFields = std::tuple{
    Field{"steps", &ToshibaSQBM2ClientParameters::steps, detail::CheckSteps},
    Field{"loops", &ToshibaSQBM2ClientParameters::loops, detail::CheckLoops},
    Field{"timeout", &ToshibaSQBM2ClientParameters::timeout, detail::CheckTimeout},
    Field{"maxwait", &ToshibaSQBM2ClientParameters::maxwait, detail::CheckMaxwait},
    Field{"target", &ToshibaSQBM2ClientParameters::target},
    Field{"maxout", &ToshibaSQBM2ClientParameters::maxout, detail::CheckMaxout},
    Field{"dt", &ToshibaSQBM2ClientParameters::dt, detail::CheckDt},
    Field{"C", &ToshibaSQBM2ClientParameters::C, detail::CheckC},
    Field{"algo", &ToshibaSQBM2ClientParameters::algo, detail::CheckAlgo},
    Field{"algos", &ToshibaSQBM2ClientParameters::algos},
    Field{"blocks", &ToshibaSQBM2ClientParameters::blocks, detail::CheckBlocks},
    Field{"multishot", &ToshibaSQBM2ClientParameters::multishot, detail::CheckMultishot},
    Field{"PD3Orate", &ToshibaSQBM2ClientParameters::PD3Orate},
    Field{"phi", &ToshibaSQBM2ClientParameters::phi, detail::CheckPhi},
    Field{"detail_level", &ToshibaSQBM2ClientParameters::detail_level, detail::CheckDetailLevel},
    Field{"detail_log", &ToshibaSQBM2ClientParameters::detail_log, detail::CheckDetailLog},
    Field{"HMCweight", &ToshibaSQBM2ClientParameters::HMCweight, detail::CheckHMCweight},
    Field{"HMCsteps", &ToshibaSQBM2ClientParameters::HMCsteps, detail::CheckHMCsteps},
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
