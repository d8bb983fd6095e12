# blockvale_library(NAME SOURCES... DEPENDS ... PRIVATE ...) declares the static library of one
# source folder, blockvale::NAME: DEPENDS are public (its headers use them), PRIVATE only its
# sources. Our warning flags apply to its sources.
function(blockvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE" ${ARGN})
  add_library(blockvale_${name} STATIC ${ARG_SOURCES})
  add_library(blockvale::${name} ALIAS blockvale_${name})
  target_include_directories(blockvale_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(blockvale_${name} PUBLIC ${ARG_DEPENDS} PRIVATE blockvale::warnings ${ARG_PRIVATE})
endfunction()
