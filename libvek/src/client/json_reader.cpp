// The reading half of the clients' JSON layer: strict parsing with error positions, and the
// value accessors the typed conversions are built on.
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "libvek/client/json.hpp"
#include "libvek/runtime/utf8.hpp"

namespace libvek::json::reader {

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

constexpr const char* kNestedTooDeep = "Arrays and objects are nested deeper than {} levels";
constexpr const char* kUnescapedControl = "Unescaped control character in string";

unsigned Hex4(std::string_view digits) noexcept {
    unsigned value = 0;
    for (const char c : digits) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else value |= static_cast<unsigned>((c | 0x20) - 'a' + 10);
    }
    return value;
}

// The position of the first \u escape of a lone low surrogate in the string token that ends just
// before `end` (after its closing quote). The parser has checked the token, and itself refuses a
// high surrogate that no low one follows, so every escape here is complete.
std::size_t LoneSurrogateEscape(std::string_view text, std::size_t end) noexcept {
    // The opening quote is the nearest one before the closing quote that no odd run of
    // backslashes escapes.
    std::size_t open = end - 1;
    for (;;) {
        open = text.rfind('"', open - 1);
        if (open == std::string_view::npos) return end;
        std::size_t backslashes = 0;
        while (backslashes < open && text[open - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
    }
    for (std::size_t i = open + 1; i + 1 < end;) {
        if (text[i] != '\\') {
            ++i;
        } else if (text[i + 1] != 'u') {
            i += 2;
        } else {
            const unsigned unit = Hex4(text.substr(i + 2, 4));
            if (unit >= 0xDC00 && unit <= 0xDFFF) return i;
            i += unit >= 0xD800 && unit <= 0xDBFF ? 12 : 6;
        }
    }
    return end;
}

// Why the builder below ended a parse.
enum class Refusal : std::uint8_t { none, depth, surrogate };

// Builds the document from the parser's events, refusing what a read tree must not hold: arrays
// and objects nested deeper than kMaxDepth (each walk over a tree, such as writing it, recurses
// once per level, so a hostile answer could otherwise exhaust the stack), and strings that decode
// to a lone surrogate (from an escape such as "\udc00"), which no UTF-8 text can hold and Python
// cannot take. The parser reports a refusal as a handler error at its position: just after the
// bracket or brace that went too deep, or just after the closing quote of the string.
class CheckedBuilder {
public:
    static constexpr int kMaxDepth = 512;

    explicit CheckedBuilder(rapidjson::Document& document) noexcept : document_(document) {}

    Refusal refusal() const noexcept { return refusal_; }

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned i) { return document_.Uint(i); }
    bool Int64(std::int64_t i) { return document_.Int64(i); }
    bool Uint64(std::uint64_t i) { return document_.Uint64(i); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) { return document_.RawNumber(text, length, copy); }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return Valid(text, length) && document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return Valid(text, length) && document_.Key(text, length, copy);
    }
    bool StartObject() { return Enter() && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        --depth_;
        return document_.EndObject(count);
    }
    bool StartArray() { return Enter() && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --depth_;
        return document_.EndArray(count);
    }

private:
    bool Enter() noexcept {
        if (++depth_ <= kMaxDepth) return true;
        refusal_ = Refusal::depth;
        return false;
    }

    // The input was validated as UTF-8, so only a \u escape can have made a string that is not:
    // one of half a surrogate pair.
    bool Valid(const char* text, rapidjson::SizeType length) noexcept {
        if (libvek::detail::IsValidUtf8(std::string_view(text, length))) return true;
        refusal_ = Refusal::surrogate;
        return false;
    }

    rapidjson::Document& document_;
    int depth_ = 0;
    Refusal refusal_ = Refusal::none;
};

[[noreturn]] void ThrowReadError(std::string_view text, std::string message, std::size_t pos) {
    if (!message.empty() && message.back() == '.') message.pop_back();
    if (pos > text.size()) throw read_error(fmt::format("Read JSON error: {} at pos {}", message, pos));
    const auto [line, column] = Locate(text, pos);
    throw read_error(fmt::format("Read JSON error: {} at line {}, column {}, pos {}", message, line, column, pos));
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
    constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
    auto doc = std::make_shared<detail::document>();
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    rapidjson::Reader reader;
    rapidjson::ParseResult result;
    Refusal refusal = Refusal::none;
    auto generate = [&](rapidjson::Document& document) {
        CheckedBuilder builder(document);
        result = reader.Parse<kFlags>(stream, builder);
        refusal = builder.refusal();
        return !result.IsError();
    };
    doc->tree.Populate(generate);
    switch (refusal) {
        case Refusal::depth:
            ThrowReadError(text, fmt::format(kNestedTooDeep, CheckedBuilder::kMaxDepth), result.Offset() - 1);
        case Refusal::surrogate:
            ThrowReadError(text, rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid),
                           LoneSurrogateEscape(text, result.Offset()));
        case Refusal::none: break;
    }
    if (result.IsError()) {
        // The parser takes a NUL for the end of the text, and calls a control byte in a string an
        // invalid escape.
        const std::size_t pos = result.Offset();
        const bool unescaped_control = (result.Code() == rapidjson::kParseErrorStringEscapeInvalid ||
                                        result.Code() == rapidjson::kParseErrorStringMissQuotationMark) &&
                                       pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x20;
        ThrowReadError(text, unescaped_control ? kUnescapedControl : rapidjson::GetParseError_En(result.Code()), pos);
    }
    // What follows a NUL after the document is read as well: a document is the whole text.
    if (stream.Tell() < text.size()) {
        ThrowReadError(text, rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular), stream.Tell());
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

}  // namespace libvek::json::reader
