# Every folder of main/ is one static library whose sources are the folder's
# .cpp files; tests/<folder>/ is one test executable. Adding a file needs no
# edit here.

# clang 14 cannot emit UBSan's function check in coroutines built with
# coverage instrumentation ("cannot represent a difference across sections"),
# so the fuzzing build leaves it out of the files that hold coroutines.
function(qb_exempt_coroutines_from_function_check sources)
  if(NOT QB_FUZZ)
    return()
  endif()
  foreach(source ${sources})
    file(STRINGS "${source}" coroutine REGEX "co_await|co_return|co_yield" LIMIT_COUNT 1)
    if(coroutine)
      set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=function)
    endif()
  endforeach()
endfunction()

function(qb_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  if(NOT sources)
    # A folder without sources yet still offers its headers and dependencies.
    add_library(qb_${name} INTERFACE)
    target_include_directories(qb_${name} INTERFACE "${PROJECT_SOURCE_DIR}/main")
    target_link_libraries(qb_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  qb_exempt_coroutines_from_function_check("${sources}")
  add_library(qb_${name} STATIC ${sources} ${headers})
  target_include_directories(qb_${name} PUBLIC "${PROJECT_SOURCE_DIR}/main")
  target_link_libraries(qb_${name} PUBLIC ${ARG_DEPS})
  set_target_properties(qb_${name} PROPERTIES AUTOMOC ON)
endfunction()

# How long one test may run: a limit that only a hung test meets. The
# sanitized Debug build runs the code and the stand-in tools up to ten times
# slower, and a busy machine stretches either several times over.
if(QB_SANITIZE)
  set(QB_TEST_TIMEOUT 1800)
else()
  set(QB_TEST_TIMEOUT 600)
endif()

# qb_test_suite(name [GUI] DEPS ...): tests/<name>/*.cpp into <name>_tests, run
# by ctest; GUI suites run under a QApplication (offscreen), the others under a
# QCoreApplication.
function(qb_test_suite name)
  cmake_parse_arguments(ARG "GUI" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  if(ARG_GUI)
    target_link_libraries(${name}_tests PRIVATE qb_test_main_gui qb_test_support ${ARG_DEPS})
  else()
    target_link_libraries(${name}_tests PRIVATE qb_test_main_core qb_test_support ${ARG_DEPS})
  endif()
  set_target_properties(${name}_tests PROPERTIES AUTOMOC ON)
  # Tests run the built bundle (program, resources, stand-in tools) and the
  # fixture builder.
  add_dependencies(${name}_tests installer_app_bundle qb_make_fixture)
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QB_BUILD_DIR=${CMAKE_BINARY_DIR};QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT ${QB_TEST_TIMEOUT})
endfunction()
