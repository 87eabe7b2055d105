// The state of a job on the Digital Annealer service, as the service names it in its answers:
// read from a JSON string of exactly one of the six names, written back as that name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

// A value-initialised status is Done, so a record whose answer lacks its status reads as Done.
enum class FujitsuDA4ClientJobStatusEnum : std::int32_t {
    Done = 0,
    Running = 1,
    Waiting = 2,
    Canceled = 3,
    Error = 4,
    Deleted = 5,
};

// The JSON names are matched exactly (case-sensitive) by the JSON reader, which fails with
// "JSON string, {}, is not convertible to FujitsuDA4ClientJobStatusEnum" for any other text.
template <>
struct EnumNames<FujitsuDA4ClientJobStatusEnum> {
    static constexpr std::string_view type_name = "FujitsuDA4ClientJobStatusEnum";
    static constexpr std::array<std::pair<std::string_view, FujitsuDA4ClientJobStatusEnum>, 6> members{{
        {"Done", FujitsuDA4ClientJobStatusEnum::Done},
        {"Running", FujitsuDA4ClientJobStatusEnum::Running},
        {"Waiting", FujitsuDA4ClientJobStatusEnum::Waiting},
        {"Canceled", FujitsuDA4ClientJobStatusEnum::Canceled},
        {"Error", FujitsuDA4ClientJobStatusEnum::Error},
        {"Deleted", FujitsuDA4ClientJobStatusEnum::Deleted},
    }};
};

// The JSON text of a status; the empty text for a value that is no member.
inline std::string_view JobStatusName(FujitsuDA4ClientJobStatusEnum status) noexcept { return EnumMemberName(status); }

}  // namespace libvek

// "{}" the name, "{:r}" "FujitsuDA4ClientJobStatusEnum.{name}".
template <>
struct fmt::formatter<libvek::FujitsuDA4ClientJobStatusEnum>
    : libvek::EnumTextFormatter<libvek::FujitsuDA4ClientJobStatusEnum> {};
