# One list of warning flags, applied to our own targets only (never to third-party sources).
add_library(blockvale_warnings INTERFACE)
target_compile_options(blockvale_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
add_library(blockvale::warnings ALIAS blockvale_warnings)

# blockvale_library(NAME SOURCES... DEPENDS ...) declares the static library of one source folder.
function(blockvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE" ${ARGN})
  add_library(blockvale_${name} STATIC ${ARG_SOURCES})
  add_library(blockvale::${name} ALIAS blockvale_${name})
  target_include_directories(blockvale_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(blockvale_${name} PUBLIC ${ARG_DEPENDS} PRIVATE blockvale::warnings ${ARG_PRIVATE})
endfunction()
