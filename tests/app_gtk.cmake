# The program's desktop tray on a real X server (Xvfb) with a real tray host (trayer), driven
# with xdotool. Built where GTK 3 is; skips, saying why, where those programs are missing.
# Its screenshots stay in the build folder (app_gtk_artefacts/).

if(TARGET zirazova-redir AND TARGET zr_app_gtk)
  zr_add_tests(app_gtk_tests
    SOURCES app_gtk_tray_test.cc app_gtk_toolkit_test.cc app_gtk_x11.cc app_harness.cc
            app_netns.cc
    LIBS zr_app_netio zr_app_gtk zr_transport)
  if(TARGET app_gtk_tests)
    target_compile_definitions(app_gtk_tests PRIVATE
      ZR_APP_BINARY="$<TARGET_FILE:zirazova-redir>"
      ZR_GTK_ARTEFACTS="${CMAKE_CURRENT_BINARY_DIR}/app_gtk_artefacts")
    add_dependencies(app_gtk_tests zirazova-redir)
  endif()
endif()
