include(GoogleTest)

# Name prefix of targets built in the current folder: "cache-provider/dist" -> "cache_provider_dist".
function(kestrun_folder_prefix out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# One static library from the folder's *.cpp files (not its tests or benchmarks).
#   kestrun_add_library(NAME kestrun_common [SOURCES extra...] [LIBS deps...])
function(kestrun_add_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${L_NAME} STATIC ${_srcs} ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
endfunction()

# One test program per folder, from all its tests/*_test.cpp files; CTest lists every test by name
# (gtest discovery), so a failure names its test. The program is "<prefix>_tests" ("common_tests",
# "rpc_var_tests"); the name is also left in KESTRUN_TEST_TARGET for the caller.
#   kestrun_add_tests(LIBS kestrun_common ...)
function(kestrun_add_tests)
  if(NOT KESTRUN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  kestrun_folder_prefix(prefix)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(tgt ${prefix}_tests)
  add_executable(${tgt} ${_srcs})
  target_link_libraries(${tgt} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${tgt} PRIVATE
    KESTRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTRUN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  set(KESTRUN_TEST_TARGET ${tgt} PARENT_SCOPE)
endfunction()

# One benchmark program per bench/*_bench.cpp file; built only with -DKESTRUN_BENCHMARKS=ON.
function(kestrun_add_benchmarks)
  if(NOT KESTRUN_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  kestrun_folder_prefix(prefix)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src ${_srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()
