// The SQBM+ parameter record: its checks, its query text, its JSON form and its reading from the
// "param" member of an answer.
#include "libvek/client/toshiba/parameters.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace libvek {

namespace {


// A Property whose validator refuses a present value that `accept` does not take.
template <class T, class Accept>
Property<std::optional<T>> Checked(std::optional<T>& target, Accept accept, const char* message) {
    return Property<std::optional<T>>::Validated(target, [&target, accept, message](std::optional<T> value) {
        if (value && !accept(*value)) throw std::invalid_argument(message);
        target = std::move(value);
    });
}

// Comparisons are false for NaN, so NaN lies in no range.
template <class T>
auto Within(T low, T high) {
    return [low, high](const T& v) { return v >= low && v <= high; };
}

bool IsAlgorithm(std::int32_t v) {
    static constexpr std::array<std::int32_t, 16> kAlgorithms{15, 20, 25, 30, 151, 154, 155, 201, 204, 205, 251, 254, 255, 301, 304, 305};
    return std::find(kAlgorithms.begin(), kAlgorithms.end(), v) != kAlgorithms.end();
}

// The shortest text that reads back as the same double, fixed or exponent form.
std::string ShortestSeconds(double seconds) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
    if (error != std::errc()) return fmt::format("{}", seconds);
    return std::string(buffer.data(), end);
}

std::string QueryValue(std::int32_t v) { return fmt::format("{}", v); }
std::string QueryValue(ToshibaSeconds v) { return ShortestSeconds(v.count()); }
std::string QueryValue(float v) { return fmt::format("{:g}", v); }
std::string QueryValue(const std::string& v) { return detail::UrlEncode(v); }

libvek::json::writer::value JsonValue(std::int32_t v) { return v; }
libvek::json::writer::value JsonValue(ToshibaSeconds v) { return v.count(); }
libvek::json::writer::value JsonValue(float v) { return static_cast<double>(v); }
libvek::json::writer::value JsonValue(const std::string& v) { return v; }

// --- reading an echoed field -------------------------------------------------------------------

using libvek::json::reader::kind;

template <class T>
struct EchoedField;

template <>
struct EchoedField<std::int32_t> {
    static constexpr std::string_view name = "std::optional<int>";
    static std::int32_t Read(const libvek::json::reader::value& v) {
        switch (v.type()) {
            case kind::boolean: return v.get_bool() ? 1 : 0;
            case kind::integer: {
                // Beyond 32 bits the low 32 bits count, as two's complement.
                const std::uint64_t bits = v.is_int64() ? static_cast<std::uint64_t>(v.get_int64()) : v.get_uint64();
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
            }
            case kind::real: {
                const double x = std::trunc(v.get_double());
                return static_cast<std::int32_t>(
                    std::clamp(x, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max())));
            }
            default: libvek::json::reader::throw_kind_mismatch(name, v.type());
        }
    }
};

double NumberOrFlag(const libvek::json::reader::value& v, std::string_view name) {
    if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
    if (!v.is_number()) libvek::json::reader::throw_kind_mismatch(name, v.type());
    return v.get_double();
}

template <>
struct EchoedField<ToshibaSeconds> {
    static constexpr std::string_view name = "std::optional<std::chrono::duration<double>>";
    static ToshibaSeconds Read(const libvek::json::reader::value& v) { return ToshibaSeconds(NumberOrFlag(v, name)); }
};

template <>
struct EchoedField<float> {
    static constexpr std::string_view name = "std::optional<float>";
    static float Read(const libvek::json::reader::value& v) { return static_cast<float>(NumberOrFlag(v, name)); }
};

template <>
struct EchoedField<std::string> {
    static constexpr std::string_view name = "std::optional<std::basic_string<char>>";
    static std::string Read(const libvek::json::reader::value& v) {
        if (!v.is_string()) libvek::json::reader::throw_kind_mismatch(name, v.type());
        return std::string(v.get_string());
    }
};

template <class T>
std::optional<T> ReadEchoed(const libvek::json::reader::value& v) {
    if (v.is_null()) return std::nullopt;
    return EchoedField<T>::Read(v);
}

}  // namespace

void ToshibaSQBM2ClientParameters::Bind() {
    using Seconds = ToshibaSeconds;
    steps = Checked(values.steps, Within(0, 100000000), "steps must be in [0, 100000000]");
    loops = Checked(values.loops, Within(0, 100000000), "loops must be in [0, 100000000]");
    timeout = Checked(values.timeout, [](Seconds s) { return s.count() > 0; }, "timeout must be > 0");
    maxwait = Checked(values.maxwait, [](Seconds s) { return s.count() > 0 && s.count() <= 100000000.0; },
                      "maxwait must be in (0, 100000000]");
    target = Property<std::optional<float>>::Stored(values.target);
    maxout = Checked(values.maxout, [](std::int32_t v) { return v >= 1; }, "maxout must be >= 1");
    dt = Checked(values.dt, Within(0.0f, 1.5f), "dt must be in [0, 1.5]");
    C = Checked(values.C, [](float v) { return v >= 0.0f; }, "C must be >= 0");
    algo = Checked(values.algo, IsAlgorithm,
                   "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305}");
    algos = Property<std::optional<std::string>>::Stored(values.algos);
    blocks = Checked(values.blocks, Within(0, 40), "blocks must be an integer between 0 and 40");
    multishot = Checked(values.multishot, Within(0, 10), "multishot must be an integer between 0 and 10");
    PD3Orate = Property<std::optional<std::int32_t>>::Stored(values.PD3Orate);
    phi = Checked(values.phi, Within(0.0f, 1.0f), "phi must be in [0.0, 1.0]");
    detail_level = Checked(values.detail_level, Within(0, 1), "detail_level must be 0 or 1");
    detail_log = Checked(values.detail_log, Within(0, 1), "detail_log must be 0 or 1");
    HMCweight = Checked(values.HMCweight, Within(1, 1), "HMCweight must be 1");
    HMCsteps = Checked(values.HMCsteps, Within(10, 100), "HMCsteps must be in [10, 100]");
}

namespace detail {

std::string ToQueryString(const ToshibaSQBM2ClientParameters& parameters) {
    std::string query;
    const auto& v = parameters.values;
#define LIBVEK_TOSHIBA_QUERY(name, type)                                                      \
    if (v.name) {                                                                             \
        query += query.empty() ? '?' : '&';                                                   \
        query += #name "=";                                                                   \
        query += QueryValue(*v.name);                                                         \
    }
    LIBVEK_TOSHIBA_PARAMETERS(LIBVEK_TOSHIBA_QUERY)
#undef LIBVEK_TOSHIBA_QUERY
    return query;
}

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace detail

libvek::json::writer::value ToJson(const ToshibaSQBM2ClientParameters& parameters) {
    libvek::json::writer::value object = libvek::json::writer::value::make_object();
    const auto& v = parameters.values;
#define LIBVEK_TOSHIBA_JSON(name, type) \
    if (v.name) object.add(#name, JsonValue(*v.name));
    LIBVEK_TOSHIBA_PARAMETERS(LIBVEK_TOSHIBA_JSON)
#undef LIBVEK_TOSHIBA_JSON
    return object;
}

}  // namespace libvek

libvek::ToshibaSQBM2ClientParameters libvek::json::reader::converter<libvek::ToshibaSQBM2ClientParameters>::get(const value& v) {
    using libvek::ToshibaSeconds;
    if (!v.is_object()) throw bad_cast(fmt::format("{} is not constructible from JSON", type_name<libvek::ToshibaSQBM2ClientParameters>()));
    libvek::ToshibaSQBM2ClientParameters parameters;
    auto& values = parameters.values;
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = v.key(i);
#define LIBVEK_TOSHIBA_READ(name, type)                        \
    if (key == #name) {                                        \
        values.name = libvek::ReadEchoed<type>(v.member(i));   \
        continue;                                              \
    }
        LIBVEK_TOSHIBA_PARAMETERS(LIBVEK_TOSHIBA_READ)
#undef LIBVEK_TOSHIBA_READ
    }
    return parameters;
}
