# The hardening flags Debian builds its packages with, from dpkg-buildflags:
# fortified libc functions, the stack protector, -z relro -z now (bindnow, so
# the hardening "+all" of packages that ask for it) and PIE. They go on the
# optimised builds the Debian package is made from; the sanitizer and fuzzing
# builds bring their own instrumentation and go without them.
option(ORVEX_DPKG_BUILDFLAGS "Add dpkg-buildflags' flags to optimised builds without sanitizers" ON)
find_program(ORVEX_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(ORVEX_DPKG_BUILDFLAGS AND ORVEX_DPKG_BUILDFLAGS_PROGRAM AND NOT ORVEX_SANITIZE AND NOT ORVEX_BUILD_FUZZ
    AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    # A packager's own DEB_BUILD_MAINT_OPTIONS rules; else every hardening feature.
    set(_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
    if(_options STREQUAL "")
        set(_options "hardening=+all")
    endif()
    foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_options}"
                ${ORVEX_DPKG_BUILDFLAGS_PROGRAM} --get ${_kind}
            WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
            OUTPUT_VARIABLE _dpkg_${_kind} OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE _result)
        if(NOT _result EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed (${_result})")
        endif()
    endforeach()
    string(APPEND CMAKE_C_FLAGS " ${_dpkg_CPPFLAGS} ${_dpkg_CFLAGS}")
    string(APPEND CMAKE_CXX_FLAGS " ${_dpkg_CPPFLAGS} ${_dpkg_CXXFLAGS}")
    foreach(_kind EXE SHARED MODULE)
        string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${_dpkg_LDFLAGS}")
    endforeach()
    message(STATUS "dpkg-buildflags (${_options}): ${_dpkg_CPPFLAGS} ${_dpkg_CXXFLAGS} ${_dpkg_LDFLAGS}")
endif()
