# Tables made by createTable, read back by an independent DBF reader (Debian's
# python3-dbfread, which belongs to /usr/bin/python3, not to whatever python3 is on PATH).
if(NOT ZR_BUILD_TESTS OR NOT TARGET zr_procs)
  return()
endif()

add_executable(dbf_make_table ${CMAKE_CURRENT_LIST_DIR}/dbf_make_table.cc)
target_link_libraries(dbf_make_table PRIVATE zr_procs)

if(EXISTS /usr/bin/python3)
  add_test(NAME dbf_independent_reader
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/dbf_reader_check.py
                   $<TARGET_FILE:dbf_make_table>)
else()
  add_test(NAME dbf_independent_reader
           COMMAND sh -c "echo 'SKIP: /usr/bin/python3 is missing (needs python3-dbfread)'; exit 77")
endif()
set_tests_properties(dbf_independent_reader PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
