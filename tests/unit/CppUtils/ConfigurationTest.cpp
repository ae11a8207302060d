// Building loggers from a document: levels, the file and stderr writers,
// rotation, contexts without a logger, and documents with problems.
#include "Configuration.h"

#include "Sandbox.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <regex>
#include <set>

namespace {

using Orvex::Logger::Detail::Configuration;
namespace fs = std::filesystem;

Json::Value Parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
}

std::string FileWriter(const std::string& file, unsigned maxSize, unsigned maxFiles)
{
    return R"({"file" : ")" + file + R"(", "max_size" : )" + std::to_string(maxSize) + R"(, "max_files" : )"
        + std::to_string(maxFiles) + "}";
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class AConfiguration : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox_;
    std::vector<std::string> problems_;

    std::unique_ptr<Configuration> Build(const std::string& text)
    {
        return Configuration::Build(Parse(text), problems_);
    }
};

TEST_F(AConfiguration, WritesMessagesUpToTheContextLevelToItsFileUnderTheRoot)
{
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/Library/Logs/Orvex/test.log", 1 << 20, 5) + R"( },
        "contexts" : { "KelvoDaemon" : { "level" : 3, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(problems_.empty());

    Orvex::Logger::Logger* logger = configuration->Find("KelvoDaemon");
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->GetLevel(), 3);
    for (int level : { 1, 2, 3, 4, 5 })
        logger->Log(level, 0, 0, 0, "message of level %d", level);
    configuration->Flush();

    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/Library/Logs/Orvex/test.log")));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] KelvoDaemon <(\d)> message of level (\d))");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        EXPECT_EQ(match[1], std::to_string(i + 1));
        EXPECT_EQ(match[2], match[1]);
    }
}

TEST_F(AConfiguration, GivesNoLoggerToAContextItDoesNotName)
{
    auto configuration = Build(R"({
        "writers" : { "console" : { "file" : "stderr" } },
        "contexts" : { "KelvoDaemon" : { "level" : 3, "writer" : "console" } } })");
    ASSERT_TRUE(configuration);
    EXPECT_NE(configuration->Find("KelvoDaemon"), nullptr);
    for (const char* other : { "KelvoAgent", "kelvodaemon", "KelvoDaemo", "KelvoDaemon ", "" })
        EXPECT_EQ(configuration->Find(other), nullptr) << '"' << other << '"';
    EXPECT_EQ(configuration->Find(nullptr), nullptr);
}

TEST_F(AConfiguration, FindsEveryContextOfTheDaemonDocument)
{
    auto configuration = Build(OrvexTest::Sandbox::ReadFile(ORVEX_SOURCE_DIR "/src/Daemon/orvexkelvod.logger.json"));
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(problems_.empty());
    EXPECT_EQ(configuration->Size(), 14u);
    for (const char* context : { "CppUtil", "HID-Driver", "IPC", "KelvoDaemon", "TOV", "PenDrv", "PenDrv-APE",
             "PenDrv-DM", "PenDrv-PM", "PenDrv-U-D", "PenDrv-U-M", "PenDrv-U-P", "SA", "SE" }) {
        Orvex::Logger::Logger* logger = configuration->Find(context);
        ASSERT_NE(logger, nullptr) << context;
        EXPECT_EQ(logger->GetLevel(), 3) << context;
    }
    // The unused "console" writer is never opened; the file writer is.
    EXPECT_TRUE(fs::exists(sandbox_.Under("/Library/Logs/Orvex/orvexkelvod.log")));
}

TEST_F(AConfiguration, RotatesAtMaxSizeAndKeepsMaxFilesFilesInAll)
{
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/var/log/rotating.log", 1000, 3) + R"( },
        "contexts" : { "C" : { "level" : 4, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    Orvex::Logger::Logger* logger = configuration->Find("C");
    ASSERT_NE(logger, nullptr);
    for (int i = 0; i < 200; ++i)
        logger->Log(4, 0, 0, 0, "message %03d %s", i, std::string(40, 'x').c_str());
    configuration->Flush();

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox_.Under("/var/log"))) {
        names.insert(entry.path().filename().string());
        EXPECT_LE(fs::file_size(entry.path()), 1000u) << entry.path();
    }
    EXPECT_EQ(names, (std::set<std::string> { "rotating.log", "rotating.1.log", "rotating.2.log" }));
    const std::string live = OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/rotating.log"));
    EXPECT_NE(live.find("message 199"), std::string::npos);
    const std::string oldest = OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/rotating.2.log"));
    EXPECT_EQ(oldest.find("message 000"), std::string::npos);
}

TEST_F(AConfiguration, KeepsASingleFileWhenMaxFilesIsOne)
{
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/var/log/single.log", 300, 1) + R"( },
        "contexts" : { "C" : { "level" : 3, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    for (int i = 0; i < 50; ++i)
        configuration->Find("C")->Log(3, 0, 0, 0, "line %d", i);
    configuration->Flush();
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.Under("/var/log")), fs::directory_iterator()), 1);
    EXPECT_NE(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/single.log")).find("line 49"), std::string::npos);
}

TEST_F(AConfiguration, WritesLongMessagesWholeAndEndsEveryMessageWithOneLineFeed)
{
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/var/log/long.log", 1 << 20, 2) + R"( },
        "contexts" : { "C" : { "level" : 3, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    const std::string longText(5000, 'y');
    configuration->Find("C")->Log(3, 0, 0, 0, "%s|end", longText.c_str());
    configuration->Find("C")->Log(3, 0, 0, 0, "with its own line feed\n");
    configuration->Flush();

    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/long.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(longText + "|end"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("<3> with its own line feed")) << lines[1];
}

TEST_F(AConfiguration, SharesOneFileBetweenContextsOfOneWriter)
{
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/var/log/shared.log", 1 << 20, 2) + R"( },
        "contexts" : { "A" : { "level" : 3, "writer" : "file" }, "B" : { "level" : 1, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    configuration->Find("A")->Log(3, 0, 0, 0, "from A");
    configuration->Find("B")->Log(3, 0, 0, 0, "dropped: B is at level 1");
    configuration->Find("B")->Log(1, 0, 0, 0, "from B");
    configuration->Flush();
    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/shared.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" A <3> from A")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" B <1> from B")) << lines[1];
}

TEST_F(AConfiguration, RefusesADocumentWithoutWritersAndContexts)
{
    for (const char* text : { R"({})", R"({"writers" : {}})", R"({"contexts" : {}})",
             R"({"writers" : [], "contexts" : {}})", R"({"writers" : {}, "contexts" : 3})", R"([])" }) {
        problems_.clear();
        EXPECT_FALSE(Build(text)) << text;
        EXPECT_FALSE(problems_.empty()) << text;
    }
}

TEST_F(AConfiguration, LeavesOutOnlyTheContextsOfAnUnusableWriterOrEntry)
{
    struct Case {
        const char* why;
        std::string writer;
        std::string context;
    };
    const std::string good = R"({ "level" : 3, "writer" : "w" })";
    const Case cases[] = {
        { "relative file", R"({ "file" : "logs/x.log", "max_size" : 10, "max_files" : 1 })", good },
        { "no file", R"({ "max_size" : 10, "max_files" : 1 })", good },
        { "file not a text", R"({ "file" : 7 })", good },
        { "zero max_size", FileWriter("/var/log/x.log", 0, 2), good },
        { "zero max_files", FileWriter("/var/log/x.log", 10, 0), good },
        { "max_files too large", FileWriter("/var/log/x.log", 10, 300000), good },
        { "no max_size", R"({ "file" : "/var/log/x.log", "max_files" : 2 })", good },
        { "negative max_size", R"({ "file" : "/var/log/x.log", "max_size" : -5, "max_files" : 2 })", good },
        { "writer not an object", R"("stderr")", good },
        { "unknown writer", R"({ "file" : "stderr" })", R"({ "level" : 3, "writer" : "missing" })" },
        { "level not an integer", R"({ "file" : "stderr" })", R"({ "level" : "3", "writer" : "w" })" },
        { "no level", R"({ "file" : "stderr" })", R"({ "writer" : "w" })" },
        { "writer name not a text", R"({ "file" : "stderr" })", R"({ "level" : 3, "writer" : 1 })" },
    };
    for (const Case& c : cases) {
        problems_.clear();
        auto configuration = Build(R"({ "writers" : { "w" : )" + c.writer + R"(, "ok" : { "file" : "stderr" } },
            "contexts" : { "Broken" : )"
            + c.context + R"(, "Fine" : { "level" : 2, "writer" : "ok" } } })");
        ASSERT_TRUE(configuration) << c.why;
        EXPECT_EQ(configuration->Find("Broken"), nullptr) << c.why;
        EXPECT_NE(configuration->Find("Fine"), nullptr) << c.why;
        EXPECT_EQ(problems_.size(), 1u) << c.why;
    }
}

TEST_F(AConfiguration, ReportsALogDirectoryThatCannotBeCreated)
{
    sandbox_.WriteFile(sandbox_.Under("/var/log"), "a file where the directory should be");
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/var/log/x.log", 100, 2) + R"( },
        "contexts" : { "C" : { "level" : 3, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->Find("C"), nullptr);
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("cannot create"), std::string::npos) << problems_[0];
}

} // namespace
