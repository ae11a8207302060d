/*
 * Prepares the logger's configuration for the current user. Configure reads the user's own file or
 * else the one beside the executable, Expand puts the state directory into the writers' file
 * paths, and WritePrivately stores the result for the logger to load. If a step before that fails,
 * Configure returns false without calling the logger.
 */
#include "AgentLogging.h"

#include "Orvex/Logger.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace AgentLogging {
namespace {

fs::path HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

fs::path XdgDirectory(const char* variable, const char* fallbackUnderHome)
{
    // A relative value is ignored like an unset one, since it would depend on the working
    // directory.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return value;
    return HomeDirectory() / fallbackUnderHome;
}

// Written whole or not at all, readable by the user only.
bool WritePrivately(const fs::path& path, const std::string& content)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return false;
    // Written next to the target so that the rename stays within one file system and replaces the
    // old file in one step.
    fs::path temporary = path;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t written = 0;
    // A write may take only part of the content, so the rest is sent in further rounds.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

fs::path StateDirectory() { return XdgDirectory("XDG_STATE_HOME", ".local/state"); }

// Takes $ORVEX_ROOT off the front: with /tmp/r, /tmp/r/home/u/state becomes /home/u/state. A
// directory outside the root, whose relative path starts with "..", is returned unchanged.
fs::path StateDirectoryForLogging()
{
    const fs::path state = StateDirectory().lexically_normal();
    const char* root = std::getenv("ORVEX_ROOT");
    if (root == nullptr || root[0] == '\0')
        return state;
    const fs::path inside = state.lexically_relative(fs::path(root).lexically_normal());
    if (inside.empty() || *inside.begin() == "..")
        return state;
    return inside == "." ? fs::path("/") : "/" / inside;
}

fs::path ConfigurationFile(const fs::path& executableDir)
{
    fs::path own = XdgDirectory("XDG_CONFIG_HOME", ".config") / "orvex" / ConfigurationName;
    std::error_code ec;
    if (fs::is_regular_file(own, ec))
        return own;
    return executableDir / ".." / "Resources" / ConfigurationName;
}

std::optional<std::string> Expand(const std::string& document, const fs::path& stateDirectory)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(document.data(), document.data() + document.size(), &root, &errors) || !root.isObject())
        return std::nullopt;

    const std::string placeholder = StatePlaceholder;
    Json::Value& writers = root["writers"];
    if (writers.isObject()) {
        for (const std::string& name : writers.getMemberNames()) {
            Json::Value& file = writers[name]["file"];
            // Only a placeholder at the very start counts; the text after it is kept and appended
            // to the state directory.
            if (file.isString() && file.asString().rfind(placeholder, 0) == 0)
                file = stateDirectory.string() + file.asString().substr(placeholder.size());
        }
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "    ";
    return Json::writeString(writer, root) + "\n";
}

bool Configure(const fs::path& executableDir)
{
    std::ifstream in(ConfigurationFile(executableDir), std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    std::optional<std::string> expanded = Expand(content.str(), StateDirectoryForLogging());
    if (!expanded)
        return false;

    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Uses the real state directory, not the one for logging, because WritePrivately opens the
    // path as it stands.
    fs::path privateDir
        = runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) / "orvex" : StateDirectory() / "orvex";
    fs::path target = privateDir / ConfigurationName;
    if (!WritePrivately(target, *expanded))
        return false;
    return Orvex::Logger::ConfigureFromFile(target);
}

} // namespace AgentLogging
