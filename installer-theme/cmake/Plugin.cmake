# The plug-in library itself (configured with cmake/i686-w64-mingw32.cmake). It links no C or
# C++ run time: its imports are the system libraries it calls and nothing else, so it loads into
# any installer on any supported Windows without a run-time DLL beside it.
enable_language(RC)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
# No default system libraries: each one the plug-in imports is named below.
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_C_STANDARD_LIBRARIES "")

if(NOT VLM_THEME_BITMAP_DIR)
  message(FATAL_ERROR "VLM_THEME_BITMAP_DIR must name the folder holding side_light.bmp and side_dark.bmp")
endif()

# comctl32 binds the subclass functions by ordinal; the toolchain's import library binds them by
# name, so a small import library of our own is made from the .def file.
set(subclass_def ${CMAKE_CURRENT_SOURCE_DIR}/src/comctl32_subclass.def)
set(subclass_lib ${CMAKE_CURRENT_BINARY_DIR}/libcomctl32_subclass.a)
add_custom_command(
  OUTPUT ${subclass_lib}
  COMMAND ${CMAKE_DLLTOOL} -d ${subclass_def} -l ${subclass_lib}
  DEPENDS ${subclass_def}
  COMMENT "Import library of comctl32's subclass functions by ordinal"
  VERBATIM)
add_custom_target(comctl32_subclass DEPENDS ${subclass_lib})

set(VLM_THEME_LIGHT_BITMAP ${VLM_THEME_BITMAP_DIR}/side_light.bmp)
set(VLM_THEME_DARK_BITMAP ${VLM_THEME_BITMAP_DIR}/side_dark.bmp)
configure_file(src/resources.rc.in ${CMAKE_CURRENT_BINARY_DIR}/resources.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/resources.rc PROPERTIES
  OBJECT_DEPENDS "${VLM_THEME_LIGHT_BITMAP};${VLM_THEME_DARK_BITMAP}")

# An installer plug-in library without a run time: Unicode, its own entry point, no timestamp.
function(vlm_installer_plugin name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE src)
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -U_FORTIFY_SOURCE -fno-asynchronous-unwind-tables>)
  target_link_options(${name} PRIVATE -nostdlib -static-libgcc -Wl,--entry,_DllEntry@12 -Wl,--no-insert-timestamp)
endfunction()

vlm_installer_plugin(VelmoraTheme
  src/theme_logic.cpp src/theme_plugin.cpp src/theme_paint.cpp ${CMAKE_CURRENT_BINARY_DIR}/resources.rc)
add_dependencies(VelmoraTheme comctl32_subclass)
target_link_libraries(VelmoraTheme PRIVATE ${subclass_lib} user32 gdi32 uxtheme dwmapi advapi32 kernel32 gcc)

# The smoke test's timer plug-in (tests/smoke_timer.cpp); it never ships.
vlm_installer_plugin(SmokeTimer tests/smoke_timer.cpp src/theme_logic.cpp)
target_link_libraries(SmokeTimer PRIVATE user32 kernel32 gcc)

