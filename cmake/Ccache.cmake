# Compile through ccache when it is installed.
find_program(CCACHE_PROGRAM ccache)
# The precompiled headers need ccache's leave to trust them (their defines and time macros are the
# build's own). Paths under the checkout are hashed relative to it, so that another clone or work
# tree of the same sources (a CI run, a second checkout) reuses what this one compiled.
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${CCACHE_PROGRAM})
endif()
