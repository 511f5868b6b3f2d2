# Remote file service: integration tests over 127.0.0.1 (server on port 0, real files).
if(NOT ZR_BUILD_TESTS)
  return()
endif()
add_library(netio_test_util STATIC ${CMAKE_CURRENT_LIST_DIR}/netio_test_util.cc)
target_link_libraries(netio_test_util PUBLIC zr_netio zr_client GTest::gtest)

zr_add_tests(netio_integration_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/netio_protocol_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/netio_files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/netio_listener_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/netio_robust_test.cc
  LIBS netio_test_util)

# The load test has a program of its own: it runs longer than the rest of the suite.
zr_add_tests(netio_load_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netio_load_test.cc
  LIBS netio_test_util)
