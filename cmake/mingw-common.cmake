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
# A 64-bit time_t on 32-bit Windows too (msvcrt's 64-bit time functions): time stamps beyond 2038.
set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
