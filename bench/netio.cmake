# Remote file service: round trips, concurrent connections, bulk reads and memory per
# connection, each against a baseline measured in the same run.
if(TARGET zr_netio AND TARGET zr_client)
  add_executable(netio_bench ${CMAKE_CURRENT_LIST_DIR}/netio_bench.cc)
  target_link_libraries(netio_bench PRIVATE zr_netio zr_client Threads::Threads)
endif()
