# vlm_module(<name> SOURCES <files...> DEPS <targets...>)
# One static library per subsystem folder. A module links only the layers below it, so an include
# that points the wrong way fails to build.
function(vlm_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vlm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vlm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vlm_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(VLM_TEST_BUILD)
    target_compile_definitions(vlm_${name} PUBLIC VLM_TEST_BUILD=1)
  endif()
endfunction()

# vlm_area_modules()
# Adds every subfolder of the calling area folder that has a CMakeLists.txt: one module each.
function(vlm_area_modules)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The test sources are compiled without optimisation (debug information kept): at -O2 most of
# their build time went to optimising the JSON literals and assertion macros of the test bodies.
# The libraries under test keep the build type's flags.
set(VLM_TEST_COMPILE_OPTIONS "-O0" CACHE STRING "Compile options added to the test sources")
function(vlm_test_compile_options target)
  separate_arguments(options UNIX_COMMAND "${VLM_TEST_COMPILE_OPTIONS}")
  target_compile_options(${target} PRIVATE ${options})
endfunction()

# vlm_test(<name> SOURCES <files...> DEPS <targets...> [SLOW <gtest filter> SLOW_TIMEOUT <seconds>])
# One GoogleTest binary per module, each test case registered with CTest. Cases that match SLOW
# take longer than the suite's usual time-out: they get SLOW_TIMEOUT of their own and a high cost,
# so that a parallel CTest run starts them first and runs the others beside them.
function(vlm_test name)
  cmake_parse_arguments(ARG "" "SLOW;SLOW_TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  vlm_test_compile_options(test_${name})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} vlm_testsupport GTest::gtest vlm_test_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE VLM_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # Case names come from each suite's name generator; the printed parameter (often a byte dump
  # of the case struct) is left out of the CTest name.
  if(ARG_SLOW)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         TEST_FILTER "-${ARG_SLOW}")
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         TEST_FILTER "${ARG_SLOW}" PROPERTIES TIMEOUT ${ARG_SLOW_TIMEOUT} COST 10000)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()

# vlm_embed_file(<target> <file> <symbol> <namespace>)
# Compiles a file's bytes into the target as `extern const std::string_view <namespace>::<symbol>`.
function(vlm_embed_file target input symbol namespace)
  get_filename_component(abs_input ${input} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs_input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -DNAMESPACE=${namespace} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${abs_input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${input}")
  target_sources(${target} PRIVATE ${output})
endfunction()
