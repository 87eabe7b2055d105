// The answer of the SQBM+ service: one run of the solver (ToshibaSQBM2ClientSolution) and the
// whole answer (ToshibaSQBM2ClientResult: the best run, the job data and the other runs), read
// from the service's JSON object and shown in text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/client/json_conversions.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/client/toshiba/parameters.hpp"

namespace libvek {

struct ToshibaSQBM2ClientSolution {
    double value = 0.0;          // the objective value of the run, the request's constant added back
    std::vector<double> result;  // the value of the variable with id i at position i
    ToshibaSQBM2ClientParameters param;
    std::int64_t count = 0;
};

struct ToshibaSQBM2ClientResult : ToshibaSQBM2ClientSolution {
    std::string id;
    ToshibaSeconds time{0.0};
    ToshibaSeconds wait{0.0};
    std::string message;
    std::int64_t runs = 0;
    std::vector<ToshibaSQBM2ClientSolution> others;
    // Milliseconds of the whole exchange, measured by the client; not part of the answer.
    double response_time = 0.0;
};

// The JSON forms of the text forms: "value", "result", "param", "count" for a run; "id", "time",
// "wait", "message", those four, "runs" and "others" for the answer. `response_time` is not
// written.
libvek::json::writer::value ToJson(const ToshibaSQBM2ClientSolution& solution);
libvek::json::writer::value ToJson(const ToshibaSQBM2ClientResult& result);

}  // namespace libvek

// The answers are read leniently: numbers also from true and false, integers also from reals
// (truncated). A list must be a JSON array.
template <>
struct libvek::json::record_traits<libvek::ToshibaSQBM2ClientSolution> {
    using R = libvek::ToshibaSQBM2ClientSolution;
    static constexpr std::string_view name = "libvek::ToshibaSQBM2ClientSolution";
    static constexpr bool lenient = true;
    static constexpr auto fields = std::tuple{field{"value", &R::value}, field{"result", &R::result},
                                              field{"param", &R::param}, field{"count", &R::count}};
};

template <>
struct libvek::json::record_traits<libvek::ToshibaSQBM2ClientResult> {
    using R = libvek::ToshibaSQBM2ClientResult;
    static constexpr std::string_view name = "libvek::ToshibaSQBM2ClientResult";
    static constexpr bool lenient = true;
    static constexpr auto fields = std::tuple{
        field<R, double>{"value", &R::value},
        field<R, std::vector<double>>{"result", &R::result},
        field<R, libvek::ToshibaSQBM2ClientParameters>{"param", &R::param},
        field<R, std::int64_t>{"count", &R::count},
        field<R, std::string>{"id", &R::id},
        field<R, libvek::ToshibaSeconds>{"time", &R::time},
        field<R, libvek::ToshibaSeconds>{"wait", &R::wait},
        field<R, std::string>{"message", &R::message},
        field<R, std::int64_t>{"runs", &R::runs},
        field<R, std::vector<libvek::ToshibaSQBM2ClientSolution>>{"others", &R::others}};
};

// Seconds read like doubles (and named so in the errors).
template <>
struct libvek::json::type_name_of<libvek::ToshibaSeconds> : libvek::json::type_name_of<double> {};
template <>
struct libvek::json::reader::lenient_converter<libvek::ToshibaSeconds> {
    static libvek::ToshibaSeconds get(const value& v) { return libvek::ToshibaSeconds(lenient_converter<double>::get(v)); }
};

template <>
struct fmt::formatter<libvek::ToshibaSQBM2ClientSolution> : libvek::ResultTextFormatter<libvek::ToshibaSQBM2ClientSolution> {};
template <>
struct fmt::formatter<libvek::ToshibaSQBM2ClientResult> : libvek::ResultTextFormatter<libvek::ToshibaSQBM2ClientResult> {};
