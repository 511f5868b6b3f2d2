# The `netio` command-line client, run as a program against a server on 127.0.0.1.
if(TARGET netio AND TARGET netio_test_util)
  zr_add_tests(tools_cli_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tools_cli_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/tools_run.cc
      ${CMAKE_CURRENT_LIST_DIR}/netio_rpc_util.cc
    LIBS netio_test_util zr_tools util)
  target_compile_definitions(tools_cli_tests PRIVATE NETIO_CLI="$<TARGET_FILE:netio>")
  add_dependencies(tools_cli_tests netio)
endif()
