# The server against an SMB share reached through libsmbclient (built only where the
# library and its headers are installed; scripts/run-bench.sh starts the share's server).
pkg_check_modules(ZR_SMBCLIENT QUIET IMPORTED_TARGET smbclient)
if(ZR_SMBCLIENT_FOUND AND TARGET zr_netio AND TARGET zr_client)
  add_executable(smb_bench ${CMAKE_CURRENT_LIST_DIR}/smb_bench.cc)
  target_link_libraries(smb_bench PRIVATE zr_netio zr_client PkgConfig::ZR_SMBCLIENT Threads::Threads)
endif()
