// The registry as one text file: a line per registered executable, its path
// percent-encoded so that any byte but NUL survives. Writers take a lock that
// only their own user can take, and replace the file whole; readers take no
// lock at all. So processes registering at the same time lose no entry, and
// no other user can make a registering process wait.
#include "Orvex/LoggerRegistry.h"

#include "SafeFile.h"

#include "OrvexSystem/TextChecks.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Orvex::Logger {

namespace {

using OrvexSystem::Text::HexDigit;
using OrvexSystem::Text::HexValue;

// Far more than any machine registers; a larger file is not read.
constexpr std::size_t MaxRegistrySize = 16 * 1024 * 1024;

std::string Encode(const std::string& path)
{
    std::string line;
    line.reserve(path.size() + 1);
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            line += '%';
            line += HexDigit(c >> 4, true);
            line += HexDigit(c, true);
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    return line;
}

// False for a line that no Register wrote (for instance cut short by a crash).
bool Decode(const std::string& line, std::string& path)
{
    path.clear();
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%') {
            path += line[i];
            continue;
        }
        if (i + 2 >= line.size())
            return false;
        const int high = HexValue(line[i + 1]);
        const int low = HexValue(line[i + 2]);
        if (high < 0 || low < 0)
            return false;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::map<std::string, RegisteredApplication> Parse(const std::string& text)
{
    std::map<std::string, RegisteredApplication> applications;
    std::size_t start = 0;
    std::string path;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // an unfinished last line
        // No path holds a NUL: a line that decodes to one was not written by Register.
        if (Decode(text.substr(start, end - start), path) && path.find('\0') == std::string::npos)
            applications[path] = RegisteredApplication { path };
        start = end + 1;
    }
    return applications;
}

// Writes `text` to a new file and renames it over `name` in `directory`: the
// registry is never written in place, so a reader sees it whole, before or
// after, and whatever stood at `name` is replaced, never written through.
bool Replace(int directory, const std::string& name, const std::string& text, std::string& why)
{
    const std::string fresh = name + ".new";
    const int flags = O_WRONLY | O_CREAT | O_EXCL;
    Detail::UniqueFd fd = Detail::OpenOwnFile(directory, fresh, flags, Detail::FileMode, why);
    if (!fd && errno == EEXIST && ::unlinkat(directory, fresh.c_str(), 0) == 0) // left by a crash
        fd = Detail::OpenOwnFile(directory, fresh, flags, Detail::FileMode, why);
    if (!fd) {
        why = "cannot create " + fresh + ": " + why;
        return false;
    }
    // Every user's logger_dump reads it, whatever the umask of the process that wrote it.
    bool done = ::fchmod(fd.Get(), Detail::FileMode) == 0 && Detail::WriteAll(fd.Get(), text.data(), text.size())
        && ::fsync(fd.Get()) == 0;
    done = done && ::renameat(directory, fresh.c_str(), directory, name.c_str()) == 0;
    if (!done) {
        why = Detail::ErrorText(errno);
        ::unlinkat(directory, fresh.c_str(), 0);
    }
    return done;
}

class FileRegistry final : public Registry {
public:
    explicit FileRegistry(boost::filesystem::path path)
        : path_(std::move(path))
    {
    }

    // Any user may read the registry, and takes no lock to do it.
    std::map<std::string, RegisteredApplication> GetApplications() const override
    {
        Detail::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat status;
        std::string text;
        if (!fd || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)
            || !Detail::ReadAll(fd.Get(), text, MaxRegistrySize))
            return {};
        return Parse(text);
    }

    bool Register(const std::string& path) override
    {
        if (path.find('\0') != std::string::npos)
            return false; // could never be listed
        std::string why;
        if (RegisterIn(path, why))
            return true;
        Detail::ReportToStandardError("logger registry: cannot register in " + path_.string() + ": " + why);
        return false;
    }

private:
    bool RegisterIn(const std::string& path, std::string& why) const
    {
        boost::system::error_code ec;
        const boost::filesystem::path absolute = boost::filesystem::absolute(path_, ec);
        if (ec) {
            why = ec.message();
            return false;
        }
        const std::string name = absolute.filename().string();
        Detail::UniqueFd directory = Detail::OpenDirectory(absolute.parent_path().string(), true, why);
        if (!directory)
            return false;
        // Only this user (root, for the daemon) can open the lock file, so
        // only this user's processes can make a registration wait.
        Detail::UniqueFd lock = Detail::OpenLockFile(directory.Get(), name + ".lock", why);
        if (!lock) {
            why = "refusing its lock file: " + why;
            return false;
        }
        if (!Detail::LockFile(lock.Get(), LOCK_EX)) {
            why = Detail::ErrorText(errno);
            return false;
        }

        std::string text;
        Detail::UniqueFd current(
            Detail::OpenNoLinks(directory.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat status;
        if (current) {
            if (::fstat(current.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
                why = "refusing it: it is not a regular file";
                return false;
            }
            if (!Detail::ReadAll(current.Get(), text, MaxRegistrySize)) {
                why = "cannot read it, or it holds more than " + std::to_string(MaxRegistrySize) + " bytes";
                return false;
            }
        } else if (errno == ELOOP || errno == ENXIO) {
            why = std::string("refusing it: ")
                + (errno == ELOOP ? "it is a symbolic link" : "it is not a regular file");
            return false;
        } else if (errno != ENOENT) {
            why = Detail::ErrorText(errno);
            return false;
        }
        if (Parse(text).count(path) != 0)
            return true;

        // An unfinished last line is what a crash left behind: drop it rather
        // than let it join this entry.
        const std::size_t lastEnd = text.rfind('\n');
        text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
        text += Encode(path);
        return Replace(directory.Get(), name, text, why);
    }

    const boost::filesystem::path path_;
};

} // namespace

namespace Factory {

std::shared_ptr<Registry> CreateRegistry(const boost::filesystem::path& path)
{
    if (path.empty())
        return nullptr;
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::status(path, ec);
    if (boost::filesystem::exists(status) && !boost::filesystem::is_regular_file(status))
        return nullptr;
    return std::make_shared<FileRegistry>(path);
}

} // namespace Factory

} // namespace Orvex::Logger
