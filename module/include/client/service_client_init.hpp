// The constructors that the clients of the maker's services (VelkorClient, KestraneClient) share:
// `Client()` with every default, and `Client(token="", url="", proxy=None)`, which stores the
// token, then the URL unless it is empty (so the default endpoint stays and nothing is refused),
// then the proxy, each through its attribute.
#pragma once

#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace orvane {

template <class Client, class... Options>
void DefServiceClientConstructors(nanobind::class_<Client, Options...>& cls) {
    namespace nb = nanobind;
    cls.def(nb::init<>());
    cls.def("__init__", [](Client* self, const std::string& token, const std::string& url, const std::optional<std::string>& proxy) {
        auto* client = new (self) Client();
        client->token.Set(token);
        if (!url.empty()) client->url.Set(url);
        client->proxy.Set(proxy);
    }, nb::arg("token") = "", nb::arg("url") = "", nb::arg("proxy").none() = nb::none());
}

}  // namespace orvane
