include(GoogleTest)

# Name prefix of targets built in the current folder: "cache-provider/dist" -> "cache_provider_dist".
function(kestrun_folder_prefix out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" rel "${rel}")
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Unity build: the target's own sources (those in the source tree) are compiled in batches of
# KESTRUN_UNITY_BATCH files, each batch one translation unit that includes its members by their
# path relative to the source folder. Parsing the shared headers once per batch instead of once per
# file more than halves the compile time. The batch files name no absolute path, so a fresh clone
# in another folder hits ccache on them. Generated sources are compiled one by one.
option(KESTRUN_UNITY "Compile each target's sources in batches" ON)
set(KESTRUN_UNITY_BATCH 16 CACHE STRING "Source files per unity batch")
function(kestrun_unity tgt)
  if(NOT KESTRUN_UNITY)
    return()
  endif()
  get_target_property(_srcs ${tgt} SOURCES)
  set(_own)
  foreach(src ${_srcs})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # Sources with flags of their own (set before the target is made) compile alone.
    get_source_file_property(_defs ${abs} COMPILE_DEFINITIONS)
    get_source_file_property(_opts ${abs} COMPILE_OPTIONS)
    if(abs MATCHES "\\.cpp$" AND abs MATCHES "^${PROJECT_SOURCE_DIR}/"
       AND NOT abs MATCHES "^${PROJECT_BINARY_DIR}/" AND NOT _defs AND NOT _opts)
      list(APPEND _own ${abs})
    endif()
  endforeach()
  list(LENGTH _own n)
  if(n LESS 2)
    return()
  endif()
  list(SORT _own)
  set(_unity_files)
  math(EXPR _last "${n} - 1")
  foreach(first RANGE 0 ${_last} ${KESTRUN_UNITY_BATCH})
    list(SUBLIST _own ${first} ${KESTRUN_UNITY_BATCH} _members)
    set(_text "")
    foreach(abs ${_members})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      string(APPEND _text "#include \"${rel}\"\n")
    endforeach()
    math(EXPR _batch "${first} / ${KESTRUN_UNITY_BATCH}")
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${tgt}_${_batch}.cpp)
    file(CONFIGURE OUTPUT ${_file} CONTENT "${_text}")
    list(APPEND _unity_files ${_file})
  endforeach()
  set_source_files_properties(${_own} TARGET_DIRECTORY ${tgt} PROPERTIES HEADER_FILE_ONLY ON)
  # An included source counts as a header to GCC, which then warns about every class of it that
  # uses a type of the file's anonymous namespace.
  target_compile_options(${tgt} PRIVATE -Wno-subobject-linkage)
  target_sources(${tgt} PRIVATE ${_unity_files})
endfunction()

# One static library from the folder's *.cpp files (not its tests or benchmarks).
#   kestrun_add_library(NAME kestrun_common [SOURCES extra...] [LIBS deps...])
function(kestrun_add_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${L_NAME} STATIC ${_srcs} ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
  kestrun_unity(${L_NAME})
endfunction()

# One test program per folder, from all its tests/*_test.cpp files; CTest lists every test by name
# (gtest discovery), so a failure names its test. The program is "<prefix>_tests" ("common_tests",
# "rpc_var_tests"); the name is also left in KESTRUN_TEST_TARGET for the caller.
# MOTO_TESTS is a gtest filter of the tests that talk to moto_server: they take one server of the
# pool in testing/moto at a time.
#   kestrun_add_tests(LIBS kestrun_common ... [MOTO_TESTS "Suite.*:Other.*"])
function(kestrun_add_tests)
  if(NOT KESTRUN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "MOTO_TESTS" "LIBS" ${ARGN})
  kestrun_folder_prefix(prefix)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(tgt ${prefix}_tests)
  add_executable(${tgt} ${_srcs})
  target_link_libraries(${tgt} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  kestrun_unity(${tgt})
  if(T_MOTO_TESTS)
    gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-${T_MOTO_TESTS}" PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${T_MOTO_TESTS}"
                         PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED moto_pool RESOURCE_GROUPS moto:1)
  else()
    gtest_discover_tests(${tgt} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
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
