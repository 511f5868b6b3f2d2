# Soak under faults: 200 clients on 127.0.0.1 with random mixed requests for a set time
# (ZR_SOAK_SECONDS, default 30), some vanishing mid-request, some sending garbage, some
# holding locks and vanishing; afterwards nothing may be left behind.
if(NOT ZR_BUILD_TESTS OR NOT TARGET netio_test_util)
  return()
endif()
zr_add_tests(soak_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cc
  LIBS netio_test_util)
