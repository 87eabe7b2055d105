// The address that ends every deprecation warning of the Python API.
#pragma once

namespace orvane {

inline constexpr const char* kMigrationGuideUrl = "https://orvane.readthedocs.io/docs/orvane/v1/migration.html";

}  // namespace orvane
