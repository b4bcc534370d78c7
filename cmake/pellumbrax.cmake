# pb_module(DEPS <targets>... [TEST_DEPS <targets>...])
#
# Declares the library of the current folder: every .cpp except *_test.cpp, *_fuzz.cpp and
# *_bench.cpp (and, in a folder of app/, rows.cpp). The target is named after the folder (platform/json -> pb_platform_json).
# The folder's *_test.cpp files become one GoogleTest program registered with ctest.
function(pb_module)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "pb_${rel}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  # A command family's rows (app/<family>/rows.cpp) belong to the command table, not to the
  # family's own library.
  if(rel MATCHES "^app/[^/]+$")
    list(FILTER sources EXCLUDE REGEX "/rows\\.cpp$")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set_property(GLOBAL APPEND PROPERTY PB_LIBRARIES ${name})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(tests AND BUILD_TESTING)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock_main Threads::Threads)
    target_compile_definitions(${name}_test PRIVATE
      PB_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PB_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES TIMEOUT 300)
  endif()
  set(PB_MODULE_TARGET ${name} PARENT_SCOPE)
endfunction()

# pb_embed(<target> <symbol> <file>)
#
# Makes the bytes of <file> available to <target> as
#   #include "embedded/<symbol>.hpp"   ->   std::string_view pellumbrax::embedded::<symbol>();
# The data is compiled in; nothing is read from disk at run time.
function(pb_embed target symbol file)
  set(out_dir ${PROJECT_BINARY_DIR}/generated/embedded)
  add_custom_command(
    OUTPUT ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.hpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND pb_embed_tool ${symbol} ${file} ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.hpp
    DEPENDS pb_embed_tool ${file}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.hpp)
endfunction()

# pb_pack(<target> <function> <folder> [DEPENDS files...])
#
# Packs the files of <folder> into <target> as `const AssetTable& pellumbrax::shell::<function>()`
# (the Brotli file table the shell serves). Only in a tree with the window.
function(pb_pack target function folder)
  cmake_parse_arguments(P "" "" "DEPENDS" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/generated/assets/${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/assets
    COMMAND pb_pack_assets ${folder} ${out} ${function}
    DEPENDS pb_pack_assets ${P_DEPENDS}
    COMMENT "Packing ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
