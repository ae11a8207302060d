# Libraries of the host adapters: D-Bus through libsystemd's sd-bus. Desktop
# Entries and the service manager's protocol are read and spoken directly.
target_link_libraries(OrvexSystem PUBLIC Boost::headers PkgConfig::systemd)
