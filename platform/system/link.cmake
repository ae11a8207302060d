# Libraries of the host adapters: D-Bus and the service manager's protocol
# through libsystemd, Desktop Entries through GLib's key-file reader.
target_link_libraries(OrvexSystem PUBLIC Boost::headers PkgConfig::systemd PkgConfig::glib)
