// Structured docstring records of the Python API and how they are attached to bindings.
//
// Each bound function, method and property getter carries a `Docstring` record (spelled
// `nb::docstring` in the bindings) instead of a finished text; the renderer turns the records of
// all overloads into Google-style `__doc__` text on demand, after every class is registered, so
// signatures show Python names.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "nanobind_adapter.hpp"

namespace orvane {

struct Docstring {
    std::string summary;
    std::string description;
    std::vector<std::string> args;  // one per parameter of the signature, a leading `self` included
    std::string returns;
    std::string returns_details;
    std::vector<std::pair<std::string, std::string>> raises;  // (exception, condition)
    std::string note;
    std::string example;
    std::string appendix;

    // For a function registered again under another name: only parameters, return value and
    // exceptions carry over.
    static Docstring make_alias(const Docstring& other) {
        Docstring alias;
        alias.args = other.args;
        alias.returns = other.returns;
        alias.raises = other.raises;
        return alias;
    }

    bool empty() const noexcept {
        return summary.empty() && description.empty() && args.empty() && returns.empty() &&
               returns_details.empty() && raises.empty() && note.empty() && example.empty() &&
               appendix.empty();
    }
};

// A docstring attached to one overload: the record and an optional return-type text that
// replaces the rendered return annotation (such as "orvane.PolyArray[Dim]").
struct AttachedDoc {
    Docstring record;
    std::string return_type;
};

// Records attached to bound functions live here until process exit, so that no function
// object outlives its record.
std::vector<std::shared_ptr<AttachedDoc>>& DocstringKeepAlive();

// The documentation argument for one overload registration (`m.def(..., Doc(record))`): copies
// the record into the keep-alive store and hands the runtime a tag that the renderer resolves.
// An entirely empty record yields no documentation.
class Doc {
public:
    explicit Doc(const Docstring& record, std::string return_type = {});
    const char* tag() const noexcept { return tag_.empty() ? nullptr : tag_.c_str(); }

private:
    std::string tag_;
};

// Renders the `__doc__` of a bound function (all overloads); property mode leaves out the
// signature lines and marks an overloaded summary as a property.
nanobind::str RenderDocstring(nanobind::handle function, bool property_mode = false);

// Puts the renderer in the place of the runtime's own docstring builder for functions, methods
// and bound methods, and renders the documentation of every property of the module's classes.
// Called once, after every registration.
void InstallDocstringRenderer(nanobind::module_& m);

}  // namespace orvane
