// The main of a translations test: the session's language is LANG alone (what
// would override it is cleared), on Qt's offscreen platform with a runtime
// directory of its own.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char* argv[])
{
    ::testing::InitGoogleTest(&argc, argv);
    for (const char* overriding : { "LC_ALL", "LC_MESSAGES", "LANGUAGE" })
        ::unsetenv(overriding);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string runtime = (std::filesystem::temp_directory_path() / "orvex-xdg-XXXXXX").string();
    if (::mkdtemp(runtime.data()) != nullptr)
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int result;
    {
        QApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return result;
}
