// Test hooks of the Digital Annealer client (test builds only): the build's endpoints, the readers
// of the service's answers, one-hot group detection and request bodies with the checks skipped.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <memory>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "client/objective_arg.hpp"
#include "constraint_operand.hpp"
#include "libvek/client/fujitsu/client.hpp"
#include "libvek/client/fujitsu/one_hot_groups.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using libvek::FujitsuDA4Client;
using libvek::FujitsuDA4ClientResult;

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
        const libvek::detail::OneHotGroups groups = libvek::detail::FindOneHotGroups(ClientConstraints(constraints).list(), one_way, two_way);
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
        return libvek::detail::FujitsuRequestText(client, objective, ClientConstraints(constraints).list(), skip_checks).str();
    }, "client"_a, "objective"_a, "constraints"_a, "skip_checks"_a);

    t.def("fujitsu_running_wait", [](std::int64_t remaining) {
        const libvek::detail::FujitsuRunningWait wait = libvek::detail::RunningJobWait(remaining);
        return nb::make_tuple(wait.shown, wait.wait);
    });
}

}  // namespace orvane

#endif
