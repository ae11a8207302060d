// PeerLog: one user's lines stop after the window's share, with one summary
// line at the window's end, and other users' lines still pass.
#include "PeerLog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Orvex/Logger.h"

namespace {

// Sends lines through a PeerLog into a real log file and counts phrases in that file, so the limit
// is checked on what was written. The steps depend on their order: configure the logger, flood as
// one user, log once as another, outlast the window, flush, then log again as the first user.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(APeerLog, LimitsEachUserAndSummarizesWhatItLeftOut)
{
    // The process id keeps runs side by side out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("peerlog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto log = dir / "ipc.log";
    const auto config = dir / "logger.json";
    std::ofstream(config) << R"({ "writers" : { "file" : { "file" : ")" << log.string()
                          << R"(", "max_size" : 1048576, "max_files" : 2 } },
        "contexts" : { "IPC" : { "level" : 4, "writer" : "file" } } })";
    ASSERT_TRUE(Orvex::Logger::ConfigureFromFile(config));

    OrvexTOV::PeerLog peerLog(5, std::chrono::seconds(1));
    for (int i = 0; i < 1000; ++i)
        peerLog.Log(65534, "IPC", 1, "flood line %d", i);
    peerLog.Log(1000, "IPC", 1, "bystander line");
    // Longer than the window, so that Flush finds it ended and the flooding user has a new share
    // for its last line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    peerLog.Flush();
    peerLog.Log(65534, "IPC", 1, "after the window");

    const std::string text = ReadAll(log);
    EXPECT_EQ(Count(text, "flood line"), 5u) << text;
    EXPECT_EQ(Count(text, "bystander line"), 1u) << text;
    EXPECT_EQ(Count(text, "Suppressed 995 lines caused by uid 65534 in the last 1 seconds."), 1u) << text;
    EXPECT_EQ(Count(text, "after the window"), 1u) << text;
    std::filesystem::remove_all(dir);
}

} // namespace
