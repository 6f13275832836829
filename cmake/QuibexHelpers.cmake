# quibex_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable; every test case becomes its own CTest test carrying LABELS.
function(quibex_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# quibex_add_fuzzer(NAME name SOURCES a.cpp ... LIBS lib ... CORPUS dir)
function(quibex_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(quibex_fuzzers ${F_NAME})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.list "${F_NAME} ${F_CORPUS}\n")
endfunction()

# quibex_stage_helper_tool(target): a tool the sidecar runs from quibex_HELPERS_DIR. It is
# linked into share/quibex/helpers of the build tree; an installation puts the program in
# bin/ and a relative link to it in share/quibex/helpers (no machine code under share/).
function(quibex_stage_helper_tool target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUIBEX_STAGE_RESOURCES}/helpers
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}>
            ${QUIBEX_STAGE_RESOURCES}/helpers/$<TARGET_FILE_NAME:${target}>)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  file(RELATIVE_PATH link_target ${CMAKE_INSTALL_FULL_DATADIR}/quibex/helpers
       ${CMAKE_INSTALL_FULL_BINDIR}/${target})
  set(link ${CMAKE_CURRENT_BINARY_DIR}/install-helpers/${target})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/install-helpers)
  file(CREATE_LINK ${link_target} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${CMAKE_INSTALL_DATADIR}/quibex/helpers)
endfunction()
