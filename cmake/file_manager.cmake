# The desktop file actions talk to the session's file manager over D-Bus through GIO (glib only,
# no toolkit); the headers stay inside the one source that uses them.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(skiffdrop_core PRIVATE PkgConfig::GIO)
