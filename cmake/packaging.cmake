# Debian packages, one per install component:
#   libqlvhd1 (lib), libqlvhd-dev (dev), qlvhd (tool), nbdkit-qlvhd-plugin (plugin),
#   python3-qlvhd (python, when the binding is built).
# `cpack -G DEB` in a build folder makes them; scripts/package-deb.sh does it all from a fresh tree.
set(CPACK_PACKAGE_NAME qlvhd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "qlvhd")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qlvhd developers <qlvhd@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libqlvhd1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIB_DESCRIPTION "VHD image library: fixed, dynamic and differencing images with parent chains")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqlvhd-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "VHD image library: headers, static archive, CMake package and pkg-config file")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME qlvhd)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "nbdkit, nbdkit-qlvhd-plugin, nbdfuse, bash-completion")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "Create, inspect, check, convert, repair and mount VHD images")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME nbdkit-qlvhd-plugin)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "nbdkit")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "nbdkit plugin and filter that serve VHD images of any kind over NBD")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qlvhd)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python 3 binding of the VHD image library")
# The module links the shared library: dpkg-shlibdeps finds it in the build folder, and the
# package depends on libqlvhd1 of the same version and on the Python it was built for.
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
if(Python3_VERSION_MINOR)
  math(EXPR qlvhd_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.${Python3_VERSION_MINOR}), python3 (<< 3.${qlvhd_python_next})")
endif()

# Every package carries its copyright file, as Debian asks; the tool's package also the CLI guide
# that its man page points to.
# (The man pages alone make the tool's and the plugin's packages.)
set(qlvhd_package_components lib dev)
if(TARGET qlvhd_cli OR TARGET qlvhd_man_pages)
  list(APPEND qlvhd_package_components tool)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/cli.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qlvhd COMPONENT tool)
endif()
if(TARGET nbdkit-qlvhd-plugin OR TARGET qlvhd_man_pages)
  list(APPEND qlvhd_package_components plugin)
endif()
if(TARGET qlvhd_python)
  list(APPEND qlvhd_package_components python)
endif()
foreach(component ${qlvhd_package_components})
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
