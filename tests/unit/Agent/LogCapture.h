// The agent's log as a test sees it: the process logs "KelvoAgent" (and the
// offer's context) at level 4 to standard error, which a LogCapture
// redirects into a file while it lives, and reads back as entries.
#pragma once

#include "Orvex/Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

namespace AgentTest {

struct Entry {
    int level;
    std::string text;
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << "<" << entry.level << "> " << entry.text;
}

// Names a configuration to the logging facility, once per process.
inline void ConfigureLoggingForTests()
{
    static const bool configured = [] {
        const std::filesystem::path file = std::filesystem::temp_directory_path()
            / ("orvex-agent-test-logger-" + std::to_string(::getpid()) + ".json");
        std::ofstream(file) << R"({
    "writers" : { "console" : { "file" : "stderr" } },
    "contexts" : {
        "KelvoAgent" : { "level" : 4, "writer" : "console" },
        "KelvoUninstallOffer" : { "level" : 4, "writer" : "console" },
        "KelvoInkRouter" : { "level" : 4, "writer" : "console" },
        "KelvoPenManager" : { "level" : 4, "writer" : "console" }
    }
})";
        const bool ok = Orvex::Logger::ConfigureFromFile(file);
        std::filesystem::remove(file);
        return ok;
    }();
    ASSERT_TRUE(configured);
}

class LogCapture {
public:
    LogCapture()
    {
        ConfigureLoggingForTests();
        path_ = std::filesystem::temp_directory_path() / ("orvex-agent-log-" + std::to_string(::getpid()));
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }

    ~LogCapture()
    {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::filesystem::remove(path_);
    }

    // The entries of `context`, one per line, with the line feeds the
    // facility escaped (a banner has some) turned back into line feeds.
    std::vector<Entry> Entries(const std::string& context = "KelvoAgent") const
    {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::vector<Entry> entries;
        static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] (\S+) <(\d+)> (.*)$)");
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_match(line, match, head) || match[1] != context)
                continue; // another context, or something else said on standard error
            std::string text = match[3];
            for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
                text.replace(at, 2, "\n");
            entries.push_back({ std::stoi(match[2]), text });
        }
        return entries;
    }

    // Just the texts.
    std::vector<std::string> Texts(const std::string& context = "KelvoAgent") const
    {
        std::vector<std::string> texts;
        for (const Entry& entry : Entries(context))
            texts.push_back(entry.text);
        return texts;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

} // namespace AgentTest
