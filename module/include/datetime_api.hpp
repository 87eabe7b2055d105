// The datetime C interface, imported once on first use and kept. Python's header gives each
// translation unit its own interface pointer, so the function that fills it lives in each unit
// that includes this header (an anonymous namespace), once per unity batch.
#pragma once

#include <nanobind/nanobind.h>

// After Python.h, which nanobind includes.
#include <datetime.h>

namespace orvane {
namespace {

inline void EnsureDateTimeApi() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) nanobind::raise_python_error();
    }
}

}  // namespace
}  // namespace orvane
