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
set(VEVODAZ_UNITY_GROUP_BYTES 24000 CACHE STRING
    "About how many bytes of test sources one combined compile step takes (0: each file alone)")
set(VEVODAZ_UNITY_GROUP_FILES 5 CACHE STRING "At most this many test sources in one combined compile step")

# Test sources are compiled a few at a time, each group as one translation unit: what every test
# file instantiates (GoogleTest's machinery, the standard containers over our types, the inline
# helpers of shared headers) is then generated once per group rather than once per file. Groups
# follow the sources' order and close at about VEVODAZ_UNITY_GROUP_BYTES so no step runs long; a
# file too large for any group, or whose names clash with a neighbour's, compiles alone
# (SKIP_UNITY_BUILD_INCLUSION on the source). Compiler messages still name the original file and line.
function(vevodaz_group_sources target)
  if(VEVODAZ_UNITY_GROUP_BYTES LESS_EQUAL 0)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(group 0)
  set(bytes 0)
  set(files 0)
  set(grouped FALSE)
  foreach(src IN LISTS sources)
    set(path "${src}")
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${source_dir}/${path}")
    endif()
    get_source_file_property(alone "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(alone OR NOT path MATCHES "\\.cc$" OR NOT EXISTS "${path}")
      continue()
    endif()
    file(SIZE "${path}" size)
    math(EXPR after "${bytes} + ${size}")
    if(files GREATER 0 AND (after GREATER VEVODAZ_UNITY_GROUP_BYTES OR files GREATER_EQUAL VEVODAZ_UNITY_GROUP_FILES))
      math(EXPR group "${group} + 1")
      set(bytes 0)
      set(files 0)
    endif()
    math(EXPR bytes "${bytes} + ${size}")
    math(EXPR files "${files} + 1")
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${target}_${group}")
    set(grouped TRUE)
  endforeach()
  if(grouped)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

function(vevodaz_add_gtest target)
  cmake_parse_arguments(G "" "WORKING_DIRECTORY;SHARDS;CASES_PER_SHARD;TIMEOUT" "ENVIRONMENT;PROPERTIES" ${ARGN})
  vevodaz_precompile(${target} TEST)
  vevodaz_group_sources(${target})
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
