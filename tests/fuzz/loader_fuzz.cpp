// Fuzz target of the LP and QPLIB readers. The first byte of an input chooses the reader (even:
// LP, odd: QPLIB), the rest is the file text. A malformed text must end in the reader's own
// refusal (a returned LP failure, or an exception of the standard kinds the readers raise);
// a crash, a sanitizer report, a hang, std::bad_alloc or std::length_error (an allocation that
// the text does not justify) is a finding.
//
// A text that loads is also written back: whatever model the LP or QPLIB writer accepts must be
// read back by its reader, across both formats.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libvek/loader/lp_reader.hpp"
#include "libvek/loader/lp_writer.hpp"
#include "libvek/loader/model_checks.hpp"
#include "libvek/loader/qplib_reader.hpp"
#include "libvek/loader/qplib_writer.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"

namespace {

namespace lp = libvek::loader::lp;
namespace qplib = libvek::loader::qplib;
using libvek::Model;
using libvek::PenaltyFormulation;

// Enough for every model a short input can describe, small enough to run many inputs a second.
const qplib::detail::QplibSizeLimits Limits{4096, 4096};
// A model read within Limits and written back may hold more constraints (a Binary variable's
// bounds become constraints).
const qplib::detail::QplibSizeLimits WrittenLimits{65536, 65536};

[[noreturn]] void Finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "finding: %s\n%s\n", what, detail.c_str());
    std::abort();
}

lp::LoadedModel ReadLp(std::string text) {
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    auto loaded = lp::LoadLp(text, "fuzz.lp", PenaltyFormulation::Relaxation);
    if (auto* error = std::get_if<lp::ParseError>(&loaded)) throw std::runtime_error(error->message);
    return std::move(std::get<lp::LoadedModel>(loaded));
}

// Whether every value of the model stays clear of the range where writing it (a doubled
// quadratic coefficient, a bound shifted by a constant) or reading it back (QPLIB's infinity)
// changes it.
bool HasModerateValues(const Model& model, const std::vector<libvek::detail::VariableRef>& variables) {
    bool moderate = true;
    auto check = [&](double value) { moderate = moderate && std::fabs(value) < 1e19; };
    model.objective->ForEachTerm([&](const libvek::Symbols&, double c) { check(c); });
    for (const auto& constraint : model.constraints) {
        const libvek::Conditional& condition = constraint->Condition();
        condition.Left().ForEachTerm([&](const libvek::Symbols&, double c) { check(c); });
        check(condition.bound);
        check(condition.lower);
    }
    for (const auto& variable : variables) {
        const libvek::VariableRecord& record = variable.Record();
        if (record.lower_bound) check(*record.lower_bound);
        if (record.upper_bound) check(*record.upper_bound);
    }
    return moderate;
}

// Whether no two variables of the list share a name (the writers warn, and a reader merges them).
bool HasUniqueNames(const std::vector<libvek::detail::VariableRef>& variables) {
    std::set<std::string> names;
    for (const auto& variable : variables)
        if (!names.insert(variable.Name()).second) return false;
    return true;
}

// Writes the model in both formats when their writers accept it; each text must read back.
void WriteBack(const Model& model) {
    const auto variables = libvek::detail::CollectModelVariables(model);
    if (!HasModerateValues(model, variables) || !HasUniqueNames(variables)) return;
    std::string lp_text;
    try {
        libvek::detail::CheckLpModel(model, variables, true);
        std::ostringstream out;
        libvek::detail::WriteLp(model, variables, model.constraints, out);
        lp_text = std::move(out).str();
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
    if (!lp_text.empty()) {
        try {
            ReadLp(lp_text);
        } catch (const std::exception& e) {
            Finding("a written LP text does not read back", std::string(e.what()) + "\n" + lp_text);
        }
    }
    std::string qplib_text;
    try {
        qplib_text = qplib::QplibText(model);
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
    if (!qplib_text.empty()) {
        try {
            qplib::detail::ReadQplib(qplib_text, PenaltyFormulation::Default, WrittenLimits);
        } catch (const std::exception& e) {
            Finding("a written QPLIB text does not read back", std::string(e.what()) + "\n" + qplib_text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One input at a time on one thread: fuzzing runs several processes side by side instead.
    libvek::SetNumThreads(1);
    // Warnings of the writers and of the constraint builders go nowhere.
    libvek::SetWarningOutput([](libvek::WarnCategory, const std::string&) { return true; });
    libvek::SetLoggingOutput([](libvek::LogLevel, const std::string&) { return true; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Model model;
    try {
        if (data[0] % 2 == 0) {
            model = ReadLp(std::string(text)).first;
        } else {
            model = qplib::detail::ReadQplib(text, PenaltyFormulation::Relaxation, Limits).first;
        }
    } catch (const std::bad_alloc&) {
        Finding("std::bad_alloc", std::string(text));
    } catch (const std::length_error& e) {
        Finding("std::length_error", e.what());
    } catch (const std::exception&) {
        return 0;  // a refusal of the reader or of a service it calls
    }
    WriteBack(model);
    return 0;
}
