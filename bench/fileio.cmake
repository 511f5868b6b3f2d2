# File access layer: lock/unlock pairs and positioned reads against the raw system calls.
if(TARGET zr_fileio)
  add_executable(fileio_bench ${CMAKE_CURRENT_SOURCE_DIR}/fileio_bench.cc)
  target_link_libraries(fileio_bench PRIVATE zr_fileio)
endif()
