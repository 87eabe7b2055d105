# Warnings for our own targets; dependencies are included as system headers.
# GCC 12 flags members left out of designated initializers, which is how records are written here.
function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()
