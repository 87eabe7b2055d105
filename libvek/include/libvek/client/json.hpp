// The JSON layer of the service clients (namespace libvek::json), over RapidJSON:
//   - `reader`: strict parsing of an answer into a shared read-only document, and typed
//     conversions of its values into standard types, enumerations and records;
//   - `writer`: a mutable document for requests and text forms, and a fast text writer that
//     large request parts (term lists, dense matrices) use directly, in parallel chunks;
//   - `json_string`, the serialised text, and the errors `read_error`, `bad_cast`, `write_error`.
//
// Type names in conversion errors come from `type_name<T>()`, a fixed table, never from the
// compiler: they are part of the error texts that users see.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libvek/runtime/enum_names.hpp"

namespace libvek::json {

// --- errors ------------------------------------------------------------------------------------

// Text that is not JSON: "Read JSON error: {} at line {}, column {}, pos {}".
class read_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON value that the requested type cannot take.
class bad_cast : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that cannot be written as JSON: "write JSON error: {}".
class write_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- serialised text ---------------------------------------------------------------------------

// The bytes of a JSON text and their length, in one shared buffer: copies are cheap and the text
// never changes once made.
class json_string {
public:
    json_string() = default;
    explicit json_string(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

    const char* data() const noexcept { return text_ ? text_->data() : ""; }
    std::size_t size() const noexcept { return text_ ? text_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::string_view view() const noexcept { return {data(), size()}; }
    std::string str() const { return std::string(view()); }

private:
    std::shared_ptr<const std::string> text_;
};

// --- type names of the conversion errors ---------------------------------------------------------

template <class T>
struct type_name_of;

template <class T>
std::string type_name() {
    return std::string(type_name_of<T>::get());
}

#define YYJSON_TYPE_NAME(type, text)                              \
    template <>                                                   \
    struct type_name_of<type> {                                   \
        static constexpr std::string_view get() { return text; } \
    }
YYJSON_TYPE_NAME(bool, "bool");
YYJSON_TYPE_NAME(signed char, "signed char");
YYJSON_TYPE_NAME(unsigned char, "unsigned char");
YYJSON_TYPE_NAME(short, "short");
YYJSON_TYPE_NAME(unsigned short, "unsigned short");
YYJSON_TYPE_NAME(int, "int");
YYJSON_TYPE_NAME(unsigned int, "unsigned int");
YYJSON_TYPE_NAME(long, "long");
YYJSON_TYPE_NAME(unsigned long, "unsigned long");
YYJSON_TYPE_NAME(long long, "long long");
YYJSON_TYPE_NAME(unsigned long long, "unsigned long long");
YYJSON_TYPE_NAME(float, "float");
YYJSON_TYPE_NAME(double, "double");
YYJSON_TYPE_NAME(std::string, "std::basic_string<char>");
YYJSON_TYPE_NAME(std::string_view, "std::basic_string_view<char>");
#undef YYJSON_TYPE_NAME

// Durations are milliseconds held as doubles, and read as such; a list of them keeps its own name.
template <>
struct type_name_of<std::chrono::duration<double, std::milli>> : type_name_of<double> {};
template <>
struct type_name_of<std::vector<std::chrono::duration<double, std::milli>>> {
    static constexpr std::string_view get() { return "std::vector<std::chrono::duration<double, std::ratio<1, 1000>>>"; }
};

template <class T>
struct type_name_of<std::vector<T>> {
    static std::string get() { return "std::vector<" + type_name<T>() + ">"; }
};

template <class T>
struct type_name_of<std::optional<T>> {
    static std::string get() { return "std::optional<" + type_name<T>() + ">"; }
};

// --- records and enumerations ------------------------------------------------------------------

// One field of a record: its JSON key and the member it is read into.
template <class Record, class Member>
struct field {
    std::string_view key;
    Member Record::*member;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class Record, class Member>
field(std::string_view, Member Record::*) -> field<Record, Member>;

// A record type R is readable from a JSON object once `record_traits<R>` gives its qualified
// name and its fields:
//   template <> struct libvek::json::record_traits<libvek::Job> {
//       static constexpr std::string_view name = "libvek::Job";
//       static constexpr auto fields = std::tuple{libvek::json::field{"status", &libvek::Job::status}};
//   };
template <class R>
struct record_traits;

template <class R>
concept record = requires {
    { record_traits<R>::name } -> std::convertible_to<std::string_view>;
    record_traits<R>::fields;
};

// An enumeration E is readable from a JSON string once `enum_traits<E>` gives its unqualified
// name and the JSON name of each member:
//   template <> struct libvek::json::enum_traits<libvek::Status> {
//       static constexpr std::string_view name = "Status";
//       static constexpr std::array members = {std::pair{std::string_view("Done"), libvek::Status::Done}};
//   };
// Enums whose JSON names are the names Python code uses need no table of their own: their
// `libvek::EnumNames` serves.
template <class E>
struct enum_traits;

template <class E>
    requires requires { libvek::EnumNames<E>::members; }
struct enum_traits<E> {
    static constexpr std::string_view name = libvek::EnumNames<E>::type_name;
    static constexpr const auto& members = libvek::EnumNames<E>::members;
};

template <class E>
concept named_enum = std::is_enum_v<E> && requires {
    { enum_traits<E>::name } -> std::convertible_to<std::string_view>;
    enum_traits<E>::members;
};

template <record R>
struct type_name_of<R> {
    static constexpr std::string_view get() { return record_traits<R>::name; }
};

// --- reader ------------------------------------------------------------------------------------

namespace reader {

namespace detail {
struct document;
}  // namespace detail

// The JSON kinds as the conversion errors name them.
enum class kind : std::uint8_t { null, boolean, integer, real, string, array, object };

// The words of "{} is not constructible from JSON {}".
std::string_view kind_text(kind k) noexcept;

// One value of a read document. It keeps the document alive; copies are cheap.
class value {
public:
    value() = default;

    kind type() const noexcept;
    bool is_null() const noexcept { return type() == kind::null; }
    bool is_bool() const noexcept { return type() == kind::boolean; }
    bool is_number() const noexcept { return type() == kind::integer || type() == kind::real; }
    bool is_string() const noexcept { return type() == kind::string; }
    bool is_array() const noexcept { return type() == kind::array; }
    bool is_object() const noexcept { return type() == kind::object; }

    // Raw accessors; each requires the matching kind.
    bool get_bool() const noexcept;
    double get_double() const noexcept;        // any number
    bool is_int64() const noexcept;            // an integer within int64
    std::int64_t get_int64() const noexcept;   // requires is_int64()
    std::uint64_t get_uint64() const noexcept; // requires an integer beyond int64
    std::string_view get_string() const noexcept;

    // Arrays and objects: the element or member count, and access by position.
    std::size_t size() const noexcept;
    value element(std::size_t i) const noexcept;
    std::string_view key(std::size_t i) const noexcept;
    value member(std::size_t i) const noexcept;

    // The member with this key (the last one when the key repeats), on an object.
    std::optional<value> find(std::string_view key) const noexcept;
    // The same, or std::out_of_range "JSON object key not found: {}".
    value at(std::string_view key) const;

    // The value converted to T; bad_cast when it cannot be.
    template <class T>
    T get() const;

    // The compact text of this value.
    std::string write() const;

private:
    friend value read(std::string_view text);
    value(std::shared_ptr<const detail::document> document, const void* node) noexcept
        : document_(std::move(document)), node_(node) {}

    std::shared_ptr<const detail::document> document_;
    const void* node_ = nullptr;
};

// Parses strict standard JSON (no comments, trailing commas, NaN or Infinity; valid UTF-8; one
// value and nothing after it but white space) and returns its root. Throws read_error. Also
// refused, so that every string of the tree is UTF-8 and every walk over it has a bounded depth:
// a \u escape of half a surrogate pair, and arrays and objects nested more than 512 deep.
value read(std::string_view text);

// "{} is not constructible from JSON {}" for a value of the wrong kind.
[[noreturn]] void throw_kind_mismatch(std::string_view type, kind found);
// "overflow detected: {} is not constructible from JSON integer {}".
[[noreturn]] void throw_overflow(std::string_view type, const value& v);

// The conversion of a value into T; specialised per type below.
template <class T>
struct converter;

template <>
struct converter<bool> {
    static bool get(const value& v) {
        if (!v.is_bool()) throw_kind_mismatch(type_name<bool>(), v.type());
        return v.get_bool();
    }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct converter<T> {
    static T get(const value& v) {
        if (v.type() != kind::integer) throw_kind_mismatch(type_name<T>(), v.type());
        if (v.is_int64()) {
            const std::int64_t x = v.get_int64();
            if constexpr (std::is_signed_v<T>) {
                if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) throw_overflow(type_name<T>(), v);
            } else {
                if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) throw_overflow(type_name<T>(), v);
            }
            return static_cast<T>(x);
        }
        const std::uint64_t x = v.get_uint64();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw_overflow(type_name<T>(), v);
        return static_cast<T>(x);
    }
};

template <std::floating_point T>
struct converter<T> {
    static T get(const value& v) {
        if (!v.is_number()) throw_kind_mismatch(type_name<T>(), v.type());
        return static_cast<T>(v.get_double());
    }
};

template <>
struct converter<std::chrono::duration<double, std::milli>> {
    static std::chrono::duration<double, std::milli> get(const value& v) {
        return std::chrono::duration<double, std::milli>(converter<double>::get(v));
    }
};

template <>
struct converter<std::string> {
    static std::string get(const value& v) {
        if (!v.is_string()) throw_kind_mismatch(type_name<std::string>(), v.type());
        return std::string(v.get_string());
    }
};

template <class T>
struct converter<std::vector<T>> {
    static std::vector<T> get(const value& v) {
        if (!v.is_array()) throw_kind_mismatch(type_name<std::vector<T>>(), v.type());
        std::vector<T> out;
        const std::size_t n = v.size();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(converter<T>::get(v.element(i)));
        return out;
    }
};

// null reads as an absent value.
template <class T>
struct converter<std::optional<T>> {
    static std::optional<T> get(const value& v) {
        if (v.is_null()) return std::nullopt;
        return converter<T>::get(v);
    }
};

template <named_enum E>
struct converter<E> {
    static E get(const value& v) {
        if (!v.is_string()) throw_kind_mismatch(type_name<std::string_view>(), v.type());
        const std::string_view text = v.get_string();
        for (const auto& [name, member] : enum_traits<E>::members) {
            if (name == text) return member;
        }
        throw bad_cast(fmt::format("JSON string, {}, is not convertible to {}", text, enum_traits<E>::name));
    }
};

// The lenient conversions, which records whose traits say `static constexpr bool lenient = true;`
// use for their fields (json_conversions.hpp specialises it); by default the plain conversion.
template <class T>
struct lenient_converter : converter<T> {};

template <class R>
concept lenient_record = record<R> && requires { requires record_traits<R>::lenient; };

// Fields start at their defaults; members are visited in document order and every member whose
// key equals a field's key is read into it, so a repeated key keeps its last value; other
// members are ignored.
template <record R>
struct converter<R> {
    static R get(const value& v) {
        if (!v.is_object()) throw bad_cast(fmt::format("{} is not constructible from JSON", record_traits<R>::name));
        R out{};
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view k = v.key(i);
            std::apply([&](const auto&... f) { (read_field(out, f, k, v, i), ...); }, record_traits<R>::fields);
        }
        return out;
    }

private:
    template <class Member>
    static void read_field(R& out, const field<R, Member>& f, std::string_view k, const value& v, std::size_t i) {
        if (f.key != k) return;
        if constexpr (lenient_record<R>) {
            out.*(f.member) = lenient_converter<Member>::get(v.member(i));
        } else {
            out.*(f.member) = converter<Member>::get(v.member(i));
        }
    }
};

template <class T>
T value::get() const {
    return converter<T>::get(*this);
}

}  // namespace reader

// --- writer ------------------------------------------------------------------------------------

namespace writer {

// Appends JSON text to a growing buffer. The number forms: integers in decimal, reals in the
// shortest form that reads back exactly, with ".0" added when that form looks like an integer
// (so a real stays a real for the reader).
class text_writer {
public:
    text_writer() = default;
    explicit text_writer(std::size_t capacity) { buffer_.resize(capacity); }

    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {buffer_.data(), size_}; }

    // Room for n more bytes at the returned position; `commit` then takes what was written.
    char* reserve(std::size_t n) {
        if (buffer_.size() - size_ < n) grow(n);
        return buffer_.data() + size_;
    }
    void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - buffer_.data()); }

    void put(char c) { *reserve(1) = c; ++size_; }
    void put_raw(std::string_view text);
    void put_string(std::string_view text);  // quoted and escaped
    void put_int(std::int64_t x) { commit(write_int(reserve(max_number_length), x)); }
    void put_uint(std::uint64_t x) { commit(write_uint(reserve(max_number_length), x)); }
    void put_real(double x) { commit(write_real(reserve(max_number_length), x)); }

    // Number writers into raw memory of at least `max_number_length` bytes; they return the end.
    static constexpr std::size_t max_number_length = 32;
    static char* write_int(char* out, std::int64_t x) noexcept;
    static char* write_uint(char* out, std::uint64_t x) noexcept;
    // Throws write_error for NaN and infinities.
    static char* write_real(char* out, double x);

    json_string finish() &&;

private:
    void grow(std::size_t n);
    std::string buffer_;  // its size is the capacity; the text is the first size_ bytes
    std::size_t size_ = 0;
};

// Writes `count` items in up to `chunk_count` parallel chunks on the worker pool: each chunk
// calls write(begin, end, text_writer&) on a writer of its own, and the chunks are joined in
// order. Returns the joined text. `bytes_per_item` sizes the chunk buffers.
json_string write_chunked(std::uint64_t count, std::uint64_t chunk_count, std::size_t bytes_per_item,
                          const std::function<void(std::uint64_t, std::uint64_t, text_writer&)>& write);

// Text that is already JSON, written as it stands.
struct raw_json {
    json_string text;
};

class value;
using array = std::vector<value>;
using object = std::vector<std::pair<std::string, value>>;

// A value of a mutable document. Object members keep the order in which they are added.
// References to elements or members stay valid until their container grows.
class value {
public:
    using data_type = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, array, object, raw_json>;

    value() noexcept : data_(nullptr) {}
    value(std::nullptr_t) noexcept : data_(nullptr) {}
    template <class B>
        requires std::same_as<B, bool>
    value(B b) noexcept : data_(b) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    value(I x) noexcept : data_(static_cast<std::int64_t>(x)) {}
    template <std::unsigned_integral I>
        requires(!std::same_as<I, bool>)
    value(I x) noexcept : data_(static_cast<std::uint64_t>(x)) {}
    value(double x) noexcept : data_(x) {}
    value(std::string text) noexcept : data_(std::move(text)) {}
    value(std::string_view text) : data_(std::string(text)) {}
    value(const char* text) : data_(std::string(text)) {}
    value(array elements) noexcept : data_(std::move(elements)) {}
    value(object members) noexcept : data_(std::move(members)) {}
    value(raw_json raw) noexcept : data_(std::move(raw)) {}

    static value make_object() { return value(object{}); }
    static value make_array() { return value(array{}); }

    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(data_); }
    bool is_string() const noexcept { return std::holds_alternative<std::string>(data_); }
    bool is_object() const noexcept { return std::holds_alternative<object>(data_); }
    bool is_array() const noexcept { return std::holds_alternative<array>(data_); }

    object& as_object() { return std::get<object>(data_); }
    const object& as_object() const { return std::get<object>(data_); }
    array& as_array() { return std::get<array>(data_); }
    const array& as_array() const { return std::get<array>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }

    // Appends a member to an object (duplicates are kept) and returns the new value.
    value& add(std::string key, value v) { return as_object().emplace_back(std::move(key), std::move(v)).second; }
    // Appends an element to an array and returns it.
    value& push_back(value v) { return as_array().emplace_back(std::move(v)); }

    data_type& data() noexcept { return data_; }
    const data_type& data() const noexcept { return data_; }

private:
    data_type data_;
};

// A mutable document: the root value of a text being built.
struct document {
    value root = value::make_object();
};

// The write options, combined with `|`; `compact` is none of them.
//   - pretty: one member or element per line, four blanks per level, ": " after keys;
//   - allow_inf_and_nan: reals that are not finite are written as the words Infinity, -Infinity
//     and NaN (as Python's json module writes and reads them) instead of failing. Such text is no
//     longer standard JSON: never for what is sent, only for what is shown.
enum class write_flag : std::uint8_t { compact = 0, pretty = 1, allow_inf_and_nan = 2 };

constexpr write_flag operator|(write_flag a, write_flag b) noexcept {
    return static_cast<write_flag>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has_flag(write_flag flags, write_flag flag) noexcept {
    return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(flag)) != 0;
}

// Serialises a value: compact (no white space) or pretty ("{}" and "[]" for empty containers in
// either). Raw text is copied as it stands. Throws write_error for a real that is NaN or infinite,
// unless the flags allow them.
json_string write(const value& v, write_flag flags = write_flag::compact);
inline json_string write(const document& doc, write_flag flags = write_flag::compact) { return write(doc.root, flags); }

// A real that no write flag lets through when it is not finite: write_error at once for NaN and
// the infinities. For quantities that are never legitimately infinite (durations), whose text
// form then fails rather than shows a value that its reader could not take.
value finite_real(double x);

}  // namespace writer

}  // namespace libvek::json
