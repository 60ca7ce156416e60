# Precompiled headers. At -O0 about a third of a file's compile time is parsing, most of it the
# same standard-library, fmt, Boost.JSON, spdlog and Asio headers in every file. They are compiled
# once per build into two header images, one for the libraries (cmake/precompiled.h) and one for
# the test programs (cmake/precompiled_test.h), and every target loads one of them.
#
#   vevodaz_precompile(target)        a library or program
#   vevodaz_precompile(target TEST)   a test program or test support (also takes the test compile options)
#
# An image is only usable with the compile flags it was made with: every user links the image's
# libraries (their definitions are part of those flags), and a target with flags of its own
# (another sanitizer setting) is left out. g++ warns (-Winvalid-pch) and parses the headers as
# usual when an image does not fit, so a misfit costs time, never correctness. The clang (fuzz)
# build does without. The image also carries cmake/fmt_extern.h, which every other build
# force-includes instead.
option(VEVODAZ_PCH "Precompile the widely included headers (g++ builds)" ON)
set(VEVODAZ_PCH_ON OFF)
if(VEVODAZ_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VEVODAZ_FUZZ)
  set(VEVODAZ_PCH_ON ON)
endif()

set(VEVODAZ_PCH_LIBS fmt::fmt spdlog::spdlog Boost::json Boost::headers)
set(VEVODAZ_PCH_TEST_LIBS ${VEVODAZ_PCH_LIBS} GTest::gtest Threads::Threads)

function(_vevodaz_pch_image name header)
  set(src "${PROJECT_BINARY_DIR}/${name}.cc")
  if(NOT EXISTS "${src}")
    file(WRITE "${src}" "// The target that compiles the header image; it has no code of its own.\n")
  endif()
  add_library(${name} OBJECT "${src}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARGN})
  # Some users compile with -pthread (GoogleTest asks for it) and others not; it only defines
  # _REENTRANT, so every image and user takes it and one image fits them all.
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} PRIVATE "${PROJECT_SOURCE_DIR}/${header}")
endfunction()

if(VEVODAZ_PCH_ON)
  # ccache hashes the header image a file loads only when the preprocessor names it.
  if(CCACHE_PROGRAM)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
  _vevodaz_pch_image(vevodaz_pch cmake/precompiled.h ${VEVODAZ_PCH_LIBS})
  if(VEVODAZ_BUILD_TESTS)
    _vevodaz_pch_image(vevodaz_pch_test cmake/precompiled_test.h ${VEVODAZ_PCH_TEST_LIBS})
    target_compile_options(vevodaz_pch_test PRIVATE ${VEVODAZ_TEST_COMPILE_OPTIONS})
  endif()
else()
  # fmt's formatting core comes from libfmt, not from every file that formats (see the header).
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/fmt_extern.h>")
endif()

function(vevodaz_precompile target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(P_TEST)
    target_compile_options(${target} PRIVATE ${VEVODAZ_TEST_COMPILE_OPTIONS})
  endif()
  if(NOT VEVODAZ_PCH_ON)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  if(P_TEST)
    target_link_libraries(${target} PRIVATE ${VEVODAZ_PCH_TEST_LIBS})
    target_precompile_headers(${target} REUSE_FROM vevodaz_pch_test)
  else()
    target_link_libraries(${target} PRIVATE ${VEVODAZ_PCH_LIBS})
    target_precompile_headers(${target} REUSE_FROM vevodaz_pch)
  endif()
endfunction()
