# One static library per module folder, and one test program per module with tests.
#
#   vevodaz_module(vevodaz_core DEPS vevodaz_json spdlog::spdlog TEST_DEPS ...)
#
# The library takes every *.cc in the folder (and in SUBDIRS) except *_test.cc; the test program takes
# every *_test.cc there. Sources are found by glob so that adding a file needs no edit here.
function(vevodaz_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(patterns "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(test_patterns "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  foreach(sub IN LISTS M_SUBDIRS)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cc")
    list(APPEND test_patterns "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cc")
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(VEVODAZ_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${test_patterns})
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE ${name} vevodaz_testing ${M_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           PROPERTIES ENVIRONMENT "VEVODAZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

# Adds a folder only once it has a CMakeLists.txt, so modules can arrive one at a time.
function(vevodaz_add_optional_dir dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()
