# The ink tools: tov_ink (replay, record and render InkML with an emulated
# pen) and the thumbnailer that file managers run on InkML documents.
if(TARGET OrvexInkPicture)
    add_executable(orvex-ink-thumbnailer ${CMAKE_CURRENT_LIST_DIR}/inkthumbnailer.cpp)
    target_link_libraries(orvex-ink-thumbnailer PRIVATE OrvexInkPicture)
    orvex_install_executable(orvex-ink-thumbnailer TOOL)

    add_executable(tov_ink ${CMAKE_CURRENT_LIST_DIR}/ink.cpp)
    target_link_libraries(tov_ink PRIVATE OrvexInkPicture OrvexInkRecorder OrvexTOVAPI Threads::Threads)
    orvex_install_executable(tov_ink TOOL)
endif()
