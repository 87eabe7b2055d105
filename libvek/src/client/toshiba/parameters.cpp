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
#include <type_traits>

namespace libvek {

namespace {

// Refuses a present value that `accept` does not take.
template <class T, class Accept>
void Require(const std::optional<T>& value, Accept accept, const char* message) {
    // An unset value passes, so the range rules below bind only the values that are present.
    if (value && !accept(*value)) throw std::invalid_argument(message);
}

// Comparisons are false for NaN, so NaN lies in no range.
template <class T>
auto Within(T low, T high) {
    // Both ends belong to the range, and they are captured by value because the returned predicate
    // outlives this call. Low, high and the tested value share the type T: Within(0, 40) tests an
    // int and Within(0.0f, 1.5f) a float, while mixed arguments do not compile.
    return [low, high](const T& v) { return v >= low && v <= high; };
}

bool IsAlgorithm(std::int32_t v) {
    // The message in CheckAlgo lists the same sixteen codes in another order, so a change here
    // needs the same change there. The linear search needs no order in the array.
    static constexpr std::array<std::int32_t, 16> kAlgorithms{15, 20, 25, 30, 151, 154, 155, 201, 204, 205, 251, 254, 255, 301, 304, 305};
    return std::find(kAlgorithms.begin(), kAlgorithms.end(), v) != kAlgorithms.end();
}

// The shortest text that reads back as the same double, fixed or exponent form.
std::string ShortestSeconds(double seconds) {
    // A double's shortest text has at most 24 characters, so the buffer suffices. 30.0 gives 30,
    // and 1e-7 gives 1e-07.
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
    if (error != std::errc()) return fmt::format("{}", seconds);
    return std::string(buffer.data(), end);
}

std::string QueryValue(std::int32_t v) { return fmt::format("{}", v); }
std::string QueryValue(ToshibaSeconds v) { return ShortestSeconds(v.count()); }
std::string QueryValue(float v) { return fmt::format("{:g}", v); }
// Text may hold an ampersand, an equals sign or a percent sign, which unencoded would end the
// value or be read as query syntax.
std::string QueryValue(const std::string& v) { return detail::UrlEncode(v); }

libvek::json::writer::value JsonValue(std::int32_t v) { return v; }
libvek::json::writer::value JsonValue(ToshibaSeconds v) { return v.count(); }
// Widening to double is exact, so the writer receives the float's true value: 0.1f arrives as
// 0.10000000149011612.
libvek::json::writer::value JsonValue(float v) { return static_cast<double>(v); }
libvek::json::writer::value JsonValue(const std::string& v) { return v; }

// --- reading an echoed field -------------------------------------------------------------------

using libvek::json::reader::kind;

// The primary template has no definition, so a parameter type without a specialization below fails
// to compile. Each specialization pairs the type text for the mismatch error with a Read that
// leaves null to ReadEchoed.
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
                // The two unsigned casts give 1 for 4294967297 and -1 for 4294967295, and a
                // negative number that fits keeps its value.
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
            }
            case kind::real: {
                // Fractions are cut toward zero, so -2.7 gives -2. The clamp has to come before
                // the cast, since converting a double outside the 32-bit range is undefined.
                // Unlike the integer case, which wraps, a real 3e9 ends at 2147483647.
                const double x = std::trunc(v.get_double());
                return static_cast<std::int32_t>(
                    std::clamp(x, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max())));
            }
            default: libvek::json::reader::throw_kind_mismatch(name, v.type());
        }
    }
};

// Shared by the seconds and float readers: true counts as 1 and false as 0, and a kind that is
// neither flag nor number is refused under the caller's type name.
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
    // An echoed 0.1 is rounded to the nearest float, which is 0.1f again.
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
    // Null means an unset parameter. A value of the wrong kind is a different matter: it reaches
    // Read and throws.
    if (v.is_null()) return std::nullopt;
    return EchoedField<T>::Read(v);
}

}  // namespace

namespace detail {

using Seconds = std::optional<ToshibaSeconds>;
using Int = std::optional<std::int32_t>;
using OptionalFloat = std::optional<float>;

void CheckSteps(std::string_view, const Int& v) { Require(v, Within(0, 100000000), "steps must be in [0, 100000000]"); }
void CheckLoops(std::string_view, const Int& v) { Require(v, Within(0, 100000000), "loops must be in [0, 100000000]"); }
void CheckTimeout(std::string_view, const Seconds& v) {
    // The end is open, so 0 is refused, and NaN fails the comparison too. Unlike maxwait, timeout
    // has no upper limit here.
    Require(v, [](ToshibaSeconds s) { return s.count() > 0; }, "timeout must be > 0");
}
void CheckMaxwait(std::string_view, const Seconds& v) {
    Require(v, [](ToshibaSeconds s) { return s.count() > 0 && s.count() <= 100000000.0; }, "maxwait must be in (0, 100000000]");
}
void CheckMaxout(std::string_view, const Int& v) { Require(v, [](std::int32_t x) { return x >= 1; }, "maxout must be >= 1"); }
void CheckDt(std::string_view, const OptionalFloat& v) { Require(v, Within(0.0f, 1.5f), "dt must be in [0, 1.5]"); }
void CheckC(std::string_view, const OptionalFloat& v) { Require(v, [](float x) { return x >= 0.0f; }, "C must be >= 0"); }
void CheckAlgo(std::string_view, const Int& v) {
    Require(v, IsAlgorithm, "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305}");
}
void CheckBlocks(std::string_view, const Int& v) { Require(v, Within(0, 40), "blocks must be an integer between 0 and 40"); }
void CheckMultishot(std::string_view, const Int& v) {
    Require(v, Within(0, 10), "multishot must be an integer between 0 and 10");
}
void CheckPhi(std::string_view, const OptionalFloat& v) { Require(v, Within(0.0f, 1.0f), "phi must be in [0.0, 1.0]"); }
void CheckDetailLevel(std::string_view, const Int& v) { Require(v, Within(0, 1), "detail_level must be 0 or 1"); }
void CheckDetailLog(std::string_view, const Int& v) { Require(v, Within(0, 1), "detail_log must be 0 or 1"); }
// The range holds one value, so the parameter is either unset or 1.
void CheckHMCweight(std::string_view, const Int& v) { Require(v, Within(1, 1), "HMCweight must be 1"); }
void CheckHMCsteps(std::string_view, const Int& v) { Require(v, Within(10, 100), "HMCsteps must be in [10, 100]"); }

std::string ToQueryString(const ToshibaSQBM2ClientParameters& parameters) {
    std::string query;
    // Fields appear in the order of kToshibaParametersFields. A record with nothing set gives an
    // empty string, without even the question mark.
    ForEachField(kToshibaParametersFields, [&](const auto& field) {
        const auto& value = field.Get(parameters);
        if (!value) return;
        // The first field written finds the query empty and takes the question mark; later ones
        // take an ampersand, as in ?a=1&b=2.
        query += query.empty() ? '?' : '&';
        query += field.name;
        query += '=';
        query += QueryValue(*value);
    });
    return query;
}

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Three characters per byte is the most the loop can write, so the string never has to grow.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Plain char may be signed. Without the cast a byte from 0x80 up could be negative, and
        // the shift below would index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        // ASCII letters and digits pass unchanged, whatever the locale. Other bytes are escaped
        // one by one: a slash becomes %2f, and a two-byte UTF-8 character becomes two escapes.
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
    // The overload of JsonValue follows from the type held, so a new parameter type needs one
    // there, a QueryValue and an EchoedField.
    AddFieldsToJson(object, parameters, kToshibaParametersFields, [](const auto& held) { return JsonValue(held); });
    return object;
}

}  // namespace libvek

libvek::ToshibaSQBM2ClientParameters libvek::json::reader::converter<libvek::ToshibaSQBM2ClientParameters>::get(const value& v) {
    using libvek::ToshibaSeconds;
    if (!v.is_object()) throw bad_cast(fmt::format("{} is not constructible from JSON", type_name<libvek::ToshibaSQBM2ClientParameters>()));
    libvek::ToshibaSQBM2ClientParameters parameters;
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = v.key(i);
        // A key that matches no field is skipped, a field without a key keeps its default, and if
        // a key is met twice the later value stays.
        libvek::ForEachField(libvek::kToshibaParametersFields, [&](const auto& field) {
            using Held = typename std::remove_cvref_t<decltype(field)>::value_type::value_type;
            if (key == field.name) parameters.*(field.member) = libvek::ReadEchoed<Held>(v.member(i));
        });
    }
    return parameters;
}
