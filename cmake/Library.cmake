# blockvale_library(NAME SOURCES... DEPENDS ... PRIVATE ...) declares the static library of one
# source folder, blockvale::NAME: DEPENDS are public (its headers use them), PRIVATE only its
# sources. Our warning flags apply to its sources.
#
# A library sees the headers of its own folder and of the libraries it links, nothing else of
# src/: each folder's headers are reached through an include folder of its own in the build
# tree, holding one link named after the folder, and the libraries' include folders travel
# along their declared dependencies. An include of an undeclared library does not compile.

# The include folder that shows src/FOLDER as "FOLDER/...": made once per folder.
function(blockvale_folder_headers out)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(headers "${PROJECT_BINARY_DIR}/headers/${folder}")
  if(NOT EXISTS "${headers}/${folder}")
    file(MAKE_DIRECTORY "${headers}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${headers}/${folder}" SYMBOLIC)
  endif()
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

function(blockvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE" ${ARGN})
  add_library(blockvale_${name} STATIC ${ARG_SOURCES})
  add_library(blockvale::${name} ALIAS blockvale_${name})
  blockvale_folder_headers(headers)
  target_include_directories(blockvale_${name} PUBLIC ${headers})
  target_link_libraries(blockvale_${name} PUBLIC ${ARG_DEPENDS} PRIVATE blockvale::warnings ${ARG_PRIVATE})
endfunction()
