# The Debian package: `cpack -G DEB` in the build directory.
set(CPACK_PACKAGE_NAME "kelvo-core")
set(CPACK_PACKAGE_VENDOR "Orvex")
set(CPACK_PACKAGE_CONTACT "Orvex Kelvo Core developers <kelvo-core@orvex.invalid>")
set(CPACK_PACKAGE_VERSION "${ORVEX_MARKETING_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# --- kelvo-core: what the package says about itself and does on the system ---
# Installing enables and starts the daemon and enables the agent's user unit;
# an upgrade restarts the daemon once; removal stops both; purge deletes the
# daemon's state and logs (packaging/deb). The scripts, the docs and the
# conffiles belong to the package that holds the bundle: with components, give
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_CONTROL_EXTRA of every other component a
# value of its own, or it falls back to this one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop host side of the Orvex digital-pen platform")
set(CPACK_PACKAGE_DESCRIPTION
"Kelvo Core connects Orvex digital pens to the desktop. A root daemon hosts
the pen service, which keeps emulated pens in a store and presents pens as a
virtual input device, and watches whether any client application of the
platform is still installed. A session agent in every graphical session starts
the per-session pen services and offers to uninstall the platform once no
client application is left.

The package also carries the pen command-line tools (tov_enumerate,
tov_notifications, tov_streaming, tov_protection), the pen emulator stylosim,
logger_dump, and the Orvex Maintenance Tool, which repairs or uninstalls the
installation with administrator rights.")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Libraries come from dpkg-shlibdeps; these are used through other means:
# the system bus, pkexec for the maintenance application, groupadd in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus, pkexec, passwd")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${ORVEX_INSTALL_LIBRARIES_DIR}" "${ORVEX_INSTALL_SERVICES_DIR}")
# Stripped binaries; their debug symbols go to kelvo-core-dbgsym (a .ddeb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(_orvex_deb_dir "${CMAKE_BINARY_DIR}/packaging/deb")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_orvex_deb_dir}/postinst;${_orvex_deb_dir}/prerm;${_orvex_deb_dir}/postrm;${_orvex_deb_dir}/conffiles;${_orvex_deb_dir}/symbols;${_orvex_deb_dir}/shlibs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS "${_orvex_deb_dir}/DebianFiles.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${_orvex_deb_dir}/DebugSymbols.cmake")
# --- end kelvo-core ---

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
# Components take no package-wide description: give the runtime its own.
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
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
