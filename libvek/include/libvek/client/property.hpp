// Property: one configurable value of a client or of a client's parameter record, as both the
// Python attribute and the request code see it. It decides where a value is read from and how a
// new value is stored: straight into the owning record, or through a validator that refuses a
// bad value with std::invalid_argument and then stores nothing.
//
// A Property never owns its value. The owning record keeps the values as plain members and
// builds its Properties over them; a copy of the record builds new Properties bound to the copy
// before it copies the values, so a Property is never copied member by member:
//
//   struct Settings {
//       std::string url_value;
//       Property<std::string> url;
//       Settings() { Bind(); }
//       Settings(const Settings& other) : url_value(other.url_value) { Bind(); }
//       Settings& operator=(const Settings& other) { url_value = other.url_value; return *this; }
//       void Bind() { url = Property<std::string>::Validated(url_value, NonEmptyUrl(url_value)); }
//   };
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace libvek {

// The refusal of an empty `url`.
inline constexpr const char* kUrlIsEmpty = "url is empty";

// Invariants: `read` is never null; without a validator `write == read`, with one `write` is
// null and only the validator stores.
template <class T>
struct Property {
    std::function<const T&()> getter;
    const T* read = nullptr;
    std::function<void(T)> setter;
    T* write = nullptr;

    // An attribute stored as given.
    static Property Stored(T& value) { return Property{{}, &value, {}, &value}; }
    // An attribute stored by its validator.
    static Property Validated(const T& value, std::function<void(T)> validator) {
        return Property{{}, &value, std::move(validator), nullptr};
    }

    const T& Get() const { return getter ? getter() : *read; }

    // A validator's exception passes through, and the stored value stays.
    void Set(const T& value) const {
        if (setter) {
            setter(value);
        } else {
            *write = value;
        }
    }
};

// "{name} must be >= 0".
inline std::string MustBeNonNegativeMessage(std::string_view name) { return std::string(name) + " must be >= 0"; }

// The validator of every client's `url`: refuses the empty text.
inline std::function<void(std::string)> NonEmptyUrl(std::string& target) {
    return [&target](std::string url) {
        if (url.empty()) throw std::invalid_argument(kUrlIsEmpty);
        target = std::move(url);
    };
}

namespace property_detail {
template <class T>
bool IsNegative(const T& x) {
    return x < T{0};
}
template <class Rep, class Period>
bool IsNegative(const std::chrono::duration<Rep, Period>& x) {
    return x.count() < 0;
}
}  // namespace property_detail

// The check of an optional count or duration: a present value below zero is refused with
// "{name} must be >= 0"; absence is taken.
template <class T>
void CheckNonNegative(std::string_view name, const std::optional<T>& value) {
    if (value && property_detail::IsNegative(*value)) throw std::invalid_argument(MustBeNonNegativeMessage(name));
}

// The validator of an optional count or duration: see CheckNonNegative; absence clears the
// attribute.
template <class T>
std::function<void(std::optional<T>)> NonNegative(std::string name, std::optional<T>& target) {
    return [name = std::move(name), &target](std::optional<T> value) {
        CheckNonNegative(name, value);
        target = std::move(value);
    };
}

}  // namespace libvek
