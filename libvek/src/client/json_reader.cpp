// The reading half of the clients' JSON layer: strict parsing with error positions, and the
// value accessors the typed conversions are built on.
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "libvek/client/json.hpp"

namespace yyjson::reader {

namespace detail {
// The parsed tree owns copies of its strings, so the text is not kept.
struct document {
    rapidjson::Document tree;
};
}  // namespace detail

namespace {

const rapidjson::Value& Node(const void* node) noexcept { return *static_cast<const rapidjson::Value*>(node); }

// Line and column (both from 1, the column counted in characters) of a byte position.
std::pair<std::size_t, std::size_t> Locate(std::string_view text, std::size_t pos) noexcept {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

std::string_view kind_text(kind k) noexcept {
    switch (k) {
        case kind::null: return "null";
        case kind::boolean: return "bool";
        case kind::integer: return "integer";
        case kind::real: return "number";
        case kind::string: return "string";
        case kind::array: return "array";
        case kind::object: return "object";
    }
    return "raw json";
}

value read(std::string_view text) {
    auto doc = std::make_shared<detail::document>();
    constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
    doc->tree.Parse<kFlags>(text.data(), text.size());
    if (doc->tree.HasParseError()) {
        std::string message = rapidjson::GetParseError_En(doc->tree.GetParseError());
        if (!message.empty() && message.back() == '.') message.pop_back();
        const std::size_t pos = doc->tree.GetErrorOffset();
        if (pos > text.size()) throw read_error(fmt::format("Read JSON error: {} at pos {}", message, pos));
        const auto [line, column] = Locate(text, pos);
        throw read_error(fmt::format("Read JSON error: {} at line {}, column {}, pos {}", message, line, column, pos));
    }
    const void* root = static_cast<const rapidjson::Value*>(&doc->tree);
    return value(std::move(doc), root);
}

kind value::type() const noexcept {
    const rapidjson::Value& v = Node(node_);
    switch (v.GetType()) {
        case rapidjson::kNullType: return kind::null;
        case rapidjson::kFalseType:
        case rapidjson::kTrueType: return kind::boolean;
        case rapidjson::kObjectType: return kind::object;
        case rapidjson::kArrayType: return kind::array;
        case rapidjson::kStringType: return kind::string;
        case rapidjson::kNumberType: return (v.IsInt64() || v.IsUint64()) ? kind::integer : kind::real;
    }
    return kind::null;
}

bool value::get_bool() const noexcept { return Node(node_).GetBool(); }
double value::get_double() const noexcept { return Node(node_).GetDouble(); }
bool value::is_int64() const noexcept { return Node(node_).IsInt64(); }
std::int64_t value::get_int64() const noexcept { return Node(node_).GetInt64(); }
std::uint64_t value::get_uint64() const noexcept { return Node(node_).GetUint64(); }

std::string_view value::get_string() const noexcept {
    const rapidjson::Value& v = Node(node_);
    return {v.GetString(), v.GetStringLength()};
}

std::size_t value::size() const noexcept {
    const rapidjson::Value& v = Node(node_);
    return v.IsArray() ? v.Size() : v.MemberCount();
}

value value::element(std::size_t i) const noexcept {
    return value(document_, &Node(node_)[static_cast<rapidjson::SizeType>(i)]);
}

std::string_view value::key(std::size_t i) const noexcept {
    const rapidjson::Value& k = (Node(node_).MemberBegin() + static_cast<std::ptrdiff_t>(i))->name;
    return {k.GetString(), k.GetStringLength()};
}

value value::member(std::size_t i) const noexcept {
    return value(document_, &(Node(node_).MemberBegin() + static_cast<std::ptrdiff_t>(i))->value);
}

std::optional<value> value::find(std::string_view wanted) const noexcept {
    if (!is_object()) return std::nullopt;
    std::optional<value> found;
    for (std::size_t i = 0, n = size(); i < n; ++i) {
        if (key(i) == wanted) found = member(i);
    }
    return found;
}

value value::at(std::string_view wanted) const {
    std::optional<value> found = find(wanted);
    if (!found) throw std::out_of_range(fmt::format("JSON object key not found: {}", wanted));
    return *found;
}

std::string value::write() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    Node(node_).Accept(out);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void throw_kind_mismatch(std::string_view type, kind found) {
    throw bad_cast(fmt::format("{} is not constructible from JSON {}", type, kind_text(found)));
}

void throw_overflow(std::string_view type, const value& v) {
    if (v.is_int64()) throw bad_cast(fmt::format("overflow detected: {} is not constructible from JSON integer {}", type, v.get_int64()));
    throw bad_cast(fmt::format("overflow detected: {} is not constructible from JSON integer {}", type, v.get_uint64()));
}

}  // namespace yyjson::reader
