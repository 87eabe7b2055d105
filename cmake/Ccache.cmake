# Compile through ccache when it is installed.
find_program(CCACHE_PROGRAM ccache)
# The precompiled headers need ccache's leave to trust them (their defines and time macros are the
# build's own). Paths are hashed as they are: a precompiled header records the absolute paths of
# the headers it read, so one made in another clone or work tree, found under paths relative to
# its checkout, would make this build read every header twice (redefinition errors).
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()
