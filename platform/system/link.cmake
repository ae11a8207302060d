# Libraries of the host adapters: sd-bus for system notifications and the
# service manager, GLib key files for Desktop Entries.
target_link_libraries(OrvexSystem PUBLIC PkgConfig::systemd PkgConfig::glib)
target_link_libraries(OrvexSystem PUBLIC Boost::headers)
