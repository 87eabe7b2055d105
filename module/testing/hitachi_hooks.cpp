// Test hooks of the Hitachi client (test builds only): the reading of an answer and of its spins as
// physical samples, request bodies with or without the checks, and the client's copy.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "libvek/client/hitachi/client.hpp"
#include "numpy_vector.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

void BindHitachiTesting(nb::module_& t) {
    using libvek::HitachiClient;
    using libvek::HitachiClientResult;

    // The physical samples of an answer for a polynomial of `node_count` variables.
    t.def("hitachi_physical_samples", [](const HitachiClientResult& answer, std::uint32_t node_count) {
        nb::list rows;
        for (std::vector<double>& row : libvek::detail::HitachiPhysicalSamples(answer, node_count)) rows.append(ToNumpyVector(std::move(row)));
        return rows;
    }, "answer"_a, "node_count"_a);
    // An answer record read from a JSON text, with the machine type the client would set.
    t.def("hitachi_read_answer", [](const std::string& text, int type) {
        HitachiClientResult answer = yyjson::reader::read(text).get<HitachiClientResult>();
        answer.type = static_cast<HitachiClient::Type>(type);
        return answer;
    }, "text"_a, "type"_a = 4);
    // The request body of a polynomial, compact, with or without the checks of the Python solve.
    t.def("hitachi_request", [](const HitachiClient& client, const libvek::Poly& poly, bool skip_checks) {
        return yyjson::writer::write(client.MakeRequest(poly, skip_checks)).str();
    }, "client"_a, "poly"_a, "skip_checks"_a);
    t.def("hitachi_copy_client", [](const HitachiClient& client) { return HitachiClient(client); });
}

}  // namespace orvane

#endif
