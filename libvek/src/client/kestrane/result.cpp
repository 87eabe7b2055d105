// The JSON objects of the text forms of the Kestrane result records.
#include "libvek/client/kestrane/result.hpp"

namespace libvek {

libvek::json::writer::value ToJson(const KestraneClientResultExecutionTime& time) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("annealing_time", libvek::json::writer::finite_real(time.annealing_time.count()));
    root.add("queue_time", libvek::json::writer::finite_real(time.queue_time.count()));
    root.add("cpu_time", libvek::json::writer::finite_real(time.cpu_time.count()));
    libvek::json::writer::array stamps;
    stamps.reserve(time.time_stamps.size());
    for (const DurationMs stamp : time.time_stamps) stamps.push_back(libvek::json::writer::finite_real(stamp.count()));
    root.add("time_stamps", std::move(stamps));
    return root;
}

libvek::json::writer::value ToJson(const KestraneClientResultExecutionParameters& parameters) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("num_gpus", parameters.num_gpus);
    root.add("timeout", static_cast<std::int64_t>(parameters.timeout.count()));
    root.add("num_iterations", parameters.num_iterations);
    root.add("penalty_calibration", parameters.penalty_calibration);
    root.add("penalty_multipliers", libvek::json::writer::array(parameters.penalty_multipliers.begin(), parameters.penalty_multipliers.end()));
    root.add("version", parameters.version);
    return root;
}

libvek::json::writer::value ToJson(const KestraneClientResult& result) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("execution_time", ToJson(result.execution_time));
    root.add("energies", libvek::json::writer::array(result.energies.begin(), result.energies.end()));
    libvek::json::writer::array spins;
    spins.reserve(result.spins.size());
    for (const auto& solution : result.spins) {
        libvek::json::writer::array values;
        values.reserve(solution.size());
        for (const std::int8_t v : solution) values.emplace_back(static_cast<std::int64_t>(v));
        spins.emplace_back(std::move(values));
    }
    root.add("spins", std::move(spins));
    libvek::json::writer::array feasibilities;
    feasibilities.reserve(result.feasibilities.size());
    for (const bool flag : result.feasibilities) feasibilities.emplace_back(flag);
    root.add("feasibilities", std::move(feasibilities));
    root.add("execution_parameters", ToJson(result.execution_parameters));
    root.add("message", result.message);
    return root;
}

}  // namespace libvek
