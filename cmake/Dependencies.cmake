# The outside libraries, found once for the whole tree. Debian 12 packages
# installed by scripts/bootstrap.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem date_time)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)

pkg_check_modules(jsoncpp REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(systemd REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(libelf REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(plist REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(glib REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(evdev REQUIRED IMPORTED_TARGET libevdev)

# Qt only where a folder asks for it: find_package(Qt6 ...) in that folder.
# Qt's core, though, everywhere: the translations a static library embeds are
# an object library whose link names Qt6::Platform in every folder that links it.
find_package(Qt6 REQUIRED COMPONENTS Core)
