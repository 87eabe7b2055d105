// Test hooks of the Kestrane client (test builds only): copies and moves of the client record,
// the reader of the service's answer, and the version rule of the asynchronous exchange.
#ifdef ORVANE_TEST_HOOKS

#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "libvek/client/kestrane/kestrane_client.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

void BindKestraneTesting(nb::module_& t) {
    using libvek::KestraneClient;

    t.def("kestrane_copy", [](const KestraneClient& client) { return KestraneClient(client); });
    // A client moved out of a copy of `client`.
    t.def("kestrane_move", [](const KestraneClient& client) {
        KestraneClient source(client);
        return KestraneClient(std::move(source));
    });
    // A new client assigned from `client`, by copy or by move (of a copy).
    t.def("kestrane_assign", [](const KestraneClient& client, bool move) {
        KestraneClient target;
        if (move) {
            KestraneClient source(client);
            target = std::move(source);
        } else {
            target = client;
        }
        return target;
    }, "client"_a, "move"_a);
    // The service's answer read into the result record; the reader's own errors pass unchanged.
    t.def("kestrane_read_result", [](const std::string& answer) {
        return yyjson::reader::read(answer).get<libvek::KestraneClientResult>();
    });
    t.def("kestrane_takes_async_jobs", &libvek::detail::TakesAsyncJobs);
}

}  // namespace orvane

#endif
