# orvex_add_build_stamp(<target> <program name>)
#
# Gives <target> the build stamp (BuildStamp::Number/Date/Time, see
# src/Common/BuildStamp.h) and its version record
# "@(#)PROGRAM:<program name>  PROJECT:KelvoCore-<build number>", kept in the
# binary even when nothing refers to it.
function(orvex_add_build_stamp target program)
    set(ORVEX_STAMP_PROGRAM "${program}")
    string(MAKE_C_IDENTIFIER "${target}" _id)
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_id}_BuildStamp.cpp)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildStamp.cpp.in ${_out} @ONLY)
    target_sources(${target} PRIVATE ${_out})
    # The stamp is the build's date and time on purpose.
    set_source_files_properties(${_out} PROPERTIES COMPILE_OPTIONS -Wno-date-time)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/Common)
endfunction()
