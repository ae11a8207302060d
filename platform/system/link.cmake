# Libraries of the host adapters. Desktop Entries, the notifications and the
# service manager's protocol are read and spoken directly.
target_link_libraries(OrvexSystem PUBLIC Boost::headers)
