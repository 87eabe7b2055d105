# Checked builds, for every target of the tree (scripts/sanitize.sh turns all three on).
if(ORVANE_ASSERTIONS)
  # -UNDEBUG follows the build type's -DNDEBUG on the command line, so the asserts compile.
  add_compile_options(-UNDEBUG)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
if(ORVANE_SANITIZE)
  # float-cast-overflow is named because GCC leaves it out of `undefined`. UBSan reports and
  # carries on, so that one run shows every report. ORVANE_SANITIZE in the code marks what the
  # sanitizers cannot follow.
  set(ORVANE_SANITIZERS -fsanitize=address,undefined,float-cast-overflow)
  add_compile_options(${ORVANE_SANITIZERS} -fno-omit-frame-pointer)
  add_compile_definitions(ORVANE_SANITIZE)
  add_link_options(${ORVANE_SANITIZERS})
endif()
if(ORVANE_SYSTEM_ALLOCATOR)
  add_compile_definitions(ORVANE_SYSTEM_ALLOCATOR)
endif()
