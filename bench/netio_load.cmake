# Request rates under load (reads, writes, lock pairs, procedure calls at 1 to 128
# connections) against raw TCP ping-pongs of the same bytes, and bulk writes against the
# stream alone, all measured in the same run.
if(TARGET zr_netio AND TARGET zr_client)
  add_executable(netio_load_bench ${CMAKE_CURRENT_LIST_DIR}/netio_load_bench.cc)
  target_link_libraries(netio_load_bench PRIVATE zr_netio zr_client Threads::Threads)
endif()
