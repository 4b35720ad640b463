# Man pages: written once as scdoc sources in docs/man/, turned into roff at build time.
find_program(QLVHD_SCDOC_PROGRAM scdoc)
if(NOT QLVHD_SCDOC_PROGRAM)
  message(STATUS "scdoc not found: the man pages are not built")
  return()
endif()

set(QLVHD_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${QLVHD_MAN_DIR})
set(QLVHD_MAN_PAGES)
# Installed compressed, as Debian keeps man pages (gzip -n: the same bytes from the same source).
foreach(page qlvhd.1 nbdkit-qlvhd-plugin.1 nbdkit-qlvhd-filter.1)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  add_custom_command(OUTPUT ${QLVHD_MAN_DIR}/${page}.gz
    COMMAND sh -c "'${QLVHD_SCDOC_PROGRAM}' < '${source}' | gzip -9n > '${QLVHD_MAN_DIR}/${page}.gz'"
    DEPENDS ${source} VERBATIM)
  list(APPEND QLVHD_MAN_PAGES ${QLVHD_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(qlvhd_man_pages ALL DEPENDS ${QLVHD_MAN_PAGES})
install(FILES ${QLVHD_MAN_DIR}/qlvhd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${QLVHD_MAN_DIR}/nbdkit-qlvhd-plugin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plugin)
install(FILES ${QLVHD_MAN_DIR}/nbdkit-qlvhd-filter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plugin)
