// The JSON forms of the SQBM+ answer records.
#include "libvek/client/toshiba/result.hpp"

namespace libvek {

namespace {

using libvek::json::writer::value;

// Fills an object that the caller has made with the four keys that both record forms share. A
// ToshibaSQBM2ClientResult can be passed here as a solution, so a key added here appears in the
// top-level record and in each entry of its "others" list.
void AddRun(value& object, const ToshibaSQBM2ClientSolution& solution) {
    object.add("value", solution.value);
    value result = value::make_array();
    result.as_array().reserve(solution.result.size());
    for (const double x : solution.result) result.push_back(x);
    object.add("result", std::move(result));
    object.add("param", ToJson(solution.param));
    object.add("count", solution.count);
}

}  // namespace

value ToJson(const ToshibaSQBM2ClientSolution& solution) {
    value object = value::make_object();
    AddRun(object, solution);
    return object;
}

value ToJson(const ToshibaSQBM2ClientResult& result) {
    value object = value::make_object();
    object.add("id", result.id);
    object.add("time", libvek::json::writer::finite_real(result.time.count()));
    object.add("wait", libvek::json::writer::finite_real(result.wait.count()));
    object.add("message", result.message);
    AddRun(object, result);
    object.add("runs", result.runs);
    value others = value::make_array();
    others.as_array().reserve(result.others.size());
    // Each entry is a plain solution, so the overload above writes it: no "id", "time" or "others"
    // of its own, and the nesting ends at one level.
    for (const ToshibaSQBM2ClientSolution& other : result.others) others.push_back(ToJson(other));
    object.add("others", std::move(others));
    return object;
}

}  // namespace libvek
