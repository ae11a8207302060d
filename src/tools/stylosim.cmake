# stylosim: the emulated-pen command line, over the typed emulator layer.
add_executable(stylosim ${CMAKE_CURRENT_LIST_DIR}/stylosim.cpp)
target_link_libraries(stylosim PRIVATE OrvexPenEmulatorAPI OrvexTOVAPI)
orvex_install_executable(stylosim TOOL)
