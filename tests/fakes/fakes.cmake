# Fake processing libraries for tests: one source, one variant per edge case.
# Include this file from any tests/<module>/CMakeLists.txt (it is guarded):
#   include(${CMAKE_SOURCE_DIR}/tests/fakes/fakes.cmake)
#   mirlot_use_fakes(my_test)   # builds the fakes first, defines MIRLOT_FAKES_DIR
# A variant lands in build/tests/fakes/<variant>/mirlot.torvin.qz.so.
include_guard(GLOBAL)

# Cached: the functions below run in other folders' scopes.
set(MIRLOT_FAKES_DIR ${CMAKE_BINARY_DIR}/tests/fakes CACHE INTERNAL "")
set(MIRLOT_FAKES_SOURCE ${CMAKE_CURRENT_LIST_DIR}/fake_library.cpp CACHE INTERNAL "")
add_custom_target(mirlot_fakes)

# mirlot_fake_library(TARGET VARIANT): compiles the fake with FAKE_<VARIANT>.
function(mirlot_fake_library target variant)
  add_library(${target} SHARED EXCLUDE_FROM_ALL ${MIRLOT_FAKES_SOURCE})
  string(TOUPPER ${variant} define)
  target_compile_definitions(${target} PRIVATE FAKE_${define})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME mirlot.torvin.qz PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${MIRLOT_FAKES_DIR}/${variant})
  add_dependencies(mirlot_fakes ${target})
endfunction()

foreach(variant
    complete               # every export
    no_new_parameters      # a required export missing
    no_possible_chunks     # optional group 1 absent
    no_new_bus             # "NewBus" missing, "FreeBus" present
    no_webserver           # no web-server exports
    no_init_process3       # only the default chunk size
    never_ready            # the update loop never reports ready
    webserver_fails        # "Webserver" answers -1
    no_mono_to_live_stereo # the last convert export missing
    plugin)                # a plug-in ("MIRLOT_Plugin_") with a partial optional group
  mirlot_fake_library(fake_${variant} ${variant})
endforeach()

# mirlot_use_fakes(TEST_TARGET): the test needs the fakes (no-op when the
# test is not built in this configuration).
function(mirlot_use_fakes test_target)
  if(TARGET ${test_target})
    add_dependencies(${test_target} mirlot_fakes)
    target_compile_definitions(${test_target} PRIVATE MIRLOT_FAKES_DIR="${MIRLOT_FAKES_DIR}")
  endif()
endfunction()
