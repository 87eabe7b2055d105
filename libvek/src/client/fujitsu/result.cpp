// Reading the Digital Annealer service's answers into their records, and the records' JSON text
// forms.
#include "libvek/client/fujitsu/result.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace libvek {

namespace {

using libvek::json::bad_cast;
using libvek::json::type_name;
using libvek::json::reader::converter;
using libvek::json::reader::kind;
using libvek::json::reader::throw_kind_mismatch;
using libvek::json::reader::value;

// Calls on_member(key, value) for every member of the object, in document order.
template <class F>
void ForEachMember(const value& object, F&& on_member) {
    // Repeated names are reported each time they occur. In the record readers below, which simply
    // assign, the last one therefore wins; names they do not test for are ignored.
    for (std::size_t i = 0, n = object.size(); i < n; ++i) on_member(object.key(i), object.member(i));
}

// The record of an object by `read_object`; of a scalar by `read_scalar` where the record takes
// one (it returns nothing otherwise); any other value is the kind error of the record.
template <class R, class ReadObject, class ReadScalar>
R ReadRecord(const value& v, ReadObject&& read_object, ReadScalar&& read_scalar) {
    // The scalar reader sees just the values that are not objects. If it returns nothing, the
    // error call has to throw, since no return follows it.
    if (v.is_object()) return read_object(v);
    if (std::optional<R> from_scalar = read_scalar(v)) return std::move(*from_scalar);
    throw_kind_mismatch(type_name<R>(), v.type());
}

template <class R>
std::optional<R> NoScalar(const value&) {
    // Gives records without a scalar form the same path through ReadRecord, so that a number, a
    // text, null or an array ends in the kind error.
    return std::nullopt;
}

// Field conversions. A double takes a number or a boolean; a bool takes a boolean, null (false)
// and the integers 0 and 1.
double ReadDouble(const value& v) {
    // Booleans are handled before the converter is asked; other kinds, including unsuitable ones,
    // are left to it.
    if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
    return converter<double>::get(v);
}

bool ReadBool(const value& v) {
    switch (v.type()) {
        case kind::boolean: return v.get_bool();
        case kind::null: return false;
        case kind::integer:
            // The is_int64 test comes first because an integer may be too large for get_int64.
            // Integers such as 2 or -1 are the overflow error, while a real 1.0 is a kind error,
            // since reals are not accepted at all.
            if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return v.get_int64() == 1;
            libvek::json::reader::throw_overflow(type_name<bool>(), v);
        default: throw_kind_mismatch(type_name<bool>(), v.type());
    }
}

std::string ReadString(const value& v) { return converter<std::string>::get(v); }

// A number or boolean as the whole value it holds, for the records whose scalar form is their
// `energy`.
std::optional<double> EnergyScalar(const value& v) {
    // Null, texts and arrays give nothing here, which ReadRecord turns into the kind error.
    if (v.is_number() || v.is_bool()) return ReadDouble(v);
    return std::nullopt;
}

// A number or boolean as a code: integers reduced modulo 2^32, reals cut toward zero first.
std::optional<int> CodeScalar(const value& v) {
    if (v.is_bool()) return v.get_bool() ? 1 : 0;
    if (v.type() == kind::integer) {
        // Going through the unsigned type makes the reduction well defined for negative numbers:
        // -1 becomes all one bits, and its low 32 bits read back as -1. 4294967297 gives 1.
        const std::uint64_t bits = v.is_int64() ? static_cast<std::uint64_t>(v.get_int64()) : v.get_uint64();
        return static_cast<int>(static_cast<std::uint32_t>(bits));
    }
    if (v.type() == kind::real) {
        // fmod keeps the sign and leaves a magnitude below 2^32, so the later cast to a 64-bit
        // integer is in range. -2.5 is cut to -2 and stays -2. Infinities turn into NaN in fmod
        // and, like NaN itself, give 0.
        const double reduced = std::fmod(std::trunc(v.get_double()), 4294967296.0);
        if (std::isnan(reduced)) return 0;
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(reduced)));
    }
    return std::nullopt;
}

// A timing text: the leading decimal number of milliseconds; the rest is ignored, and a text that
// does not begin with a number gives 0.
std::chrono::duration<double, std::milli> ReadTimingText(const value& v) {
    // A value that is not a text is an error of a different type from the kind errors of the other
    // fields.
    if (!v.is_string()) throw std::bad_optional_access();
    const std::string_view text = v.get_string();
    double ms = 0.0;
    // The result code is not needed: from_chars leaves `ms` at 0 when it fails. "12.5 ms" gives
    // 12.5. It skips no leading space and accepts no plus sign, so " 12" and "+12" give 0. The
    // decimal point does not depend on the locale.
    std::from_chars(text.data(), text.data() + text.size(), ms, std::chars_format::general);
    return std::chrono::duration<double, std::milli>(ms);
}

std::unordered_map<std::string, bool> ReadConfiguration(const value& v) {
    using Map = std::unordered_map<std::string, bool>;
    if (!v.is_object()) throw_kind_mismatch("std::unordered_map<std::basic_string<char>, bool>", v.type());
    // Unlike in the record readers, a repeated name keeps its first value here, because
    // try_emplace does not overwrite. The later value is still converted, so an invalid one throws
    // all the same.
    Map configuration;
    configuration.reserve(v.size());
    // The first of two members with one name counts.
    ForEachMember(v, [&](std::string_view key, const value& m) { configuration.try_emplace(std::string(key), ReadBool(m)); });
    return configuration;
}

FujitsuDA4ClientProgress ReadProgressObject(const value& v) {
    // Members that are absent leave the field at its default, here and in the other record
    // readers; none of them is required.
    FujitsuDA4ClientProgress out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "energy") out.energy = ReadDouble(m);
        else if (key == "penalty_energy") out.penalty_energy = ReadDouble(m);
        else if (key == "time") out.time = std::chrono::duration<double>(ReadDouble(m));
    });
    return out;
}

FujitsuDA4ClientQuboSolution ReadSolutionObject(const value& v) {
    // `frequency` goes through the strict integer converter, whereas the energies also take
    // booleans.
    FujitsuDA4ClientQuboSolution out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "energy") out.energy = ReadDouble(m);
        else if (key == "penalty_energy") out.penalty_energy = ReadDouble(m);
        else if (key == "frequency") out.frequency = converter<int>::get(m);
        else if (key == "configuration") out.configuration = ReadConfiguration(m);
    });
    return out;
}

FujitsuDA4ClientQuboSolutionList ReadSolutionListObject(const value& v) {
    // The nested values go through their own converters, so an error in one of them aborts the
    // whole read. `timing` must be an object, and `result_status` follows ReadBool, where null
    // means false.
    FujitsuDA4ClientQuboSolutionList out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "progress") out.progress = converter<std::vector<FujitsuDA4ClientProgress>>::get(m);
        else if (key == "result_status") out.result_status = ReadBool(m);
        else if (key == "solutions") out.solutions = converter<std::vector<FujitsuDA4ClientQuboSolution>>::get(m);
        else if (key == "timing") out.timing = converter<FujitsuDA4ClientSolverTiming>::get(m);
    });
    return out;
}

FujitsuDA4ClientQuboResponse ReadResponseObject(const value& v) {
    // If `qubo_solution` is present it must be an object, since its converter has no scalar form;
    // a null there is an error, not an absent solution.
    FujitsuDA4ClientQuboResponse out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "qubo_solution") out.qubo_solution = converter<FujitsuDA4ClientQuboSolutionList>::get(m);
        else if (key == "status") out.status = converter<FujitsuDA4ClientJobStatusEnum>::get(m);
        else if (key == "message") out.message = ReadString(m);
    });
    return out;
}

FujitsuDA4ClientCommonError::Error ReadErrorObject(const value& v) {
    // Inside an object the code is read by the plain integer converter. The reduction modulo 2^32
    // in CodeScalar applies only when the error itself is a bare number or boolean.
    FujitsuDA4ClientCommonError::Error out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "code") out.code = converter<int>::get(m);
        else if (key == "title") out.title = ReadString(m);
        else if (key == "message") out.message = ReadString(m);
    });
    return out;
}

FujitsuDA4ClientMessage::Messages ReadMessagesObject(const value& v) {
    // `time` is kept as the text it arrives as and is not parsed into a time value.
    FujitsuDA4ClientMessage::Messages out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "message") out.message = ReadString(m);
        else if (key == "method") out.method = ReadString(m);
        else if (key == "time") out.time = ReadString(m);
        else if (key == "detail") out.detail = ReadString(m);
    });
    return out;
}

FujitsuDA4ClientJobStatusInfo ReadJobInfoObject(const value& v) {
    // `start_time` is likewise stored as text; the status goes through the enum's converter, which
    // decides what names it accepts.
    FujitsuDA4ClientJobStatusInfo out;
    ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "job_id") out.job_id = ReadString(m);
        else if (key == "job_status") out.job_status = converter<FujitsuDA4ClientJobStatusEnum>::get(m);
        else if (key == "start_time") out.start_time = ReadString(m);
    });
    return out;
}

// A bare string for the records whose first field is a text.
template <class R, std::string R::*Field>
std::optional<R> FirstTextScalar(const value& v) {
    // `Field` is a pointer to the member that receives the text, so one template serves records
    // with differently named first fields. The remaining fields keep their defaults.
    if (!v.is_string()) return std::nullopt;
    R out;
    out.*Field = std::string(v.get_string());
    return out;
}

}  // namespace

namespace detail {

// This reader and the one for messages do not test the kind of their argument. The converters
// below reach them through ReadRecord, which has already found an object; a direct caller has to
// make sure of that itself.
FujitsuDA4ClientCommonError ReadCommonErrorObject(const value& object) {
    FujitsuDA4ClientCommonError out;
    ForEachMember(object, [&](std::string_view key, const value& m) {
        if (key == "error") out.error = converter<FujitsuDA4ClientCommonError::Error>::get(m);
    });
    return out;
}

FujitsuDA4ClientMessage ReadMessageObject(const value& object) {
    FujitsuDA4ClientMessage out;
    ForEachMember(object, [&](std::string_view key, const value& m) {
        // `message` is a list of records here, while the member of the same name inside each
        // record is a text.
        if (key == "message") out.message = converter<std::vector<FujitsuDA4ClientMessage::Messages>>::get(m);
    });
    return out;
}

}  // namespace detail

// --- text forms ----------------------------------------------------------------------------------

using libvek::json::writer::array;
using Json = libvek::json::writer::value;

Json ToJson(const FujitsuDA4ClientProgress& progress) {
    Json out = Json::make_object();
    out.add("energy", progress.energy);
    out.add("penalty_energy", progress.penalty_energy);
    out.add("time", libvek::json::writer::finite_real(progress.time.count()));
    return out;
}

Json ToJson(const FujitsuDA4ClientQuboSolution& solution) {
    Json out = Json::make_object();
    out.add("energy", solution.energy);
    out.add("penalty_energy", solution.penalty_energy);
    out.add("frequency", solution.frequency);
    // `configuration` refers to the value stored inside `out`, so the entries are written in
    // place. Adding another member to `out` before the loop is done could invalidate it. The
    // entries follow the hash map's iteration order, which is unspecified.
    Json& configuration = out.add("configuration", Json::make_object());
    configuration.as_object().reserve(solution.configuration.size());
    for (const auto& [name, bit] : solution.configuration) configuration.add(name, bit);
    return out;
}

Json ToJson(const FujitsuDA4ClientSolverTiming& timing) {
    Json out = Json::make_object();
    out.add("solve_time", libvek::json::writer::finite_real(timing.solve_time.count()));
    out.add("total_elapsed_time", libvek::json::writer::finite_real(timing.total_elapsed_time.count()));
    return out;
}

Json ToJson(const FujitsuDA4ClientQuboSolutionList& list) {
    Json out = Json::make_object();
    // The points and solutions keep the order of their vectors, and the finished arrays are moved
    // into the object instead of being copied.
    array progress;
    progress.reserve(list.progress.size());
    for (const auto& point : list.progress) progress.push_back(ToJson(point));
    out.add("progress", std::move(progress));
    out.add("result_status", list.result_status);
    array solutions;
    solutions.reserve(list.solutions.size());
    for (const auto& solution : list.solutions) solutions.push_back(ToJson(solution));
    out.add("solutions", std::move(solutions));
    out.add("timing", ToJson(list.timing));
    return out;
}

Json ToJson(const FujitsuDA4ClientQuboResponse& response) {
    Json out = Json::make_object();
    out.add("qubo_solution", ToJson(response.qubo_solution));
    // The status is written as its name, not as the enum's number.
    out.add("status", JobStatusName(response.status));
    out.add("message", response.message);
    return out;
}

Json ToJson(const FujitsuDA4ClientCommonError::Error& error) {
    Json out = Json::make_object();
    out.add("code", error.code);
    out.add("title", error.title);
    out.add("message", error.message);
    return out;
}

Json ToJson(const FujitsuDA4ClientCommonError& error) {
    Json out = Json::make_object();
    out.add("error", ToJson(error.error));
    return out;
}

Json ToJson(const FujitsuDA4ClientJobStatusInfo& job) {
    Json out = Json::make_object();
    out.add("job_id", job.job_id);
    out.add("job_status", JobStatusName(job.job_status));
    out.add("start_time", job.start_time);
    return out;
}

}  // namespace libvek

// --- converters ----------------------------------------------------------------------------------

namespace libvek::json {

using reader::value;

// Defines the converter of a record that takes objects only. It expands to a whole function, so
// its uses need no semicolon, and `read` must be callable with the checked object.
#define LIBVEK_FUJITSU_OBJECT_ONLY(type, read)                                                         \
    type reader::converter<type>::get(const value& v) {                                                \
        return libvek::ReadRecord<type>(v, read, libvek::NoScalar<type>);                              \
    }

libvek::FujitsuDA4ClientProgress reader::converter<libvek::FujitsuDA4ClientProgress>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientProgress;
    return libvek::ReadRecord<R>(v, libvek::ReadProgressObject, [](const value& s) -> std::optional<R> {
        // A bare 3.5 becomes a record with energy 3.5 and its other fields at their defaults; true
        // gives energy 1.
        if (auto energy = libvek::EnergyScalar(s)) return R{.energy = *energy};
        return std::nullopt;
    });
}

libvek::FujitsuDA4ClientQuboSolution reader::converter<libvek::FujitsuDA4ClientQuboSolution>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientQuboSolution;
    return libvek::ReadRecord<R>(v, libvek::ReadSolutionObject, [](const value& s) -> std::optional<R> {
        // The same short form as for progress: a lone number or boolean is taken as the energy,
        // and the configuration stays empty.
        if (auto energy = libvek::EnergyScalar(s)) return R{.energy = *energy};
        return std::nullopt;
    });
}

libvek::FujitsuDA4ClientSolverTiming reader::converter<libvek::FujitsuDA4ClientSolverTiming>::get(const value& v) {
    // This converter does not use ReadRecord, so a value of the wrong kind gives this fixed
    // message instead of the kind error, and null is refused as well.
    if (!v.is_object()) throw bad_cast("FujitsuDA4ClientSolverTiming is not constructible from JSON");
    libvek::FujitsuDA4ClientSolverTiming out;
    libvek::ForEachMember(v, [&](std::string_view key, const value& m) {
        if (key == "solve_time") out.solve_time = libvek::ReadTimingText(m);
        else if (key == "total_elapsed_time") out.total_elapsed_time = libvek::ReadTimingText(m);
    });
    return out;
}

// For these four records a bare number or text is a kind error, even where a nested record would
// accept it.
LIBVEK_FUJITSU_OBJECT_ONLY(libvek::FujitsuDA4ClientQuboSolutionList, libvek::ReadSolutionListObject)
LIBVEK_FUJITSU_OBJECT_ONLY(libvek::FujitsuDA4ClientQuboResponse, libvek::ReadResponseObject)
LIBVEK_FUJITSU_OBJECT_ONLY(libvek::FujitsuDA4ClientCommonError, libvek::detail::ReadCommonErrorObject)
LIBVEK_FUJITSU_OBJECT_ONLY(libvek::FujitsuDA4ClientMessage, libvek::detail::ReadMessageObject)

libvek::FujitsuDA4ClientJobID reader::converter<libvek::FujitsuDA4ClientJobID>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientJobID;
    // Both {"job_id": "abc"} and the bare text "abc" give the id abc. An object without the member
    // leaves the id at its default and does not throw.
    return libvek::ReadRecord<R>(
        v,
        [](const value& object) {
            R out;
            libvek::ForEachMember(object, [&](std::string_view key, const value& m) {
                if (key == "job_id") out.job_id = libvek::ReadString(m);
            });
            return out;
        },
        libvek::FirstTextScalar<R, &R::job_id>);
}

libvek::FujitsuDA4ClientCommonError::Error reader::converter<libvek::FujitsuDA4ClientCommonError::Error>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientCommonError::Error;
    return libvek::ReadRecord<R>(v, libvek::ReadErrorObject, [](const value& s) -> std::optional<R> {
        // A bare 404 gives an error with code 404 and default texts. A bare text is refused, since
        // CodeScalar takes numbers and booleans only.
        if (auto code = libvek::CodeScalar(s)) return R{.code = *code};
        return std::nullopt;
    });
}

libvek::FujitsuDA4ClientMessage::Messages reader::converter<libvek::FujitsuDA4ClientMessage::Messages>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientMessage::Messages;
    // A bare text becomes the `message` field, so a list of plain texts and a list of full records
    // can be read into the same type.
    return libvek::ReadRecord<R>(v, libvek::ReadMessagesObject, libvek::FirstTextScalar<R, &R::message>);
}

libvek::FujitsuDA4ClientJobStatusInfo reader::converter<libvek::FujitsuDA4ClientJobStatusInfo>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientJobStatusInfo;
    // A bare text is taken as the job id; the status and the start time keep their defaults.
    return libvek::ReadRecord<R>(v, libvek::ReadJobInfoObject, libvek::FirstTextScalar<R, &R::job_id>);
}

libvek::FujitsuDA4ClientJobStatusList reader::converter<libvek::FujitsuDA4ClientJobStatusList>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientJobStatusList;
    // The list has to be wrapped in an object under `job_status_list`; a bare array is a kind
    // error. An object without that member gives the default list.
    return libvek::ReadRecord<R>(
        v,
        [](const value& object) {
            R out;
            libvek::ForEachMember(object, [&](std::string_view key, const value& m) {
                if (key == "job_status_list") out.job_status_list = converter<std::vector<libvek::FujitsuDA4ClientJobStatusInfo>>::get(m);
            });
            return out;
        },
        libvek::NoScalar<R>);
}

libvek::FujitsuDA4ClientJobStatus reader::converter<libvek::FujitsuDA4ClientJobStatus>::get(const value& v) {
    using R = libvek::FujitsuDA4ClientJobStatus;
    // Only the object form is accepted: a bare status text is a kind error here, although the
    // `status` member inside the object goes straight to the enum's converter.
    return libvek::ReadRecord<R>(
        v,
        [](const value& object) {
            R out;
            libvek::ForEachMember(object, [&](std::string_view key, const value& m) {
                if (key == "status") out.status = converter<libvek::FujitsuDA4ClientJobStatusEnum>::get(m);
            });
            return out;
        },
        libvek::NoScalar<R>);
}

#undef LIBVEK_FUJITSU_OBJECT_ONLY

}  // namespace libvek::json
