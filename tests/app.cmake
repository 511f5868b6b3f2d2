# The supervisor program end to end, and its supervisor with the real file server. Both run
# in private network namespaces that the tests make (root); without them they skip.

if(TARGET zirazova-redir)
  zr_add_tests(app_system_tests
    SOURCES app_program_test.cc app_supervisor_test.cc app_harness.cc app_netns.cc
    LIBS zr_app_netio zr_transport zr_client zr_serial)
  if(TARGET app_system_tests)
    target_compile_definitions(app_system_tests PRIVATE
      ZR_APP_BINARY="$<TARGET_FILE:zirazova-redir>")
    add_dependencies(app_system_tests zirazova-redir)
  endif()
endif()
