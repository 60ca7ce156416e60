# Registers a GoogleTest program with CTest as a few shards rather than one test per case.
#
#   vevodaz_add_gtest(vevodaz_core_test ENVIRONMENT "A=1" PROPERTIES RESOURCE_LOCK x)
#
# Each shard is one process running every N-th case of the program (GoogleTest's own sharding), so
# a sanitizer program's start-up is paid once per shard, not once per case. The shard count follows
# the number of TEST macros in the program's sources (about VEVODAZ_GTEST_CASES_PER_SHARD cases a
# shard, or CASES_PER_SHARD); SHARDS sets it outright. A failing shard's output (shown by the dev
# test preset) names its failing cases ("[  FAILED  ] Suite.Case"); a case that hangs or crashes is
# the last "[ RUN      ]" line before the end. `ctest -R <program> -N -V` shows each shard's
# command and environment; the program with --gtest_filter=Suite.Case runs one case alone.
set(VEVODAZ_GTEST_CASES_PER_SHARD 30 CACHE STRING "About how many test cases one CTest shard runs")

function(vevodaz_add_gtest target)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY;SHARDS;CASES_PER_SHARD;TIMEOUT" "ENVIRONMENT;PROPERTIES" ${ARGN})
  vevodaz_precompile(${target} TEST)
  if(NOT G_WORKING_DIRECTORY)
    set(G_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 300)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(cases 0)
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${source_dir}/${src}")
    endif()
    if(EXISTS "${src}")
      file(STRINGS "${src}" macros REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      list(LENGTH macros n)
      math(EXPR cases "${cases} + ${n}")
    endif()
  endforeach()
  if(NOT G_CASES_PER_SHARD)
    set(G_CASES_PER_SHARD ${VEVODAZ_GTEST_CASES_PER_SHARD})
  endif()
  if(G_SHARDS)
    set(shards ${G_SHARDS})
  else()
    math(EXPR shards "(${cases} + ${G_CASES_PER_SHARD} - 1) / ${G_CASES_PER_SHARD}")
  endif()
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(name "${target}.${i}")
    add_test(NAME ${name} COMMAND ${target} WORKING_DIRECTORY ${G_WORKING_DIRECTORY})
    set_tests_properties(${name} PROPERTIES
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};${G_ENVIRONMENT}"
                         TIMEOUT ${G_TIMEOUT} LABELS ${target})
    if(G_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${G_PROPERTIES})
    endif()
  endforeach()
endfunction()
