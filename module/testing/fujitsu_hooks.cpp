// Test hooks of the Digital Annealer client (test builds only): the build's endpoints, recorded
// and shortened job-loop waits, the readers of the service's answers, one-hot group detection,
// request bodies with the checks skipped, and the client's part of the solve chain run on a
// converted model.
#ifdef ORVANE_TEST_HOOKS

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "constraint_operand.hpp"
#include "libvek/client/fujitsu/client.hpp"
#include "libvek/client/fujitsu/one_hot_groups.hpp"
#include "libvek/client/fujitsu/solve_chain.hpp"
#include "libvek/client/polling.hpp"
#include "libvek/model/model.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using libvek::FujitsuDA4Client;
using libvek::FujitsuDA4ClientResult;

// The waits that PollingWait was asked for, in seconds, while recording.
struct RecordedWaits {
    std::mutex mutex;
    std::vector<double> seconds;
};

RecordedWaits& Waits() {
    static RecordedWaits waits;
    return waits;
}

nb::list ValuesLists(const std::vector<libvek::Values>& values) {
    nb::list out;
    for (const libvek::Values& v : values) {
        nb::list slots;
        for (const double x : v.slots) slots.append(std::isnan(x) ? nb::none() : nb::object(nb::float_(x)));
        out.append(slots);
    }
    return out;
}

// What the solve chain reads of one result over `variable_count` variables: the values of each
// solution (None for no value), the time stamps, the response and the execution time (ms).
nb::tuple ChainView(const FujitsuDA4ClientResult& result, const std::shared_ptr<libvek::VariableAllocator>& allocator,
                    std::uint64_t variable_count) {
    return nb::make_tuple(ValuesLists(libvek::detail::FujitsuSolutionValues(result, allocator, variable_count)),
                          libvek::detail::FujitsuSolutionTimeStamps(result), libvek::detail::FujitsuResponseTime(result),
                          libvek::detail::FujitsuExecutionTime(result));
}

}  // namespace

void BindFujitsuTesting(nb::module_& t) {
    t.def("fujitsu_endpoints", [] {
        const libvek::detail::FujitsuEndpoints e = libvek::detail::FujitsuBuildEndpoints();
        return nb::make_tuple(std::string(e.vendor), std::string(e.vendor_type_id), std::string(e.relay),
                              std::string(e.relay_token_prefix));
    });

    // A copy made by the client's copy constructor (and handed to Python by its move constructor).
    t.def("fujitsu_copy_client", [](nb::handle client) -> nb::object {
        if (nb::isinstance<libvek::FujitsuDA3cClient>(client)) {
            return nb::cast(libvek::FujitsuDA3cClient(nb::cast<const libvek::FujitsuDA3cClient&>(client)));
        }
        return nb::cast(FujitsuDA4Client(nb::cast<const FujitsuDA4Client&>(client)));
    });

    // From now on every PollingWait is recorded and lasts `scale` times as long.
    t.def("record_polling_waits", [](double scale) {
        {
            std::lock_guard lock(Waits().mutex);
            Waits().seconds.clear();
        }
        libvek::detail::SetPollingWaitHook([scale](std::chrono::nanoseconds wait) {
            std::lock_guard lock(Waits().mutex);
            Waits().seconds.push_back(std::chrono::duration<double>(wait).count());
            return std::chrono::duration_cast<std::chrono::nanoseconds>(wait * scale);
        });
    }, "scale"_a);
    t.def("stop_recording_polling_waits", [] { libvek::detail::SetPollingWaitHook({}); });
    t.def("recorded_polling_waits", [] {
        std::lock_guard lock(Waits().mutex);
        return Waits().seconds;
    });

    // The readers of the service's answers, on a JSON text.
    t.def("fujitsu_read_result", [](const std::string& text) {
        FujitsuDA4ClientResult result;
        static_cast<libvek::FujitsuDA4ClientQuboResponse&>(result) =
            yyjson::reader::read(text).get<libvek::FujitsuDA4ClientQuboResponse>();
        return result;
    });
    t.def("fujitsu_read_job_id", [](const std::string& text) { return yyjson::reader::read(text).get<libvek::FujitsuDA4ClientJobID>().job_id; });
    t.def("fujitsu_read_common_error",
          [](const std::string& text) { return yyjson::reader::read(text).get<libvek::FujitsuDA4ClientCommonError>(); });
    t.def("fujitsu_read_message", [](const std::string& text) {
        nb::list entries;
        for (const auto& m : yyjson::reader::read(text).get<libvek::FujitsuDA4ClientMessage>().message) {
            entries.append(nb::make_tuple(m.message, m.method, m.time, m.detail));
        }
        return entries;
    });
    t.def("fujitsu_read_job_list", [](const std::string& text) {
        return yyjson::reader::read(text).get<libvek::FujitsuDA4ClientJobStatusList>().job_status_list;
    });
    t.def("fujitsu_read_job_status",
          [](const std::string& text) { return yyjson::reader::read(text).get<libvek::FujitsuDA4ClientJobStatus>().status; });
    t.def("fujitsu_job_status_json", [](std::int32_t value) {
        return std::string(libvek::JobStatusName(static_cast<libvek::FujitsuDA4ClientJobStatusEnum>(value)));
    });

    t.def("fujitsu_one_hot_groups", [](const ConstraintOperand& constraints, bool one_way, bool two_way) {
        const libvek::detail::OneHotGroups groups = libvek::detail::FindOneHotGroups(ConstraintsOf(constraints), one_way, two_way);
        return nb::make_tuple(groups.excluded, groups.two_way, groups.one_way);
    }, "constraints"_a, "one_way"_a, "two_way"_a);

    // A constraint of any relation ("EQ", "LE", "GE", "LT", "GT", "BW"), strict ones included,
    // whose penalty is generated on first use.
    t.def("make_constraint", [](const libvek::Poly& left, const std::string& relation, double bound, double lower) {
        libvek::Conditional::Kind kind = libvek::Conditional::Kind::EQ;
        for (const auto k : {libvek::Conditional::Kind::EQ, libvek::Conditional::Kind::LE, libvek::Conditional::Kind::GE,
                             libvek::Conditional::Kind::LT, libvek::Conditional::Kind::GT, libvek::Conditional::Kind::BW}) {
            if (libvek::KindName(k) == relation) kind = k;
        }
        return std::make_shared<libvek::Constraint>(libvek::Conditional(left, kind, lower, bound), nullptr, "",
                                                    libvek::PenaltyFormulation::Default);
    }, "left"_a, "relation"_a, "bound"_a, "lower"_a = 0.0);

    t.def("fujitsu_request", [](const FujitsuDA4Client& client, const libvek::Poly& objective, const ConstraintOperand& constraints,
                                bool skip_checks) {
        return libvek::detail::FujitsuRequestText(client, objective, ConstraintsOf(constraints), skip_checks).str();
    }, "client"_a, "objective"_a, "constraints"_a, "skip_checks"_a);

    t.def("fujitsu_running_wait", [](std::int64_t remaining) {
        const libvek::detail::FujitsuRunningWait wait = libvek::detail::RunningJobWait(remaining);
        return nb::make_tuple(wait.shown, wait.wait);
    });

    t.def("fujitsu_chain_view", [](const FujitsuDA4ClientResult& result, std::uint64_t variable_count) {
        return ChainView(result, nullptr, variable_count);
    });

    // The client's part of one solve of the solve chain: the model converted for the client,
    // then DryRun or Solve with every flag set. Returns None for a dry run, else the result and
    // what the chain reads of it over the intermediate model's variables.
    t.def("fujitsu_chain_solve", [](const FujitsuDA4Client& client, const libvek::Model& model, bool dry_run) -> nb::object {
        auto [intermediate, mapping] = model.ToIntermediateModel(client.GetAcceptableDegrees(), {});
        const libvek::Poly& objective = *intermediate.objective;
        if (dry_run) {
            client.DryRun(objective, intermediate.constraints, true);
            return nb::none();
        }
        FujitsuDA4ClientResult result = client.Solve(objective, intermediate.constraints, true, true, true);
        const std::shared_ptr<libvek::VariableAllocator> allocator = intermediate.FindAllocator();
        const std::uint64_t count = allocator ? allocator->records.size() : 0;
        nb::tuple view = ChainView(result, allocator, count);
        return nb::make_tuple(std::move(result), view);
    }, "client"_a, "model"_a, "dry_run"_a = false);
}

}  // namespace orvane

#endif
