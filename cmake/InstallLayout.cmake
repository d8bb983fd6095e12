# Where an install puts the programs (GNUInstallDirs, relative to the prefix), and the names of
# the application bundle, which the code finds by the same names (src/platform/bundle.h):
#   <libdir>/blockvale/Blockvale.app/Contents/MacOS/blockvale-launcher
#   <libdir>/blockvale/Blockvale.app/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater
#   <libdir>/blockvale/Blockvale.app/Contents/package-managed  (a package's, see packaging/)
#   <bindir>/blockvale-launcher -> the bundle's entry
# The bundle keeps its *.app layout: it is what the bootstrap releases publish and what a
# self-updating install replaces as one folder.
include(GNUInstallDirs)

set(BLOCKVALE_BUNDLE "Blockvale.app")
set(BLOCKVALE_UPDATER_BUNDLE "Blockvale Updater.app")
set(BLOCKVALE_PACKAGE_MARK "package-managed")
set(BLOCKVALE_BUNDLE_DESTINATION "${CMAKE_INSTALL_LIBDIR}/blockvale/${BLOCKVALE_BUNDLE}")

foreach(_blockvale_dir CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
  if(IS_ABSOLUTE "${${_blockvale_dir}}")
    # The link in bin leads to the bundle by a relative path, so that the tree can be installed
    # under any prefix (a package's staging root, a scratch folder) and still work.
    message(FATAL_ERROR "${_blockvale_dir} must be relative to the install prefix, not ${${_blockvale_dir}}")
  endif()
endforeach()
