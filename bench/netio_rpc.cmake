# Procedure calls: MSG_FUNC_CALL rate against 512-byte MSG_READ round trips, same run.
if(TARGET zr_netio AND TARGET zr_client)
  add_executable(netio_rpc_bench ${CMAKE_CURRENT_LIST_DIR}/netio_rpc_bench.cc)
  target_link_libraries(netio_rpc_bench PRIVATE zr_netio zr_client Threads::Threads)
endif()
