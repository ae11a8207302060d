# Libraries of the host adapters: GLib key files for Desktop Entries. The
# notifications and the service manager's protocol are spoken directly.
target_link_libraries(OrvexSystem PUBLIC PkgConfig::glib)
target_link_libraries(OrvexSystem PUBLIC Boost::headers)
