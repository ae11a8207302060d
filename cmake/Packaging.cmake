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
libglib2.0-0, libqt6core6, libqt6gui6, libqt6widgets6, libqt6dbus6, dbus, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/deb/postinst;${CMAKE_SOURCE_DIR}/packaging/deb/prerm;${CMAKE_SOURCE_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ---- Component split: kelvo-core and kelvo-core-dev ------------------------
# Everything installed without a component (CMake's "Unspecified") is the
# runtime package kelvo-core; the "dev" component (platform/TOVAPI/sdk) is
# kelvo-core-dev: the header, the library's link-time name, the pkg-config
# file, the CMake package, orvex-tovapi(3) and the example's source. Keep this
# block last before include(CPack): it moves the package-wide settings made
# above (maintainer scripts and other control files) to kelvo-core alone,
# since CPack would otherwise give them to every component's package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME "kelvo-core")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "kelvo-core-dev")
if(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA "${CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA}")
    unset(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
endif()
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
    unset(CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
# kelvo-core-dev works only with the very kelvo-core it was built with: the
# pkg-config file and the CMake package name the library's file in the bundle.
set(_kelvo_core_deb_version "${CPACK_PACKAGE_VERSION}")
if(CPACK_DEBIAN_PACKAGE_VERSION)
    set(_kelvo_core_deb_version "${CPACK_DEBIAN_PACKAGE_VERSION}")
endif()
if(CPACK_DEBIAN_PACKAGE_RELEASE)
    string(APPEND _kelvo_core_deb_version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
if(CPACK_DEBIAN_PACKAGE_EPOCH)
    string(PREPEND _kelvo_core_deb_version "${CPACK_DEBIAN_PACKAGE_EPOCH}:")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kelvo-core (= ${_kelvo_core_deb_version})")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DEBUGINFO_PACKAGE OFF)
set(CPACK_COMPONENT_DEV_DISPLAY_NAME "Kelvo Core SDK")
# CPack puts the package-wide summary first; this is the rest.
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files of the Orvex pen access library, libOrvexTOVAPI:
the header, the pkg-config file orvex-tovapi and the CMake package
OrvexTOVAPI (target Orvex::TOVAPI) for building client applications of the
Orvex pen platform, the manual orvex-tovapi(3), and an example client
application with its Desktop Entry.")
# ---- end of the component split ---------------------------------------------

include(CPack)
