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
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "nbdkit plugin that serves VHD images of any kind over NBD")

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

include(CPack)
