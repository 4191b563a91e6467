# vidmora_add_test_suite(<unit> SOURCES <file>... [LIBRARIES <target>...] [DEFINITIONS <def>...]
#                        [DEPENDS <target>...] [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>])
#
# Builds <unit>_tests from the sources, linked with GoogleTest's main and the shared test
# support (tests/support), and lists each of its tests to CTest as "<unit>.<Suite>.<Test>".
# The list is read when the tests run, so a test added to a source needs no new configure.
# DEPENDS names programs the tests run, built first.
function(vidmora_add_test_suite unit)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "vidmora_add_test_suite(${unit}): needs SOURCES; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(target ${unit}_tests)
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} vidmora_test_support GTest::gtest_main)
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  set(properties)
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT ${arg_ENVIRONMENT})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${unit}." PROPERTIES ${properties})
endfunction()
