// Test hooks of the SQBM+ client (test builds only): the relay settings of the build, the endpoint
// a client resolves, the request it would send (also as the solve chain builds it, with the
// input taken as checked) and the reading of an answer text.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "client/solve_overloads.hpp"
#include "constraint_operand.hpp"
#include "libvek/client/client_json.hpp"
#include "libvek/client/toshiba/client.hpp"
#include "libvek/client/toshiba/request.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

void BindToshibaTesting(nb::module_& t) {
    t.def("toshiba_relay", [] {
        const libvek::detail::ToshibaRelay relay = libvek::detail::ToshibaBuildRelay();
        return std::tuple{std::string(relay.endpoint), std::string(relay.token_prefix), relay.token_length};
    });
    // A solver kind that is none of the three, which Python cannot assign.
    t.def("toshiba_set_solver_value", [](libvek::ToshibaSQBM2Client& client, std::int32_t value) {
        client.solver_value = static_cast<libvek::ToshibaSQBM2ClientSolver>(value);
    });
    t.def("toshiba_resolve_url", [](const libvek::ToshibaSQBM2Client& client) { return client.ResolveUrl(); });
    // (body as bytes, path, constant) of the request for the objective and constraints.
    t.def("toshiba_request", [](const libvek::ToshibaSQBM2Client& client, const ObjectiveOperand& objective,
                                const ConstraintOperand& constraints, bool validated) {
        libvek::ToshibaSQBM2Request request =
            client.MakeRequest(ClientObjective(objective).poly(), ConstraintsOf(constraints), validated);
        return std::tuple{nb::bytes(request.body.data(), request.body.size()), request.path, request.constant};
    }, "client"_a, "objective"_a, "constraints"_a, "validated"_a = false);
    // The QPLIB text of the objective and constraints, in QPLIB or PUBO mode, and its constant.
    t.def("toshiba_qplib_text", [](const libvek::Poly& objective, const ConstraintOperand& constraints, bool pubo) {
        libvek::detail::ToshibaRequestBody text = libvek::detail::WriteQplibRequest(objective, ConstraintsOf(constraints), pubo);
        return std::tuple{std::move(text.body), text.constant};
    });
    // The answer record of a text, read as a solve reads it (the parse failure included).
    t.def("toshiba_read_result", [](const std::string& text) {
        return libvek::detail::ReadJsonResponse(
            text, [](const yyjson::reader::value& v) { return v.get<libvek::ToshibaSQBM2ClientResult>(); });
    });
    // The reader's own error text for an answer text ("" when it reads).
    t.def("toshiba_reading_error", [](const std::string& text) -> std::string {
        try {
            yyjson::reader::read(text).get<libvek::ToshibaSQBM2ClientResult>();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return {};
    });
}

}  // namespace orvane

#endif
