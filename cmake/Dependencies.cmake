# Third-party libraries, all from Debian's packages.
find_package(fmt REQUIRED)
find_package(boost_headers 1.81 REQUIRED CONFIG)
# mimalloc (libmimalloc-dev) is opened at run time, not linked: see runtime/mi_allocator.hpp.
find_package(Threads REQUIRED)
# The HTTP client of the service clients: Debian's cpp-httplib is a compiled library built with
# OpenSSL, zlib and brotli, and its header must be read with the same switches.
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# RapidJSON (header-only) under the clients' JSON layer.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
# HDF5 (C library, serial) for the request files of the SQBM+ client, built in memory.
find_package(HDF5 REQUIRED COMPONENTS C)
