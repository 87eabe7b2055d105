// The IPython layout of client text forms.
#include "client/text_forms.hpp"

#include <fmt/format.h>

namespace nb = nanobind;

namespace orvane {

// Feeds JSON text to IPython's pretty printer one line at a time, with a possible break between
// lines. The printer group supplies the outer braces, inside `name(...)` when a name is given, and
// the indentation, so both are removed from the JSON lines. An object that is already being
// printed is shortened to dots, which ends recursion.
void ReprPrettyJson(nb::handle printer, bool cycle, std::string_view json, std::size_t indent, std::string_view name) {
    if (cycle) {
        printer.attr("text")(name.empty() ? std::string("...") : fmt::format("{}(...)", name));
        return;
    }
    const std::string open = name.empty() ? std::string("{") : fmt::format("{}({{", name);
    const std::string close = name.empty() ? std::string("}") : std::string("})");
    nb::object group = printer.attr("group")(4, open, close);
    group.attr("__enter__")();
    printer.attr("breakable")("");
    bool first = true;
    std::size_t begin = 0;
    while (begin <= json.size()) {
        std::size_t end = json.find('\n', begin);
        if (end == std::string_view::npos) end = json.size();
        const std::string_view line = json.substr(begin, end - begin);
        begin = end + 1;
        if (line == "{" || line == "}" || line == "{}") continue;
        if (!first) printer.attr("breakable")();
        first = false;
        printer.attr("text")(std::string(line.substr(std::min(indent, line.size()))));
    }
    printer.attr("breakable")("");
    group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace orvane
