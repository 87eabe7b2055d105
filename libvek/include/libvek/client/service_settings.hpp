// The settings that the service clients (VelkorClient, KestraneClient, ToshibaSQBM2Client)
// share: where and how they reach the service (URL, token, proxy, compression), how the objective
// goes into the request, and the files that receive copies of the request and of the response.
//
// Each setting is a Property over a value of this record (property.hpp); a copy or a move builds
// new Properties bound to the new record. The clients derive from it, so `client.url` and the
// others are the clients' own attributes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "libvek/client/json.hpp"
#include "libvek/client/objective_format.hpp"
#include "libvek/client/property.hpp"

namespace libvek {

// Invariant: the stored url is never empty but in a record that was moved from, and in a client
// without a default endpoint (ToshibaSQBM2Client) until a URL is assigned.
class ServiceClientSettings {
public:
    Property<std::string> url;
    Property<std::string> token;
    Property<std::optional<std::string>> proxy;
    Property<bool> compression;
    Property<ObjectiveFormat> objective_format;
    Property<std::optional<std::filesystem::path>> write_request_data;
    Property<std::optional<std::filesystem::path>> write_response_data;

    std::string token_value;
    std::string url_value;
    std::optional<std::string> proxy_value;
    bool compression_value = true;
    ObjectiveFormat objective_format_value = ObjectiveFormat::Auto;
    std::optional<std::filesystem::path> write_request_data_value;
    std::optional<std::filesystem::path> write_response_data_value;

    // The defaults, with the service's default endpoint as the URL.
    explicit ServiceClientSettings(std::string default_url) : url_value(std::move(default_url)) { Bind(); }
    ServiceClientSettings(const ServiceClientSettings& other);
    // Takes the texts and paths of `other`; its token and URL become empty.
    ServiceClientSettings(ServiceClientSettings&& other);
    ServiceClientSettings& operator=(const ServiceClientSettings& other);
    ServiceClientSettings& operator=(ServiceClientSettings&& other);

    // The proxy as the HTTP client takes it: the empty text for none.
    std::string ProxyText() const { return proxy.Get().value_or(std::string()); }

    // The members of the clients' text forms: "url", "token", "proxy" (when set), "compression"
    // and "objective_format"; then, in their own place, "write_request_data" and
    // "write_response_data" (when set).
    void WriteConnectionJson(libvek::json::writer::value& object) const;
    void WriteFilesJson(libvek::json::writer::value& object) const;

private:
    void Bind();
    template <class Source>
    void AssignValues(Source&& other);
};

}  // namespace libvek
