# The library on the dynamic linker's path, as every Debian library is: the
# runtime (kelvo-core) puts its SONAME, libOrvexTOVAPI.so.1, in the
# architecture's library folder as a link to the library in the bundle, where
# it stays and where the platform's own executables find it through their run
# paths. A client application links against /usr/lib/<triplet> like any
# other library, with no run path of its own.
#
# What a developer of a client application installs (the "dev" component, the
# kelvo-core-dev package): the header, the link-time name of the library
# beside the SONAME, a pkg-config file, a CMake package, the API manual and
# the example's source.
set(ORVEX_SDK_COMPONENT dev)
set(ORVEX_INSTALL_INCLUDE_DIR "usr/include")
set(ORVEX_INSTALL_PKGCONFIG_DIR "${ORVEX_INSTALL_ARCH_LIB_DIR}/pkgconfig")
set(ORVEX_INSTALL_CMAKE_PACKAGE_DIR "${ORVEX_INSTALL_ARCH_LIB_DIR}/cmake/OrvexTOVAPI")
set(ORVEX_INSTALL_EXAMPLES_DIR "usr/share/doc/kelvo-core-dev/examples")

# The SONAME link (runtime) and the link-time name (dev): absolute links
# name the bundle under the prefix, where it runs, as the tools' links do.
set(ORVEX_TOVAPI_SONAME "libOrvexTOVAPI.so.${ORVEX_TOVAPI_SOVERSION}")
install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ORVEX_INSTALL_ARCH_LIB_DIR}\")
    set(_target \"\${CMAKE_INSTALL_PREFIX}/${ORVEX_INSTALL_LIBRARIES_DIR}/${ORVEX_TOVAPI_SONAME}\")
    cmake_path(NORMAL_PATH _target)
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(REMOVE \"\${_dir}/${ORVEX_TOVAPI_SONAME}\")
    file(CREATE_LINK \"\${_target}\" \"\${_dir}/${ORVEX_TOVAPI_SONAME}\" SYMBOLIC)
    message(STATUS \"Linking: \${_dir}/${ORVEX_TOVAPI_SONAME} -> \${_target}\")")
install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ORVEX_INSTALL_ARCH_LIB_DIR}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(REMOVE \"\${_dir}/libOrvexTOVAPI.so\")
    file(CREATE_LINK ${ORVEX_TOVAPI_SONAME} \"\${_dir}/libOrvexTOVAPI.so\" SYMBOLIC)
    message(STATUS \"Linking: \${_dir}/libOrvexTOVAPI.so -> ${ORVEX_TOVAPI_SONAME}\")"
    COMPONENT ${ORVEX_SDK_COMPONENT})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../include/OrvexTOVAPI.h
        DESTINATION ${ORVEX_INSTALL_INCLUDE_DIR}/orvex COMPONENT ${ORVEX_SDK_COMPONENT})

# pkg-config: written at install time, for the prefix installed to (a DEB
# installs to "/", giving prefix=/usr); the other paths are built on
# ${prefix}.
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/InstallPkgConfig.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/InstallPkgConfig.cmake COMPONENT ${ORVEX_SDK_COMPONENT})

# CMake package: relocatable, it finds the prefix from its own place.
file(RELATIVE_PATH ORVEX_CMAKE_PACKAGE_TO_PREFIX "/prefix/${ORVEX_INSTALL_CMAKE_PACKAGE_DIR}" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvexTOVAPIConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/OrvexTOVAPIConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvexTOVAPIConfigVersion.cmake
    VERSION ${ORVEX_TOVAPI_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvexTOVAPIConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvexTOVAPIConfigVersion.cmake
        DESTINATION ${ORVEX_INSTALL_CMAKE_PACKAGE_DIR} COMPONENT ${ORVEX_SDK_COMPONENT})

# The API manual, orvex-tovapi(3), written from the header's own comments at
# build time (the generator refuses a declaration without its comment).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(SCDOC scdoc REQUIRED)
set(_header ${CMAKE_CURRENT_LIST_DIR}/../include/OrvexTOVAPI.h)
set(_generator ${CMAKE_CURRENT_LIST_DIR}/../doc/header2scd.py)
set(_scd ${CMAKE_CURRENT_BINARY_DIR}/orvex-tovapi.3.scd)
set(ORVEX_TOVAPI_MAN_PAGE ${CMAKE_BINARY_DIR}/man/orvex-tovapi.3)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${ORVEX_TOVAPI_MAN_PAGE} ${ORVEX_TOVAPI_MAN_PAGE}.gz
    COMMAND ${Python3_EXECUTABLE} ${_generator} ${_header} orvex-tovapi 3 ${_scd}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SCDOC} < ${_scd} > ${ORVEX_TOVAPI_MAN_PAGE}
    COMMAND ${GZIP} -9 -n -c ${ORVEX_TOVAPI_MAN_PAGE} > ${ORVEX_TOVAPI_MAN_PAGE}.gz
    DEPENDS ${_header} ${_generator}
    COMMENT "Generating man page orvex-tovapi.3 from OrvexTOVAPI.h")
add_custom_target(man-orvex-tovapi ALL DEPENDS ${ORVEX_TOVAPI_MAN_PAGE} ${ORVEX_TOVAPI_MAN_PAGE}.gz)
install(FILES ${ORVEX_TOVAPI_MAN_PAGE}.gz DESTINATION ${ORVEX_INSTALL_MAN_DIR}/man3 COMPONENT ${ORVEX_SDK_COMPONENT})

# The example client application, as source.
install(FILES ${CMAKE_SOURCE_DIR}/examples/orvex-pen-monitor.c
              ${CMAKE_SOURCE_DIR}/examples/orvex-pen-monitor.desktop
              ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt
              ${CMAKE_SOURCE_DIR}/examples/Makefile
              ${CMAKE_SOURCE_DIR}/examples/README
        DESTINATION ${ORVEX_INSTALL_EXAMPLES_DIR} COMPONENT ${ORVEX_SDK_COMPONENT})
