// What the Python classes of the service clients share in their registration: the attributes
// through which a client reaches its service, and the constructors of the clients that take
// nothing but the connection.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "client/client_docs.hpp"
#include "client/property_binding.hpp"

namespace orvane {

// `url`, `token` and `proxy` over the client's Properties, and the read-only `version` that
// `version` answers: the service's own version, or the API version the client speaks, as
// `version_doc` says.
template <class Client, class... Options, class Version>
void DefServiceConnection(nanobind::class_<Client, Options...>& cls, Version&& version, const nanobind::docstring& version_doc) {
    using Text = libvek::Property<std::string>;
    using OptionalText = libvek::Property<std::optional<std::string>>;
    DefProperty(cls, "url", static_cast<Text Client::*>(&Client::url), client_docs::kClientUrlDoc);
    DefProperty(cls, "token", static_cast<Text Client::*>(&Client::token), client_docs::kClientTokenDoc);
    DefProperty(cls, "proxy", static_cast<OptionalText Client::*>(&Client::proxy), client_docs::kClientProxyDoc);
    cls.def_prop_ro("version", std::forward<Version>(version), Doc(version_doc));
}

// `Client()` with every default, and `Client(token="", url="", proxy=None)`, which stores the
// token, then the URL unless it is empty (so the default endpoint stays and nothing is refused),
// then the proxy, each through its attribute.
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
