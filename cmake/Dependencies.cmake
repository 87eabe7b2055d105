# Third-party libraries, all from Debian's packages.
find_package(fmt REQUIRED)
find_package(boost_headers 1.81 REQUIRED CONFIG)
# mimalloc (libmimalloc-dev) is opened at run time, not linked: see runtime/mi_allocator.hpp.
find_package(xtl REQUIRED)
find_package(xtensor REQUIRED)
find_package(Threads REQUIRED)
