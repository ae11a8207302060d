# The ink tools: tov_ink (replay, record and render InkML with an emulated
# pen) and the thumbnailer that file managers run on InkML documents.
if(TARGET OrvexInkPicture)
    add_executable(orvex-ink-thumbnailer ${CMAKE_CURRENT_LIST_DIR}/inkthumbnailer.cpp)
    target_link_libraries(orvex-ink-thumbnailer PRIVATE OrvexInkPicture)
    # File managers run it in their sandboxes, which hold /usr and little
    # else; the bundle keeps a link for the entries that name it there.
    orvex_install_executable(orvex-ink-thumbnailer LIBEXEC)
    install(CODE "
        set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ORVEX_INSTALL_TOOLS_DIR}/orvex-ink-thumbnailer\")
        set(_target \"\${CMAKE_INSTALL_PREFIX}/${ORVEX_INSTALL_LIBEXEC_DIR}/orvex-ink-thumbnailer\")
        cmake_path(NORMAL_PATH _target)
        cmake_path(GET _link PARENT_PATH _tools)
        file(MAKE_DIRECTORY \"\${_tools}\")
        file(REMOVE \"\${_link}\")
        file(CREATE_LINK \"\${_target}\" \"\${_link}\" SYMBOLIC)")

    add_executable(tov_ink ${CMAKE_CURRENT_LIST_DIR}/ink.cpp)
    target_link_libraries(tov_ink PRIVATE OrvexInkPicture OrvexInkRecorder OrvexTOVAPI Threads::Threads)
    orvex_install_executable(tov_ink TOOL)
endif()
