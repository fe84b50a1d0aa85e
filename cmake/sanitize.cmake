# Sanitizer and fuzzing builds, each in a build directory of its own:
#
#   -DPLEX_SANITIZE=address,undefined   AddressSanitizer and UBSan
#   -DPLEX_SANITIZE=thread              ThreadSanitizer
#   -DPLEX_FUZZ=ON                      libFuzzer targets in fuzz/ (clang);
#                                       implies address,undefined
#
# The flags go onto every target once the whole tree is configured, so
# each directory's CMakeLists.txt stays as it is. Programs linked without
# the dynamic loader (-static, --no-dynamic-linker) cannot carry a
# sanitizer runtime; they and the project libraries they link are left
# uninstrumented (in a fuzzing build such programs are not built, and
# their libraries are instrumented for the fuzzers).
include_guard(GLOBAL)

set(PLEX_SANITIZE "" CACHE STRING "sanitizers for every target (address,undefined or thread)")
option(PLEX_FUZZ "build the libFuzzer targets (clang)" OFF)

if(PLEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLEX_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(NOT PLEX_SANITIZE)
    set(PLEX_SANITIZE address,undefined)
  endif()
endif()

if(PLEX_SANITIZE OR PLEX_FUZZ)
  set(plex_sanitize_flags -fsanitize=${PLEX_SANITIZE} -fno-omit-frame-pointer)
  if(PLEX_SANITIZE MATCHES "undefined")
    # A report must fail the test that provoked it, not scroll past.
    list(APPEND plex_sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  # The tree is held warning-free by the ordinary build. Instrumented
  # code draws warnings of its own (g++ sees uninitialised values in
  # sanitizer-rewritten code; clang warns where g++ does not): shown
  # here, but they do not stop the build that looks for real faults.
  set(plex_sanitize_compile_flags ${plex_sanitize_flags} -Wno-error)
  if(PLEX_FUZZ)
    list(APPEND plex_sanitize_compile_flags -fsanitize=fuzzer-no-link)
  endif()

  function(plex_sanitize_collect dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      plex_sanitize_collect(${sub} more)
      list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
  endfunction()

  function(plex_sanitize_apply)
    plex_sanitize_collect(${PROJECT_SOURCE_DIR} targets)
    if(PLEX_SANITIZE MATCHES "address" AND NOT PLEX_FUZZ)
      add_library(plex_sanitize_defaults OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sanitize_defaults.cpp)
    endif()
    set(plain "")
    foreach(t IN LISTS targets)
      get_target_property(opts ${t} LINK_OPTIONS)
      if(opts MATCHES "(^|;)-static(;|$)|no-dynamic-linker")
        list(APPEND plain ${t})
        if(PLEX_FUZZ)
          # The fuzzers want the libraries instrumented; the program
          # itself is of no use in a fuzzing build.
          set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
          continue()
        endif()
        get_target_property(libs ${t} LINK_LIBRARIES)
        foreach(lib IN LISTS libs)
          if(TARGET ${lib})
            list(APPEND plain ${lib})
          endif()
        endforeach()
      endif()
    endforeach()
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(t IN_LIST plain OR NOT type MATCHES "EXECUTABLE|LIBRARY$")
        continue()
      endif()
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      target_compile_options(${t} PRIVATE ${plex_sanitize_compile_flags})
      if(NOT type STREQUAL "STATIC_LIBRARY")
        target_link_options(${t} PRIVATE ${plex_sanitize_flags})
      endif()
      if(type STREQUAL "EXECUTABLE" AND TARGET plex_sanitize_defaults)
        target_sources(${t} PRIVATE $<TARGET_OBJECTS:plex_sanitize_defaults>)
      endif()
    endforeach()
    if(plain)
      list(REMOVE_DUPLICATES plain)
      message(STATUS "sanitizers: without a sanitizer runtime: ${plain}")
    endif()
  endfunction()

  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL plex_sanitize_apply)
endif()
