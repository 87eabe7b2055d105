// Test hooks of the Velkor client and of the objective format (test builds only): the version
// cache, copies and moves, the constraint writer, the format rule, and the timing of the request
// body for the benchmark.
#ifdef ORVANE_TEST_HOOKS

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include "enum_names.hpp"
#include "libvek/client/gzip.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/client/service_protocol.hpp"
#include "libvek/client/service_version.hpp"
#include "libvek/client/velkor/velkor_client.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

void BindVelkorTesting(nb::module_& t) {
    using libvek::VelkorClient;

    // The version through the client's cache.
    t.def("velkor_cached_version", [](const VelkorClient& client) { return client.GetVersion(); });
    // Fills the client's cache for its current URL and token, as an answer of the service would.
    t.def("velkor_seed_version", [](const VelkorClient& client, const std::string& version) {
        client.version_cache->Get(client.url.Get(), client.token.Get(), [&] { return version; });
    });
    t.def("velkor_copy", [](const VelkorClient& client) { return VelkorClient(client); });
    // A client moved out of a copy of `client`: (the new client, what is left of the copy).
    t.def("velkor_move", [](const VelkorClient& client) {
        VelkorClient source(client);
        VelkorClient target(std::move(source));
        return nb::make_tuple(std::move(target), std::move(source));
    });
    // The "constraints" member written for one constraint of any relation kind (by number, so a
    // kind beyond BW can be given).
    t.def("velkor_constraint_json", [](const libvek::Poly& left, int kind, double lower, double bound) {
        libvek::Conditional condition(left, libvek::Conditional::Kind::EQ, 0.0, bound);
        condition.kind = static_cast<libvek::Conditional::Kind>(kind);
        condition.lower = lower;
        std::vector<std::shared_ptr<libvek::Constraint>> constraints{
            std::make_shared<libvek::Constraint>(std::move(condition), libvek::Poly(), "", 0.0)};
        yyjson::writer::document request;
        libvek::detail::WriteConstraints(constraints, request, libvek::detail::VelkorDegreeLimits(libvek::VelkorClientSolver::Constraint), 1);
        return yyjson::writer::write(request).str();
    });
    t.def("velkor_error_response_text", &libvek::detail::ServiceErrorText);
    // Seconds and bytes of the request body of `objective` without constraints: the JSON text (as
    // the dry run writes it), then its gzip compression (as the client sends it).
    t.def("velkor_request_bench", [](const VelkorClient& client, const libvek::Poly& objective) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const yyjson::json_string text = yyjson::writer::write(client.MakeRequest(objective, {}, 1));
        const auto written = Clock::now();
        const std::string compressed = libvek::detail::GzipCompress(text.view());
        const auto done = Clock::now();
        return nb::make_tuple(std::chrono::duration<double>(written - start).count(),
                              std::chrono::duration<double>(done - written).count(), text.size(), compressed.size());
    });

    // Versions and the objective format rule.
    t.def("parse_version", [](const std::string& text) {
        const libvek::detail::Version v = libvek::detail::ParseVersion(text);
        return nb::make_tuple(v.major, v.minor, v.patch);
    });
    t.def("max_variable_index", &libvek::detail::MaxVariableIndex);
    t.def("is_dense_smaller", &libvek::detail::IsDenseSmaller, "objective"_a, "min_size"_a = 0);
    t.def("choose_objective_format", [](const EnumArg<libvek::ObjectiveFormat>& format, const libvek::Poly& objective,
                                        std::uint64_t min_size, bool accepts_dense, std::uint64_t max_size, const std::string& reason) {
        libvek::detail::DenseObjectiveInfo info{min_size, libvek::detail::IsDenseSmaller(objective, min_size), accepts_dense,
                                                max_size, reason};
        return libvek::detail::ChooseObjectiveFormat(EnumOf(format), objective, info);
    }, "format"_a, "objective"_a, "min_size"_a = 0, "accepts_dense"_a = true, "max_size"_a = 0, "reason"_a = "");
    t.def("poly_has_sparse_form", [](const libvek::Poly& poly) { return poly.sparse_form != nullptr; });
    t.def("dense_objective_json", [](const libvek::Poly& objective, std::uint64_t n) {
        yyjson::writer::value object = yyjson::writer::value::make_object();
        libvek::detail::WriteDenseObjective(objective, n, object);
        return yyjson::writer::write(object).str();
    });
}

}  // namespace orvane

#endif
