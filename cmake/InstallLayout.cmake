# The installed tree: the framework bundle with Services, Libraries, Support,
# the daemon and the tools, each executable finding our libraries through run
# paths relative to itself, so the tree works wherever it is copied.
#
# The bundle's place is fixed (/Library/Frameworks/OrvexKelvoCore.framework),
# so the default prefix is "/"; `cmake --install --prefix <scratch>` lays the
# same tree out under a scratch directory.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix" FORCE)
endif()

set(ORVEX_INSTALL_BUNDLE_DIR "Library/Frameworks/OrvexKelvoCore.framework")
set(ORVEX_INSTALL_SERVICES_DIR "${ORVEX_INSTALL_BUNDLE_DIR}/Services")
set(ORVEX_INSTALL_LIBRARIES_DIR "${ORVEX_INSTALL_BUNDLE_DIR}/Libraries")
set(ORVEX_INSTALL_SUPPORT_DIR "${ORVEX_INSTALL_BUNDLE_DIR}/Support")
set(ORVEX_INSTALL_DAEMON_DIR "${ORVEX_INSTALL_BUNDLE_DIR}/Resources")
set(ORVEX_INSTALL_TOOLS_DIR "${ORVEX_INSTALL_BUNDLE_DIR}/Tools")
set(ORVEX_INSTALL_AGENT_DIR "${ORVEX_INSTALL_BUNDLE_DIR}/Resources/orvexkelvoagent.app/Contents/MacOS")
set(ORVEX_INSTALL_MAINTENANCE_DIR "${ORVEX_INSTALL_SUPPORT_DIR}/Orvex Maintenance Tool.app/Contents/MacOS")

# Run paths. CMake's own way links the build tree's copy with its run path
# padded by empty entries ("<build>/lib:::") so that install can rewrite it in
# place, and the dynamic loader reads an empty entry as the working
# directory: the root daemon started from the build tree would load libraries
# from wherever it was started. Instead the build tree's copy is linked with
# its real run path, repeated where install needs the room, and install
# writes the installed copy's run path itself.
function(_orvex_run_paths target dest installed)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(built "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
    else()
        set(built "$ORIGIN") # every library lands in one folder
    endif()
    set(padded "${built}")
    string(LENGTH "${installed}" wanted)
    string(LENGTH "${padded}" have)
    while(have LESS wanted)
        string(APPEND padded ":${built}")
        string(LENGTH "${padded}" have)
    endwhile()
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${padded}")
    install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/$<TARGET_FILE_NAME:${target}>\"
                  NEW_RPATH \"${installed}\")")
endfunction()

# orvex_install_library(<target> SERVICE|LIBRARY)
function(orvex_install_library target kind)
    if(kind STREQUAL "SERVICE")
        set(dest ${ORVEX_INSTALL_SERVICES_DIR})
        set(rpath "$ORIGIN:$ORIGIN/../Libraries")
    else()
        set(dest ${ORVEX_INSTALL_LIBRARIES_DIR})
        set(rpath "$ORIGIN")
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION ${dest} NAMELINK_SKIP)
    _orvex_run_paths(${target} "${dest}" "${rpath}")
endfunction()

# orvex_install_executable(<target> DAEMON|TOOL|AGENT|MAINTENANCE|SUPPORT|LIBEXEC)
# LIBEXEC is for a program that other software runs for us inside its own
# sandbox, where only /usr is there: it goes under usr/libexec and links
# nothing from the bundle.
# Every executable of the system comes through here, so each one also opens
# descriptors 0, 1 and 2 on /dev/null when they were closed at its start.
function(orvex_install_executable target kind)
    if(kind STREQUAL "DAEMON")
        set(dest ${ORVEX_INSTALL_DAEMON_DIR})
        set(rpath "$ORIGIN/../Services:$ORIGIN/../Libraries")
    elseif(kind STREQUAL "TOOL")
        set(dest ${ORVEX_INSTALL_TOOLS_DIR})
        set(rpath "$ORIGIN/../Libraries:$ORIGIN")
    elseif(kind STREQUAL "AGENT")
        set(dest ${ORVEX_INSTALL_AGENT_DIR})
        set(rpath "$ORIGIN/../../../../Services:$ORIGIN/../../../../Libraries")
    elseif(kind STREQUAL "LIBEXEC")
        set(dest ${ORVEX_INSTALL_LIBEXEC_DIR})
        set(rpath "")
    elseif(kind STREQUAL "MAINTENANCE")
        set(dest ${ORVEX_INSTALL_MAINTENANCE_DIR})
        set(rpath "$ORIGIN/../../../../Libraries")
    else()
        set(dest ${ORVEX_INSTALL_SUPPORT_DIR})
        set(rpath "$ORIGIN/../Libraries")
    endif()
    target_link_libraries(${target} PRIVATE OrvexStandardDescriptors)
    install(TARGETS ${target} RUNTIME DESTINATION "${dest}")
    if(rpath STREQUAL "")
        # CMake's install drops the build tree's run path.
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "")
    else()
        _orvex_run_paths(${target} "${dest}" "${rpath}")
    endif()
endfunction()

# Integration files go where the host looks for them, relative to the prefix
# ("/" for a real install).
set(ORVEX_INSTALL_BIN_DIR "usr/bin")                               # links to the tools
set(ORVEX_INSTALL_LIBEXEC_DIR "usr/libexec/orvex")                 # programs that others run for us (the thumbnailer)
if(CMAKE_LIBRARY_ARCHITECTURE)                                     # the pen access library's SONAME link
    set(ORVEX_INSTALL_ARCH_LIB_DIR "usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
else()
    set(ORVEX_INSTALL_ARCH_LIB_DIR "usr/lib")
endif()
set(ORVEX_INSTALL_MAN_DIR "usr/share/man")
set(ORVEX_INSTALL_SYSTEMD_SYSTEM_DIR "usr/lib/systemd/system")
set(ORVEX_INSTALL_SYSTEMD_USER_DIR "usr/lib/systemd/user")
set(ORVEX_INSTALL_SYSTEMD_USER_CONFIG_DIR "etc/systemd/user")     # what `systemctl --global enable` writes
set(ORVEX_INSTALL_AUTOSTART_DIR "etc/xdg/autostart")
set(ORVEX_INSTALL_APPLICATIONS_DIR "usr/share/applications")
set(ORVEX_INSTALL_POLKIT_ACTIONS_DIR "usr/share/polkit-1/actions")
set(ORVEX_INSTALL_DBUS_SYSTEM_DIR "usr/share/dbus-1/system.d")
set(ORVEX_INSTALL_BASH_COMPLETION_DIR "usr/share/bash-completion/completions")
set(ORVEX_INSTALL_CONFIG_DIR "etc/orvex")
set(ORVEX_INSTALL_DOC_DIR "usr/share/doc/kelvo-core")
