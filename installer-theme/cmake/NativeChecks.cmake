# The Linux side of the plug-in: the placeholder pictures, the unit tests of the window-free
# logic over a small shim of Win32 types, and the cross build with the checks of its result.

# Placeholder side pictures until the product's art exists, in the exact format of resources
# 101 and 102.
add_executable(vlm_theme_placeholder_bitmaps tools/placeholder_bitmaps.cpp)
set(VLM_THEME_BITMAP_DIR ${CMAKE_CURRENT_BINARY_DIR}/bitmaps)
set(theme_bitmaps ${VLM_THEME_BITMAP_DIR}/side_light.bmp ${VLM_THEME_BITMAP_DIR}/side_dark.bmp)
add_custom_command(
  OUTPUT ${theme_bitmaps}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VLM_THEME_BITMAP_DIR}
  COMMAND vlm_theme_placeholder_bitmaps ${VLM_THEME_BITMAP_DIR}
  DEPENDS vlm_theme_placeholder_bitmaps
  COMMENT "Writing the installer's placeholder side pictures"
  VERBATIM)
add_custom_target(vlm_theme_bitmaps ALL DEPENDS ${theme_bitmaps})

if(NOT BUILD_TESTING AND NOT VLM_TEST_BUILD)
  return()
endif()
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(test_installer_theme
  tests/theme_logic_test.cpp tests/placeholder_bitmap_test.cpp tests/shim/win32_shim.cpp src/theme_logic.cpp)
target_include_directories(test_installer_theme PRIVATE src tests/shim)
target_compile_definitions(test_installer_theme PRIVATE VLM_THEME_BITMAP_DIR="${VLM_THEME_BITMAP_DIR}")
target_link_libraries(test_installer_theme PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(test_installer_theme vlm_theme_bitmaps)
gtest_discover_tests(test_installer_theme DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

find_program(VLM_MINGW32_CXX i686-w64-mingw32-g++)
if(NOT VLM_MINGW32_CXX)
  message(STATUS "i686-w64-mingw32-g++ not found: the installer theme plug-in is not cross-built")
  return()
endif()

include(ExternalProject)
set(theme_build_dir ${CMAKE_CURRENT_BINARY_DIR}/mingw)
set(theme_dll ${theme_build_dir}/VelmoraTheme.dll)
set(theme_cross_args
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
  -DCMAKE_BUILD_TYPE=MinSizeRel
  -DVLM_THEME_BITMAP_DIR=${VLM_THEME_BITMAP_DIR})
if(CCACHE_PROGRAM)
  list(APPEND theme_cross_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
ExternalProject_Add(velmora_theme_dll
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
  BINARY_DIR ${theme_build_dir}
  CMAKE_ARGS ${theme_cross_args}
  INSTALL_COMMAND ""
  # The sub-build tracks its own sources; running it every time costs a no-op Ninja run.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${theme_dll}
  DEPENDS vlm_theme_bitmaps)

# The built library: machine, exports, imports and resources as the installer expects them.
find_program(VLM_MINGW32_OBJDUMP i686-w64-mingw32-objdump REQUIRED)
add_test(NAME InstallerTheme.DllInspection
  COMMAND ${CMAKE_COMMAND} -DDLL=${theme_dll} -DOBJDUMP=${VLM_MINGW32_OBJDUMP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/inspect_dll.cmake)

# A small installer that calls both exports; makensis refuses a plug-in whose exports it cannot
# find.
find_program(VLM_MAKENSIS makensis)
if(NOT VLM_MAKENSIS)
  message(STATUS "makensis not found: the installer theme's test installer is not built")
  return()
endif()
set(theme_installer ${CMAKE_CURRENT_BINARY_DIR}/theme-test-installer.exe)
add_test(NAME InstallerTheme.TestInstaller
  COMMAND ${VLM_MAKENSIS} -V2 -WX -DPLUGIN_DIR=${theme_build_dir} -DOUT_FILE=${theme_installer}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_installer.nsi)
set_tests_properties(InstallerTheme.TestInstaller PROPERTIES FIXTURES_SETUP theme_installer)

# The plug-in at work: the test installer under 32-bit wine and Xvfb, every page in both schemes,
# its colours checked on screenshots; skipped with the reason where wine or Xvfb is missing.
add_test(NAME InstallerTheme.WineSmoke
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_smoke.sh ${VLM_MAKENSIS} ${theme_build_dir}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_installer.nsi ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_smoke_samples.tsv
          ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(InstallerTheme.WineSmoke PROPERTIES FIXTURES_REQUIRED theme_installer SKIP_RETURN_CODE 77
  TIMEOUT 240)
