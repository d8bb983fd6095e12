# One list of warning flags, applied to our own targets only (never to third-party sources).
# BLOCKVALE_WERROR makes every warning an error; the test script (and so CI) turns it on.
option(BLOCKVALE_WERROR "Treat warnings in our own sources as errors" OFF)
add_library(blockvale_warnings INTERFACE)
target_compile_options(blockvale_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough $<$<BOOL:${BLOCKVALE_WERROR}>:-Werror>)
add_library(blockvale::warnings ALIAS blockvale_warnings)
