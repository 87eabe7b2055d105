// The settings shared by the clients of the maker's services: copies, moves, and their members of
// the text forms.
#include "libvek/client/service_settings.hpp"

#include <type_traits>
#include <utility>

namespace libvek {

// Copies the values of a record, or takes its texts and paths when it is an rvalue; the Properties
// stay bound to this record.
template <class Source>
void ServiceClientSettings::AssignValues(Source&& other) {
    token_value = std::forward<Source>(other).token_value;
    url_value = std::forward<Source>(other).url_value;
    proxy_value = std::forward<Source>(other).proxy_value;
    compression_value = other.compression_value;
    objective_format_value = other.objective_format_value;
    write_request_data_value = std::forward<Source>(other).write_request_data_value;
    write_response_data_value = std::forward<Source>(other).write_response_data_value;
    if constexpr (!std::is_lvalue_reference_v<Source>) {
        other.token_value.clear();
        other.url_value.clear();
    }
}

ServiceClientSettings::ServiceClientSettings(const ServiceClientSettings& other) {
    AssignValues(other);
    Bind();
}

ServiceClientSettings::ServiceClientSettings(ServiceClientSettings&& other) {
    AssignValues(std::move(other));
    Bind();
}

ServiceClientSettings& ServiceClientSettings::operator=(const ServiceClientSettings& other) {
    if (this != &other) AssignValues(other);
    return *this;
}

ServiceClientSettings& ServiceClientSettings::operator=(ServiceClientSettings&& other) {
    if (this != &other) AssignValues(std::move(other));
    return *this;
}

void ServiceClientSettings::Bind() {
    using detail::Property;
    url = Property<std::string>::Validated(url_value, detail::NonEmptyUrl(url_value));
    token = Property<std::string>::Stored(token_value);
    proxy = Property<std::optional<std::string>>::Stored(proxy_value);
    compression = Property<bool>::Stored(compression_value);
    objective_format = Property<ObjectiveFormat>::Stored(objective_format_value);
    write_request_data = Property<std::optional<std::filesystem::path>>::Stored(write_request_data_value);
    write_response_data = Property<std::optional<std::filesystem::path>>::Stored(write_response_data_value);
}

void ServiceClientSettings::WriteConnectionJson(yyjson::writer::value& object) const {
    object.add("url", url.Get());
    object.add("token", token.Get());
    if (const auto& text = proxy.Get()) object.add("proxy", *text);
    object.add("compression", compression.Get());
    object.add("objective_format", detail::ToJson(objective_format.Get()));
}

void ServiceClientSettings::WriteFilesJson(yyjson::writer::value& object) const {
    if (const auto& path = write_request_data.Get()) object.add("write_request_data", path->string());
    if (const auto& path = write_response_data.Get()) object.add("write_response_data", path->string());
}

}  // namespace libvek
