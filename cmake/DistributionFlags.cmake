# BLOCKVALE_DPKG_BUILDFLAGS builds every program, the sources of other projects compiled into
# them too, with the flags a Debian package is built with, as dpkg-buildflags gives them
# (stack protector, _FORTIFY_SOURCE, relro and bind-now): how the packages are built. The
# hardening features are those of DEB_BUILD_MAINT_OPTIONS when set, else all of them.
option(BLOCKVALE_DPKG_BUILDFLAGS "Build with the distribution's flags, as dpkg-buildflags gives them" OFF)
if(BLOCKVALE_DPKG_BUILDFLAGS)
  find_program(BLOCKVALE_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(_blockvale_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  else()
    set(_blockvale_options "hardening=+all")
  endif()
  foreach(_blockvale_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # From the source folder, which the flags' -ffile-prefix-map names.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_blockvale_options}"
                            ${BLOCKVALE_DPKG_BUILDFLAGS_PROGRAM} --get ${_blockvale_kind}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _blockvale_flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_blockvale_${_blockvale_kind} UNIX_COMMAND "${_blockvale_flags}")
  endforeach()
  add_compile_options(${_blockvale_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${_blockvale_CFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${_blockvale_CXXFLAGS}>")
  add_link_options(${_blockvale_LDFLAGS})
  message(STATUS "Distribution flags: ${_blockvale_CPPFLAGS} ${_blockvale_CXXFLAGS} ${_blockvale_LDFLAGS}")
endif()
