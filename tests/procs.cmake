# The client procedures called over the protocol by a client, on 127.0.0.1, with the data
# folder in a temporary working folder.
if(TARGET netio_test_util AND TARGET zr_procs)
  zr_add_tests(procs_integration_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/procs_calls_test.cc
    LIBS netio_test_util zr_procs)
endif()
