# The Windows DLL: qlvhd.dll exporting exactly the names of the two public headers through a
# .def file made from them, with a GNU import library (libqlvhd.dll.a) and one for MSVC
# hosts (qlvhd.lib). The C and C++ runtimes are linked in, so the DLL and the tests need no
# other DLL than the system's.
set(QLVHD_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/qlvhd/qlvhd.h ${PROJECT_SOURCE_DIR}/qlvhd/qlvhd_ops.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QLVHD_PUBLIC_HEADERS})
set(QLVHD_EXPORTS)
foreach(header ${QLVHD_PUBLIC_HEADERS})
  file(STRINGS ${header} declarations REGEX "^QLVHD_API ")
  foreach(declaration ${declarations})
    string(REGEX REPLACE "^QLVHD_API [^(]*[ *]([A-Za-z_0-9]+)\\(.*" "\\1" name "${declaration}")
    list(APPEND QLVHD_EXPORTS ${name})
  endforeach()
endforeach()
list(SORT QLVHD_EXPORTS)
string(JOIN "\n  " QLVHD_EXPORT_LINES ${QLVHD_EXPORTS})
set(QLVHD_DEF_FILE ${PROJECT_BINARY_DIR}/qlvhd.def)
file(CONFIGURE OUTPUT ${QLVHD_DEF_FILE} CONTENT "LIBRARY qlvhd.dll\nEXPORTS\n  ${QLVHD_EXPORT_LINES}\n")

add_link_options(-static -static-libgcc -static-libstdc++)
target_sources(qlvhd PRIVATE ${QLVHD_DEF_FILE})
set_target_properties(qlvhd PROPERTIES PREFIX "" LINK_DEPENDS ${QLVHD_DEF_FILE})
target_link_options(qlvhd PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
target_link_libraries(qlvhd PRIVATE rpcrt4)
target_link_libraries(qlvhd_static INTERFACE rpcrt4)
add_custom_command(TARGET qlvhd POST_BUILD
  COMMAND ${QLVHD_DLLTOOL} --input-def ${QLVHD_DEF_FILE} --dllname qlvhd.dll
    --output-lib ${PROJECT_BINARY_DIR}/qlvhd.lib
  VERBATIM)

# mingw-w64 declares gmtime_r only on request.
target_compile_definitions(qlvhd_objects PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)
