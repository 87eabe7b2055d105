// The Hitachi answer records: reading them from the answer, their JSON, and the physical samples
// the solve chain makes of their spin configurations.
#include "libvek/client/hitachi/result.hpp"

#include <limits>
#include <stdexcept>

namespace libvek::json::reader {

// Every member is read as its plain type, never as an optional, so JSON null is refused.

libvek::HitachiClientResultResult converter<libvek::HitachiClientResultResult>::get(const value& v) {
    using R = libvek::HitachiClientResultResult;
    if (!v.is_object()) throw bad_cast(fmt::format("{} is not constructible from JSON", type_name<R>()));
    R out;
    // Unknown keys are skipped and missing ones leave the record's default, so neither is an
    // error. If a key comes twice, the later value replaces the earlier one.
    for (std::size_t i = 0, n = v.size(); i < n; ++i) {
        const std::string_view key = v.key(i);
        const value member = v.member(i);
        if (key == "execution_time") {
            out.execution_time = member.get<std::chrono::nanoseconds>();
        } else if (key == "energies") {
            out.energies = member.get<std::vector<double>>();
        } else if (key == "spins") {
            out.spins = member.get<std::vector<std::vector<libvek::HitachiSpin>>>();
        } else if (key == "averaged_energy") {
            out.averaged_energy = member.get<double>();
        } else if (key == "averaged_spins") {
            out.averaged_spins = member.get<std::vector<libvek::HitachiAveragedSpin>>();
        }
    }
    return out;
}

// The machine type is not among the keys read, yet HitachiPhysicalSamples takes the grid side from
// it, so it has to be set on the record separately.
libvek::HitachiClientResult converter<libvek::HitachiClientResult>::get(const value& v) {
    using R = libvek::HitachiClientResult;
    if (!v.is_object()) throw bad_cast(fmt::format("{} is not constructible from JSON", type_name<R>()));
    R out;
    for (std::size_t i = 0, n = v.size(); i < n; ++i) {
        const std::string_view key = v.key(i);
        const value member = v.member(i);
        if (key == "status") {
            out.status = member.get<std::int32_t>();
        } else if (key == "message") {
            out.message = member.get<std::string>();
        } else if (key == "job_id") {
            out.job_id = member.get<std::string>();
        } else if (key == "result") {
            // A bad_cast from the nested converter passes through, so one malformed member of the
            // result fails the whole answer.
            out.result = member.get<libvek::HitachiClientResultResult>();
        }
    }
    return out;
}

}  // namespace libvek::json::reader

namespace libvek {

using libvek::json::writer::value;

value ToJson(const HitachiClientResultResult& result) {
    value object = value::make_object();
    // The count is written as a bare integer, without its unit.
    object.add("execution_time", static_cast<std::int64_t>(result.execution_time.count()));
    // Each array is filled before the next member is added to the object, so the code does not
    // depend on this reference outlasting a later add.
    value& energies = object.add("energies", value::make_array());
    energies.as_array().reserve(result.energies.size());
    for (const double e : result.energies) energies.push_back(e);
    value& spins = object.add("spins", value::make_array());
    for (const auto& configuration : result.spins) {
        value& list = spins.push_back(value::make_array());
        // The cast has the spin written as an integer whatever type it is stored in; averaged
        // spins below go out as doubles, since a mean can be a fraction.
        for (const auto& [x, y, s] : configuration) list.push_back(libvek::json::writer::array{x, y, static_cast<std::int32_t>(s)});
    }
    if (result.averaged_energy) object.add("averaged_energy", *result.averaged_energy);
    // A list that is present but empty is still written, as an empty array; only an absent one
    // loses its key.
    if (result.averaged_spins) {
        value& averaged = object.add("averaged_spins", value::make_array());
        for (const auto& [x, y, s] : *result.averaged_spins) averaged.push_back(libvek::json::writer::array{x, y, static_cast<double>(s)});
    }
    return object;
}

value ToJson(const HitachiClientResult& result) {
    value object = value::make_object();
    object.add("status", result.status);
    if (result.message) object.add("message", *result.message);
    object.add("job_id", result.job_id);
    object.add("result", ToJson(result.result));
    return object;
}

// Makes one row per configuration, indexed by variable id, by reversing the cell layout of the
// request, where x is id % side and y is id / side. With side 512, the cell x = 3, y = 2 is id 2 *
// 512 + 3 = 1027.
std::vector<std::vector<double>> HitachiPhysicalSamples(const HitachiClientResult& answer, std::uint32_t node_count) {
    constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
    // An unsupported type throws here, even when the answer holds no spins.
    const std::uint64_t side = HitachiMachineOf(static_cast<std::int32_t>(answer.type)).side;
    std::vector<std::vector<double>> samples;
    samples.reserve(answer.result.spins.size());
    for (const auto& configuration : answer.result.spins) {
        if (configuration.size() > node_count) throw std::runtime_error(fmt::format(detail::kHitachiTooManySpins, node_count, configuration.size()));
        // Nodes the configuration does not mention stay NaN, which keeps them apart from real
        // spins. The size check above does not prove that a row is full: a repeated cell
        // overwrites its earlier spin and leaves another node unset.
        std::vector<double>& row = samples.emplace_back(node_count, kNoValue);
        for (const auto& [x, y, s] : configuration) {
            // The index alone would not reveal a bad x: with side 512, x = 512, y = 0 gives 512,
            // the same as the valid cell x = 0, y = 1.
            if (x >= side || y >= side) throw std::runtime_error(fmt::format(detail::kHitachiSpinOutsideGrid, side, side, x, y));
            const std::uint64_t index = y * side + x;
            // A cell can lie on the grid and still belong to no node: with 1000 nodes and side
            // 512, x = 500, y = 1 gives 1012 and is refused before the row is written.
            if (index >= node_count) throw std::runtime_error(fmt::format(detail::kHitachiIndexOutOfRange, node_count, index));
            row[index] = s;
        }
    }
    return samples;
}

}  // namespace libvek
