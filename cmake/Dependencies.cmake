# Third-party libraries, all from Debian's packages.
find_package(fmt REQUIRED)
find_package(boost_headers 1.81 REQUIRED CONFIG)
find_package(mimalloc REQUIRED)
find_package(xtl REQUIRED)
find_package(xtensor REQUIRED)
find_package(Threads REQUIRED)
