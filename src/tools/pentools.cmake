# The pen tools: four command-line programs over the pen access library.
# tov_notifications and tov_streaming go through PenLibraryAPI.h; the other
# two call the library directly.
if(TARGET OrvexTOVAPI)
    foreach(_pen_tool IN ITEMS notifications streaming protection enumerate)
        add_executable(tov_${_pen_tool} ${CMAKE_CURRENT_LIST_DIR}/${_pen_tool}.cpp)
        target_link_libraries(tov_${_pen_tool} PRIVATE OrvexTOVAPI)
        orvex_install_executable(tov_${_pen_tool} TOOL)
    endforeach()
    target_link_libraries(tov_notifications PRIVATE Threads::Threads)
endif()
