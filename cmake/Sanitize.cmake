# Sanitized builds, each in a build folder of its own (scripts/sanitize makes them):
# VLM_SANITIZE=address builds everything with the address and undefined-behaviour sanitizers,
# VLM_SANITIZE=thread with the thread sanitizer. Every executable carries the sanitizer's options
# (cmake/sanitize/defaults.c): each process writes its reports into <build>/sanitizer-reports.
set(VLM_SANITIZE "" CACHE STRING "Build with a sanitizer: address (with undefined) or thread")
set_property(CACHE VLM_SANITIZE PROPERTY STRINGS "" address thread)

# The compiler's flags of each (tests/sanitize builds a small program with them in any build).
# Undefined behaviour ends the process at its first report, as a memory error does: a test fails
# where it happens, and so does a test whose child (the stdio bridge, a helper) it happens in,
# whatever becomes of that child's standard error.
set(vlm_sanitize_flags_address -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(vlm_sanitize_flags_thread -fsanitize=thread -fno-omit-frame-pointer)
# cmake/sanitize/defaults.c's own: its code that runs in a forked child before the runtime has set
# the child up calls the kernel alone, and at the build's optimisation the compiler would turn its
# loops over names into calls of strlen, memset or memcpy, which the dynamic linker binds to the
# runtimes' interceptors.
set(vlm_sanitizer_runtime_flags -fno-builtin -fno-tree-loop-distribute-patterns)

set(vlm_sanitize_flags "")
if(VLM_SANITIZE STREQUAL "address" OR VLM_SANITIZE STREQUAL "thread")
  set(vlm_sanitize_flags ${vlm_sanitize_flags_${VLM_SANITIZE}})
elseif(NOT VLM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VLM_SANITIZE is address, thread or empty, not '${VLM_SANITIZE}'")
endif()

if(vlm_sanitize_flags)
  set(VLM_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${VLM_SANITIZER_REPORTS})
  add_compile_options(${vlm_sanitize_flags})
  add_link_options(${vlm_sanitize_flags})
  if(VLM_SANITIZE STREQUAL "address")
    # The undefined-behaviour checks keep a record of every checked place, with pointers in it: in
    # a position-independent executable, the loader relocates all of them when the process starts,
    # and a test process of the largest binaries began with 1.8 GB and three seconds of that.
    add_link_options(-no-pie)
  endif()

  set(vlm_sanitizer_sources ${PROJECT_SOURCE_DIR}/cmake/sanitize/defaults.c)
  if(VLM_SANITIZE STREQUAL "thread")
    list(APPEND vlm_sanitizer_sources ${PROJECT_SOURCE_DIR}/cmake/sanitize/clocklock.c)
  endif()
  add_library(vlm_sanitizer_runtime OBJECT ${vlm_sanitizer_sources})
  string(TOUPPER ${VLM_SANITIZE} vlm_sanitize_upper)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/sanitize/defaults.c PROPERTIES COMPILE_OPTIONS
                              "${vlm_sanitizer_runtime_flags}")
  target_compile_definitions(vlm_sanitizer_runtime PRIVATE VLM_SANITIZE_${vlm_sanitize_upper}=1
                             VLM_SANITIZER_REPORTS="${VLM_SANITIZER_REPORTS}"
                             VLM_SANITIZER_DIR="${PROJECT_SOURCE_DIR}/cmake/sanitize")
  # Into every executable made after this, and into nothing else.
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:vlm_sanitizer_runtime>")
endif()

# vlm_unsanitized(<target>)
# Builds an executable without the sanitizer: the stand-ins for outside programs that must start
# under the address-space limit of a supervised child, which the sanitizers' shadow memory does not
# fit in. The side of the program that launches them stays sanitized.
function(vlm_unsanitized target)
  if(NOT vlm_sanitize_flags)
    return()
  endif()
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(REMOVE_ITEM options ${vlm_sanitize_flags})
      set_property(TARGET ${target} PROPERTY ${property} ${options})
    endif()
  endforeach()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(libraries)
    list(FILTER libraries EXCLUDE REGEX "vlm_sanitizer_runtime")
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${libraries})
  endif()
endfunction()

# The thread build's list of the test executables that link GTK or WebKit but start no window,
# one a line by its path under the build folder: scripts/sanitize runs their tests beside those of
# the executables that link neither. Written anew at each configuration.
set(VLM_WINDOWLESS_TESTS ${PROJECT_BINARY_DIR}/windowless-tests.txt)
if(VLM_SANITIZE STREQUAL "thread")
  file(WRITE ${VLM_WINDOWLESS_TESTS} "")
endif()

# vlm_starts_no_window(<target>)
# For a test executable that links GTK or WebKit but never starts a window: the thread run runs its
# tests.
function(vlm_starts_no_window target)
  if(VLM_SANITIZE STREQUAL "thread")
    file(RELATIVE_PATH folder ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    file(APPEND ${VLM_WINDOWLESS_TESTS} "${folder}/${target}\n")
  endif()
endfunction()
