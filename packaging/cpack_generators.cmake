# Read by cpack for each generator: the .deb's bundle is the package manager's, marked so;
# an archive is unpacked where the player may update it.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_BLOCKVALE_MARK_COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL ${CPACK_BLOCKVALE_MARK_COMPONENT})
endif()
