// The JSON objects of the text forms of the Velkor result records.
#include "libvek/client/velkor/result.hpp"

namespace libvek {

// Turns solver results into JSON objects: the overload for a whole result calls the one for a
// single solution on each entry, in stored order. Each array is filled first and then moved into
// its object, so it isn't copied there, and durations go through finite_real as plain counts of
// their unit. The response_time that the client sets on a result is not among the members written.
libvek::json::writer::value ToJson(const VelkorClientResultSolution& solution) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("time_stamp_ms", libvek::json::writer::finite_real(solution.time_stamp_ms.count()));
    root.add("objective", solution.objective);
    libvek::json::writer::array values;
    values.reserve(solution.values.size());
    // std::int8_t is usually a character type, so each value is widened to give the writer an
    // integer.
    for (const std::int8_t v : solution.values) values.emplace_back(static_cast<std::int64_t>(v));
    root.add("values", std::move(values));
    root.add("status", EnumMemberName(solution.status));
    return root;
}

libvek::json::writer::value ToJson(const VelkorClientResult& result) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    libvek::json::writer::array solutions;
    solutions.reserve(result.solutions.size());
    for (const VelkorClientResultSolution& solution : result.solutions) solutions.push_back(ToJson(solution));
    root.add("solutions", std::move(solutions));
    root.add("execution_time_ms", libvek::json::writer::finite_real(result.execution_time_ms.count()));
    root.add("queue_time_ms", libvek::json::writer::finite_real(result.queue_time_ms.count()));
    root.add("submitted_at", result.submitted_at);
    root.add("started_at", result.started_at);
    root.add("num_gpus", result.num_gpus);
    root.add("num_samplings", result.num_samplings);
    root.add("num_flips", result.num_flips);
    // The result is const, so the strings are copied into the array.
    libvek::json::writer::array warnings(result.warnings.begin(), result.warnings.end());
    root.add("warnings", std::move(warnings));
    root.add("version", result.version);
    return root;
}

}  // namespace libvek
