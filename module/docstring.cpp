// Google-style rendering of docstring records, in the place of the binding runtime's own
// docstring builder.
//
// The runtime keeps, per overload, a documentation C string; ours is a tag naming a record in
// the keep-alive store. The renderer takes the signature lines the runtime renders (the first
// line per overload of its own `__doc__`), parses them, and writes summary, description, Args,
// Returns, Raises, Note, Example and appendix blocks, with one reST admonition per overload when
// a function has several.
#include "docstring.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

namespace nb = nanobind;

namespace orvane {
namespace {

// RecordOf tells a tag from plain documentation text by this prefix, and the Doc constructor
// writes it with a slot number behind it, so both sides must use the same constant. The hex escape
// stops at the "o" because that is not a hex digit; a name starting with a letter from a to f
// would be absorbed into the escape.
constexpr std::string_view kTagPrefix = "\x01orvane-doc:";
constexpr const char* kModuleName = "orvane";

// One piece of a parameter list, held as owned strings because the views it is cut from do not
// outlive the parse. The two flags record that a colon or an equals sign was present, whatever
// text followed it.
struct Parameter {
    std::string name;
    std::string type;
    std::string default_value;
    bool has_type = false;
    bool has_default = false;
};

// A signature line with the parts ParseSignature could read from it. A line without a parenthesis
// pair keeps `line` alone, and Args and Returns then see no parameters and no return type.
struct Signature {
    std::string line;
    std::vector<Parameter> parameters;
    std::string return_type;
};

constexpr std::string_view kSpaces = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpaces);
    return text.substr(first, last - first + 1);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// The result has at least one element, which Continued relies on when it takes lines[0]. Empty
// text gives one empty line, and "a\n" gives "a" and an empty line. The views point into `text`,
// which has to stay alive while they are used.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string EscapeStars(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*') out += '\\';
        out += c;
    }
    return out;
}

// Scans `text` keeping track of brackets and quoted text; calls `at(i)` for every character at
// depth zero outside quotes.
template <class F>
void ScanTopLevel(std::string_view text, F&& at, bool square_only = false) {
    // Brackets, and quotes where they are recognised, only steer the scan and are not passed to
    // `at`. With `square_only`, quotes, parentheses and braces count as ordinary characters.
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            // Skips the character behind a backslash, so the escaped quote in 'it\'s' does not end
            // the quoted text.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (!square_only && (c == '"' || c == '\'' || c == '`')) {
            quote = c;
        } else if (c == '[' || (!square_only && (c == '(' || c == '{'))) {
            ++depth;
        } else if (c == ']' || (!square_only && (c == ')' || c == '}'))) {
            --depth;
        } else if (depth == 0) {
            at(i);
        }
    }
}

// Pieces are untrimmed views into `text`, and empty text still gives one empty piece. "(a, b), c"
// splits into "(a, b)" and " c", but into "(a", " b)" and " c" with `square_only`, where
// parentheses do not nest.
std::vector<std::string_view> SplitTopLevel(std::string_view text, bool square_only = false) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    ScanTopLevel(
        text,
        [&](std::size_t i) {
            if (text[i] == ',') {
                pieces.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        },
        square_only);
    pieces.push_back(text.substr(start));
    return pieces;
}

// The order matters: the first step can produce the Literal[None] that the last step folds.
// "Optional[None] | None" becomes "Literal[None] | None" and then "Literal[None]", while "int |
// None | None" becomes "int | None" in the second step.
std::string NormaliseSignature(std::string line) {
    ReplaceAll(line, "Optional[None]", "Literal[None]");
    ReplaceAll(line, "None | None", "None");
    ReplaceAll(line, "Literal[None] | None", "Literal[None]");
    return line;
}

Signature ParseSignature(std::string line) {
    Signature sig;
    sig.line = std::move(line);
    // The view is taken after the move, so it refers to the string the result owns and not to the
    // moved-from argument.
    std::string_view text = sig.line;
    // First opening and last closing parenthesis, so that parentheses inside a default stay in the
    // list: "f(x: tuple = (1, 2)) -> int" yields "x: tuple = (1, 2)".
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return sig;
    auto rest = Trim(text.substr(close + 1));
    if (rest.starts_with("->")) rest = Trim(rest.substr(2));
    sig.return_type = std::string(rest);
    const auto inner = text.substr(open + 1, close - open - 1);
    // Without this test an empty list would give one parameter with an empty name, since
    // SplitTopLevel returns a piece even for empty text.
    if (Trim(inner).empty()) return sig;
    for (auto piece : SplitTopLevel(inner)) {
        piece = Trim(piece);
        std::size_t colon = std::string_view::npos, equals = std::string_view::npos;
        ScanTopLevel(piece, [&](std::size_t i) {
            // Only the first equals sign counts, and a colon counts only before it, so a colon
            // within a default value is not taken for the start of a type.
            if (piece[i] == ':' && colon == std::string_view::npos && equals == std::string_view::npos) colon = i;
            if (piece[i] == '=' && equals == std::string_view::npos) equals = i;
        });
        Parameter p;
        // A missing separator is npos, the largest value, so the minimum is whichever separator
        // comes first, or the whole piece when there is neither.
        const auto name_end = std::min(colon, equals);
        p.name = std::string(Trim(piece.substr(0, name_end)));
        if (colon != std::string_view::npos) {
            p.has_type = true;
            // In "x: int = 5" the colon is at 1 and the equals sign at 7, so 7 - 1 - 1 = 5
            // characters are taken, " int ", which trims to "int".
            p.type = std::string(Trim(piece.substr(colon + 1, equals == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : equals - colon - 1)));
        }
        if (equals != std::string_view::npos) {
            p.has_default = true;
            p.default_value = std::string(Trim(piece.substr(equals + 1)));
        }
        // The bare markers are not parameters. Dropping them keeps positions in `parameters` in
        // step with those in the record's `args`, which Args pairs by index. Names such as "*args"
        // are kept.
        if (p.name == "*" || p.name == "/") continue;
        sig.parameters.push_back(std::move(p));
    }
    return sig;
}

}  // namespace

// Type texts as shown in Args and Returns: Union and Optional spelt with "|", array types bare.
std::string ConvertTypeText(std::string_view text) {
    text = Trim(text);
    if (text.empty()) return {};
    // Converts each comma-separated member by recursion, so nested types are rewritten too, and
    // joins them with the given separator. An empty list comes back empty, which keeps "[]"
    // intact.
    auto convert_members = [](std::string_view members, std::string_view separator) {
        std::string out;
        bool first = true;
        for (auto member : SplitTopLevel(members, true)) {
            if (!first) out += separator;
            out += ConvertTypeText(member);
            first = false;
        }
        return out;
    };
    // "Union[" is 6 characters and the closing bracket 1, hence size - 7: "Union[int, str]" has 15
    // characters, the 8 from position 6 are "int, str", and the result is "int | str".
    if (text.starts_with("Union[") && text.ends_with("]"))
        return convert_members(text.substr(6, text.size() - 7), " | ");
    // "Optional[int]" has 13 characters; the 3 from position 9 are "int", giving "int | None".
    if (text.starts_with("Optional[") && text.ends_with("]"))
        return ConvertTypeText(text.substr(9, text.size() - 10)) + " | None";
    const auto open = text.find('[');
    const auto first_close = text.find(']');
    if (open != std::string_view::npos && (first_close == std::string_view::npos || open < first_close)) {
        const auto head = text.substr(0, open);
        // Drops the bracketed details of an array type and keeps what follows the first closing
        // bracket: "ndarray[dtype=float64] | None" becomes "ndarray | None".
        if (head.ends_with("ndarray")) {
            if (first_close == std::string_view::npos) return std::string(head);
            return std::string(head) + std::string(text.substr(first_close + 1));
        }
        // Other generics keep their head and have their members converted, up to the last closing
        // bracket: "dict[str, Optional[int]]" becomes "dict[str, int | None]".
        const auto close = text.rfind(']');
        if (close == std::string_view::npos || close < open) return std::string(text);
        return std::string(head) + "[" + convert_members(text.substr(open + 1, close - open - 1), ", ") + "]" +
               std::string(text.substr(close + 1));
    }
    return std::string(text);
}

namespace {

// Appends blocks to a string it does not own; RenderDocstring also writes to and shortens that
// same string between calls, so the writer keeps no position of its own. Optional blocks start
// with a newline, which leaves a blank line after the previous block, and write nothing when they
// have no content.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void Indent(int level) { out_.append(4 * static_cast<std::size_t>(level), ' '); }

    // The indent goes before the first line only; further lines are written as they stand. The
    // leading newline separates the summary from the signature lines and is left out for
    // properties, which have none.
    void Summary(std::string_view summary, bool leading_newline, int level) {
        if (leading_newline) out_ += '\n';
        Indent(level);
        for (auto line : Lines(summary)) {
            out_ += line;
            out_ += '\n';
        }
    }

    void Description(std::string_view description, int level) {
        if (description.empty()) return;
        out_ += '\n';
        Indent(level);
        out_ += description;
        out_ += '\n';
    }

    // A first line after what is already written, further lines each at `level` on their own line.
    void Continued(std::string_view text, int level) {
        const auto lines = Lines(text);
        out_ += lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            out_ += '\n';
            Indent(level);
            out_ += lines[i];
        }
    }

    void Args(const Signature& sig, const Docstring& record, int level, bool bullet) {
        const auto& params = sig.parameters;
        // A leading "self" is left out, except when it carries a type and the record describes no
        // arguments at all.
        const bool skip_self = !params.empty() && params[0].name == "self" &&
                               !(params[0].has_type && record.args.empty());
        if (params.size() - (skip_self ? 1 : 0) == 0) return;
        out_ += '\n';
        Indent(level);
        out_ += "Args:\n";
        for (std::size_t i = skip_self ? 1 : 0; i < params.size(); ++i) {
            const auto& p = params[i];
            // The index counts "self" as well, so when it is skipped the text for the first listed
            // parameter is args[1]. A record with fewer texts than parameters leaves the rest
            // without a description.
            const std::string_view text = i < record.args.size() ? std::string_view(record.args[i]) : "";
            Indent(level + 1);
            // In the bulleted form stars in names and types are escaped, because reST would read
            // them as emphasis; "*args" is written as "\*args".
            if (bullet) {
                out_ += "* ";
                out_ += EscapeStars(p.name);
            } else {
                out_ += p.name;
            }
            if (p.has_type && !p.type.empty()) {
                out_ += " (";
                out_ += bullet ? EscapeStars(ConvertTypeText(p.type)) : ConvertTypeText(p.type);
                out_ += ")";
            }
            // The colon appears only if a description or a default follows. A full entry reads "x
            // (int): The count. Defaults to ``5``."
            if (!text.empty() || p.has_default) out_ += ":";
            if (!text.empty()) {
                out_ += ' ';
                Continued(text, level + 2);
            }
            if (p.has_default) {
                out_ += " Defaults to ``";
                out_ += p.default_value;
                out_ += "``.";
            }
            out_ += '\n';
        }
    }

    void Returns(const Signature& sig, const Docstring& record, int level) {
        const auto& type = sig.return_type;
        // A function returning nothing gets no section, unless the record has something to say
        // about the return value.
        if ((type.empty() || type == "None") && record.returns.empty() && record.returns_details.empty()) return;
        out_ += '\n';
        Indent(level);
        out_ += "Returns:\n";
        bool wrote = false;
        if (!type.empty()) {
            Indent(level + 1);
            out_ += EscapeStars(ConvertTypeText(type));
            out_ += ':';
            // With a description the line stays open so that the text can follow the colon;
            // without one it ends here.
            if (record.returns.empty()) out_ += '\n';
            wrote = true;
        }
        if (!record.returns.empty()) {
            out_ += ' ';
            Continued(record.returns, level + 2);
            out_ += '\n';
            wrote = true;
        }
        if (!record.returns_details.empty()) {
            // A blank line sets the details apart from the type or description written above them.
            if (wrote) out_ += '\n';
            Block(record.returns_details, level + 1);
        }
    }

    void Raises(const Docstring& record, int level) {
        if (record.raises.empty()) return;
        out_ += '\n';
        Indent(level);
        out_ += "Raises:\n";
        for (const auto& [exception, condition] : record.raises) {
            if (exception.empty()) continue;
            Indent(level + 1);
            out_ += exception;
            out_ += ':';
            if (!condition.empty()) {
                out_ += ' ';
                Continued(condition, level + 2);
            }
            out_ += '\n';
        }
    }

    void Section(std::string_view heading, std::string_view text, int level) {
        if (text.empty()) return;
        out_ += '\n';
        Indent(level);
        out_ += heading;
        out_ += '\n';
        Block(text, level + 1);
    }

    // Unlike Section, this writes no heading and keeps the text at the caller's own level.
    void Appendix(std::string_view text, int level) {
        if (text.empty()) return;
        out_ += '\n';
        Block(text, level);
    }

private:
    void Block(std::string_view text, int level) {
        for (auto line : Lines(text)) {
            Indent(level);
            out_ += line;
            out_ += '\n';
        }
    }

    std::string& out_;
};

// Null means that there is no documentation, that it is plain text without the prefix, or that the
// slot lies outside the store; RenderDocstring then falls back to PlainRecord. The pointer is
// owned by the store and must not be freed.
const AttachedDoc* RecordOf(PyObject* function, std::size_t index) {
    const char* text = function_objects::DocText(function, index);
    if (!function_objects::HasDoc(function, index) || text == nullptr) return nullptr;
    std::string_view doc = text;
    if (!doc.starts_with(kTagPrefix)) return nullptr;
    doc.remove_prefix(kTagPrefix.size());
    std::size_t slot = 0;
    std::from_chars(doc.data(), doc.data() + doc.size(), slot);
    const auto& store = DocstringKeepAlive();
    return slot < store.size() ? store[slot].get() : nullptr;
}

// The signature line of every overload, as the runtime renders it.
std::vector<std::string> SignatureLines(PyObject* function, std::size_t count) {
    nb::str name("__doc__");
    // Calls the runtime's own lookup directly. An ordinary attribute read would reach the
    // installed FuncGetattro, which renders the docstring and so would come back here without end.
    nb::object doc = nb::steal(function_objects::RuntimeGetattro(function)(function, name.ptr()));
    if (!doc.is_valid()) nb::raise_python_error();
    // The temporary str is gone after this line, but `doc` still holds the same object, so the
    // text and the views into it remain valid until the function returns.
    std::string_view text = nb::borrow<nb::str>(doc).c_str();
    auto lines = Lines(text);
    std::vector<std::string> out;
    // Pads with empty strings up to `count`, so RenderDocstring can index the result by overload
    // even if the text has fewer lines.
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(i < lines.size() ? lines[i] : std::string_view());
    return out;
}

// A plain C-string documentation (not one of our records) reads as a summary.
Docstring PlainRecord(PyObject* function, std::size_t index) {
    Docstring record;
    const char* text = function_objects::DocText(function, index);
    if (function_objects::HasDoc(function, index) && text) record.summary = text;
    return record;
}

bool IsIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// A signature text as stub generators read it. A generator takes the head of a dotted name for a
// module to import and leaves a bare name as it is, so the module's classes are named with the
// module where a text reaches into them (`VariableType.Binary`, `Poly.Iterator`), and numpy's
// array types, which some texts name bare, with numpy. The rendered documentation keeps the texts
// as written.
std::string QualifyForStubs(std::string_view text, nb::handle module) {
    std::string out;
    out.reserve(text.size() + 32);
    char quote = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (quote != 0 || c == '\'' || c == '"') {
            // Quoted text (the members of a Literal) is copied as it is.
            if (quote == 0) quote = c;
            else if (c == quote) quote = 0;
            out += c;
            ++i;
            continue;
        }
        // An identifier is examined only where it begins and only if no dot precedes it. The tail
        // of a dotted name is therefore copied character by character, and "numpy.ndarray" does
        // not get a second "numpy.".
        if (!IsIdentifierStart(c) || (i > 0 && (IsIdentifierChar(text[i - 1]) || text[i - 1] == '.'))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && IsIdentifierChar(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        const bool dotted = end < text.size() && text[end] == '.';
        // A bare "ndarray | None" becomes "numpy.ndarray | None"; the name directly followed by a
        // bracket is copied unchanged.
        if (word == "ndarray" && (end == text.size() || text[end] != '[')) {
            out += "numpy.";
        } else if (word == "NDArray") {
            out += "numpy.typing.";
        } else if (dotted) {
            const std::string name(word);
            PyObject* attribute = PyObject_GetAttrString(module.ptr(), name.c_str());
            // A name the module lacks is an ordinary case here, for example a foreign module's
            // name. The lookup error must be cleared, or it would stay pending during the Python
            // calls that follow.
            if (attribute == nullptr) PyErr_Clear();
            // Only classes get the module name, so "VariableType.Binary" becomes
            // "orvane.VariableType.Binary", while a dotted name whose head is no class of the
            // module stays as it is.
            if (attribute != nullptr && PyType_Check(attribute)) {
                out += PyModule_GetName(module.ptr());
                out += '.';
            }
            Py_XDECREF(attribute);
        }
        out += word;
        i = end;
    }
    return out;
}

// Attribute lookup for function objects: `__doc__` is rendered on each read, `__nb_signature__` is
// rebuilt from the runtime's tuple, and other names go to the runtime. It returns a new reference,
// or null with a Python error set, and C++ exceptions are turned into Python errors because the
// caller is the C interpreter.
PyObject* FuncGetattro(PyObject* self, PyObject* name) {
    const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
    if (!text) return nullptr;
    try {
        if (std::strcmp(text, "__doc__") == 0) return RenderDocstring(self).release().ptr();
        if (std::strcmp(text, "__nb_signature__") == 0) {
            nb::object sig = nb::steal(function_objects::RuntimeGetattro(self)(self, name));
            // An invalid object means the runtime has already set an error, so null is passed on;
            // an empty tuple is returned unchanged.
            if (!sig.is_valid() || PyTuple_GET_SIZE(sig.ptr()) == 0) return sig.release().ptr();
            // The documentation of the last overload is the rendered text after its first blank line.
            std::string doc = nb::borrow<nb::str>(RenderDocstring(self)).c_str();
            // Signature lines end in one newline each, so the first double newline marks their
            // end: "f() -> int\n\nCounts.\n" leaves "Counts.\n". Without a blank line there is no
            // documentation to hand on.
            const auto blank = doc.find("\n\n");
            doc = blank == std::string::npos ? std::string() : doc.substr(blank + 2);
            const auto n = PyTuple_GET_SIZE(sig.ptr());
            const nb::module_ module = nb::module_::import_(kModuleName);
            nb::list items;
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::tuple item = nb::borrow<nb::tuple>(PyTuple_GET_ITEM(sig.ptr(), i));
                // The rendered text already covers all overloads, so it is attached once, to the
                // last entry, and the others get None.
                nb::object d = (i + 1 == n && !doc.empty()) ? nb::object(nb::str(doc.c_str())) : nb::none();
                const std::string line = QualifyForStubs(nb::borrow<nb::str>(item[0]).c_str(), module);
                items.append(nb::make_tuple(nb::str(line.c_str(), line.size()), d, item[2]));
            }
            return nb::tuple(items).release().ptr();
        }
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return function_objects::RuntimeGetattro(self)(self, name);
}

// Reads of `__doc__` are answered by the underlying function, so a method shows the same text
// whether it is bound or not; other names go to the runtime's lookup.
PyObject* BoundMethodGetattro(PyObject* self, PyObject* name) {
    const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
    if (!text) return nullptr;
    if (std::strcmp(text, "__doc__") == 0) return FuncGetattro(function_objects::BoundFunction(self), name);
    return function_objects::RuntimeBoundMethodGetattro()(self, name);
}

PyObject* FuncDocGetter(PyObject* self, void*) {
    nb::str name("__doc__");
    return FuncGetattro(self, name.ptr());
}

PyObject* BoundMethodDocGetter(PyObject* self, void*) {
    return FuncDocGetter(function_objects::BoundFunction(self), nullptr);
}

// The setter slots are null, which makes `__doc__` read-only through these descriptors. Both
// tables have static storage, so the addresses given to ReplaceDocLookup stay valid.
PyGetSetDef func_doc_getset{"__doc__", FuncDocGetter, nullptr, nullptr, nullptr};
PyGetSetDef bound_method_doc_getset{"__doc__", BoundMethodDocGetter, nullptr, nullptr, nullptr};

}  // namespace

std::vector<std::shared_ptr<AttachedDoc>>& DocstringKeepAlive() {
    // Built on first use, so a Doc created during static initialisation already finds it. Tags
    // hold positions in this vector: entries may be appended, but removing or reordering them
    // would make existing tags name other records. Growth moves the shared pointers, not the
    // records behind them.
    static std::vector<std::shared_ptr<AttachedDoc>> store;
    return store;
}

const char* DocTag(const Doc& doc) noexcept { return doc.tag(); }

Doc::Doc(const Docstring& record, std::string return_type) {
    auto attached = std::make_shared<AttachedDoc>(AttachedDoc{record, std::move(return_type)});
    // Drops one leading newline, as left by a raw string literal whose text starts on the next
    // line. This precedes the emptiness test, so a summary of just "\n" counts as empty.
    if (!attached->record.summary.empty() && attached->record.summary.front() == '\n')
        attached->record.summary.erase(0, 1);
    // With nothing to show, no slot is used and `tag_` keeps its initial value.
    if (attached->record.empty() && attached->return_type.empty()) return;
    auto& store = DocstringKeepAlive();
    // The size before the push is the index the record is about to get, so the tag has to be built
    // first; the first record gets number 0.
    tag_ = std::string(kTagPrefix) + std::to_string(store.size());
    store.push_back(std::move(attached));
}

nb::str RenderDocstring(nb::handle function, bool property_mode) {
    PyObject* self = function.ptr();
    const std::size_t count = function_objects::OverloadCount(self);

    std::vector<Docstring> records(count);
    std::vector<Signature> signatures;
    const auto lines = SignatureLines(self, count);
    for (std::size_t i = 0; i < count; ++i) {
        const AttachedDoc* attached = RecordOf(self, i);
        // The record is copied, so rendering does not depend on the store afterwards.
        records[i] = attached ? attached->record : PlainRecord(self, i);
        std::string line = lines[i];
        if (attached && !attached->return_type.empty()) {
            // End the line with the given return type instead of the rendered one.
            const auto close = line.rfind(')');
            // With a return type of "int", "f(x: int) -> object" becomes "f(x: int) -> int". This
            // happens before normalising, so the given type passes through NormaliseSignature as
            // well.
            if (close != std::string::npos) line = line.substr(0, close + 1) + " -> " + attached->return_type;
        }
        signatures.push_back(ParseSignature(NormaliseSignature(std::move(line))));
    }

    std::string out;
    Writer w(out);
    if (!property_mode) {
        for (const auto& sig : signatures) {
            out += sig.line;
            out += '\n';
        }
    }

    // `count` stands for "no single overload", which selects the admonition layout below; a valid
    // index selects the flat one.
    std::size_t single = count;
    if (count == 1) {
        single = 0;
    } else if (count == 2) {
        // A constructor pair in which one overload takes no arguments is documented flat, from the
        // other overload. The closing parenthesis is part of the match, so "__init__(self, x:
        // int)" does not qualify. Both signature lines are still listed at the top.
        if (signatures[0].line.starts_with("__init__(self)")) single = 1;
        else if (signatures[1].line.starts_with("__init__(self)")) single = 0;
    }

    if (single < count) {
        const auto& record = records[single];
        const auto& sig = signatures[single];
        if (!record.summary.empty()) w.Summary(record.summary, !property_mode, 0);
        w.Description(record.description, 0);
        w.Args(sig, record, 0, false);
        w.Returns(sig, record, 0);
        w.Raises(record, 0);
        w.Section("Note:", record.note, 0);
        w.Section("Example:", record.example, 0);
        w.Appendix(record.appendix, 0);
    } else {
        std::string summary = records[0].summary;
        for (std::size_t i = 1; i < count; ++i) {
            if (!records[i].summary.empty()) summary += " " + records[i].summary;
        }
        if (summary.empty()) {
            const char* name = function_objects::Name(self);
            summary = name ? name : "";
        }
        if (property_mode) summary += " property";
        w.Summary(summary, !property_mode, 0);
        for (const auto& record : records) w.Description(record.description, 0);
        out += '\n';
        bool first_written = true;
        for (std::size_t k = 0; k < count; ++k) {
            // Remembers the length before the separator and heading, so that both can be cut off
            // again if the overload turns out to have no arguments, return value or exceptions to
            // show.
            const std::size_t mark = out.size();
            if (!first_written) out += '\n';
            // Numbers follow the overload's position, not the count of blocks kept: if the second
            // of three has no body, the headings are 1 and 3.
            out += ".. admonition:: Overload " + std::to_string(k + 1) + ".\n";
            const std::size_t body = out.size();
            w.Args(signatures[k], records[k], 1, true);
            w.Returns(signatures[k], records[k], 1);
            w.Raises(records[k], 1);
            if (out.size() == body) {
                out.resize(mark);
            } else {
                // True until the first block is kept, so the separating newline goes only between
                // blocks that remain in the output.
                first_written = false;
            }
        }
        for (const auto& record : records) w.Section("Note:", record.note, 0);
        for (const auto& record : records) w.Section("Example:", record.example, 0);
        for (const auto& record : records) w.Appendix(record.appendix, 0);
    }
    return nb::str(out.c_str(), out.size());
}

void InstallDocstringRenderer(nb::module_& m) {
    // The recursion into submodules comes back through this call, so it runs once for each module
    // visited.
    function_objects::ReplaceDocLookup(FuncGetattro, BoundMethodGetattro, &func_doc_getset, &bound_method_doc_getset);
    // Properties copy their getter's documentation when they are made; give them the rendered
    // text, in the module's classes, the classes nested in them, and in its submodules.
    // The classes of the module and the classes nested in them (GurobiClient.Parameters).
    std::function<void(nb::handle)> render_class = [&](nb::handle cls) {
        const std::string nested_prefix = std::string(nb::str(cls.attr("__qualname__")).c_str()) + ".";
        // A class's __dict__ is a mapping proxy: walk its items.
        for (nb::handle member : cls.attr("__dict__").attr("values")()) {
            if (PyType_Check(member.ptr())) {
                // Follows only classes nested by name, such as "A.B" inside "A". An attribute that
                // merely refers to another class, or back to the class itself, is not entered,
                // which also keeps the recursion finite.
                if (std::string_view(nb::str(member.attr("__qualname__")).c_str()).starts_with(nested_prefix)) render_class(member);
                continue;
            }
            nb::handle prop = member;
            if (!PyObject_TypeCheck(prop.ptr(), &PyProperty_Type)) continue;
            nb::object getter = prop.attr("fget");
            // Getters that are not the runtime's functions, including a missing one, keep the
            // documentation they have, since the renderer can only read function objects of the
            // runtime.
            if (!function_objects::IsFunction(getter)) continue;
            if (!function_objects::HasDoc(getter.ptr(), 0)) continue;
            // Sets the text on the property object and not on the class, so the mapping being
            // walked is not changed during the loop.
            nb::setattr(prop, "__doc__", RenderDocstring(getter, true));
        }
    };
    for (auto item : nb::borrow<nb::dict>(m.attr("__dict__"))) {
        nb::handle value = item.second;
        if (PyModule_Check(value.ptr())) {
            const std::string prefix = std::string(nb::str(m.attr("__name__")).c_str()) + ".";
            // Enters only modules whose name extends this one's, so "orvane.x" is visited from
            // "orvane" but an imported numpy is not. Since names get longer at each step, modules
            // that refer to each other cannot cause a loop.
            if (!std::string_view(nb::str(value.attr("__name__")).c_str()).starts_with(prefix)) continue;
            auto submodule = nb::borrow<nb::module_>(value);
            InstallDocstringRenderer(submodule);
            continue;
        }
        if (PyType_Check(value.ptr())) render_class(value);
    }
}

}  // namespace orvane
