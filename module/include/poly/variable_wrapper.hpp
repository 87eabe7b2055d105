// The native object behind the Python class `Variable`: one variable id plus the allocator that
// owns it. Every property reads or writes the allocator, so all views of a variable see changes
// at once.
#pragma once

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "libvek/poly/variable_allocator.hpp"

namespace orvane {

struct VariableWrapper {
    std::uint32_t id = 0;
    // Never empty for a Variable handed to Python.
    std::shared_ptr<libvek::VariableAllocator> allocator;

    libvek::VariableRef Ref() const noexcept { return {*allocator, id}; }
    libvek::VariableRecord Record() const { return allocator->records[id]; }
    libvek::VariableRecord& Record() { return allocator->records.Expanded(id); }

    // Same allocator object and same id; names, types and bounds take no part.
    friend bool operator==(const VariableWrapper& a, const VariableWrapper& b) noexcept {
        return a.allocator == b.allocator && a.id == b.id;
    }
};

}  // namespace orvane

// "{}" plain, "{:r}" developer form, as for the (allocator, id) pair.
template <>
struct fmt::formatter<orvane::VariableWrapper> : fmt::formatter<libvek::VariableRef> {
    template <class FormatContext>
    auto format(const orvane::VariableWrapper& variable, FormatContext& ctx) const {
        return fmt::formatter<libvek::VariableRef>::format(variable.Ref(), ctx);
    }
};
