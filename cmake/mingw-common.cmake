# Shared part of the mingw-w64 cross toolchains (cmake/mingw-i686.cmake, cmake/mingw-x86_64.cmake):
# Debian's compilers with the POSIX thread model (std::thread, std::mutex), their own root,
# and wine to run what they make (tests, and gtest's listing).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${QLVHD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QLVHD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QLVHD_MINGW_TRIPLET}-windres)
set(QLVHD_DLLTOOL ${QLVHD_MINGW_TRIPLET}-dlltool)
set(QLVHD_OBJDUMP ${QLVHD_MINGW_TRIPLET}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${QLVHD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
