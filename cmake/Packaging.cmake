# The Debian package: `cpack -G DEB` in the build directory. Installing it
# starts nothing; removing it stops the daemon and every agent first.
set(CPACK_PACKAGE_NAME "kelvo-core")
set(CPACK_PACKAGE_VENDOR "Orvex")
set(CPACK_PACKAGE_CONTACT "Orvex Kelvo Core developers <kelvo-core@orvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvo Core: desktop host side of the Orvex digital-pen platform")
set(CPACK_PACKAGE_VERSION "${ORVEX_MARKETING_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libboost-system1.74.0, libboost-thread1.74.0, libboost-filesystem1.74.0, libboost-date-time1.74.0, \
libjsoncpp25, libspdlog1.10, libfmt9, libsqlite3-0, libsodium23, libsystemd0, libevdev2, libelf1, libplist3, \
libglib2.0-0, libqt6core6, libqt6gui6, libqt6widgets6, libqt6dbus6, dbus, pkexec, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/deb/postinst;${CMAKE_SOURCE_DIR}/packaging/deb/prerm;${CMAKE_SOURCE_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
