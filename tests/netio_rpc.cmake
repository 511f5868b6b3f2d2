# Procedure calls, push streams and connection status: integration tests over 127.0.0.1.
zr_add_tests(netio_rpc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/netio_rpc_util.cc
    ${CMAKE_CURRENT_LIST_DIR}/netio_rpc_calls_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/netio_rpc_stream_test.cc
  LIBS netio_test_util)
