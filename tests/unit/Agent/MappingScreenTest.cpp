// The agent's mapping manager keeps the aspect of the session's primary
// screen as Qt reports it: on Qt's offscreen platform (one 800×800 screen),
// with the real pen service hosted in the test and logind played by dbusmock.
#include "Agent.h"

#include "LogindMock.h"
#include "PenServiceHost.h"
#include "PrivateBus.h"
#include "Sandbox.h"
#include "ScopedEnv.h"
#include "TovService.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The aspect of the last mapping the pen service was handed.
class AspectSink : public PenMappingSink {
public:
    void MappingChanged(const pen_library_mapping_t* m) override
    {
        std::lock_guard lock(mutex_);
        last_ = m == nullptr ? "withdrawn"
                             : std::to_string(m->keep_aspect) + " " + std::to_string(m->aspect_width) + ":"
                + std::to_string(m->aspect_height);
    }
    std::string Last()
    {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::string last_;
};

// Runs the main thread's events (Qt's screens live there) until the sink's
// last mapping is `expected`, or a while has passed.
std::string WaitFor(AspectSink& sink, const std::string& expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.Last() != expected && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sink.Last();
}

} // namespace

TEST(TheAgentsMappingManager, KeepsThePrimaryScreensAspectWhereTheConfigFileNamesNone)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("c1", ::geteuid(), true);
    const fs::path config = sandbox.Under("/home/user/.config");
    OrvexTest::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    fs::create_directories(config / "orvex");
    std::ofstream(config / "orvex" / "stylus.conf") << "keep-aspect = yes\n";
    OrvexTest::PenServiceHost host;
    auto sink = std::make_shared<AspectSink>();
    host.Service().SetMappingSink(sink);

    auto manager = Agent::PlatformComponents().createMappingManager();
    ASSERT_TRUE(manager->Start());
    EXPECT_EQ(WaitFor(*sink, "1 800:800"), "1 800:800");

    std::ofstream(config / "orvex" / "stylus.conf") << "keep-aspect = yes\naspect = 16:9\n";
    EXPECT_EQ(WaitFor(*sink, "1 16:9"), "1 16:9") << "the file's aspect wins";
    manager->Stop();
}

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A runtime directory of its own, gone with the test (Qt would otherwise
    // make one in /tmp and leave it there).
    std::string runtime = (std::filesystem::temp_directory_path() / "orvex-xdg-XXXXXX").string();
    if (::mkdtemp(runtime.data()) != nullptr)
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int status;
    {
        QGuiApplication application(argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return status;
}
