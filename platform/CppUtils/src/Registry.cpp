// The registry as one text file: a line per registered executable, its path
// percent-encoded so that any byte but NUL survives. Writers append under an
// exclusive flock, readers read under a shared one, so processes registering
// at the same time lose no entry.
#include "Orvex/LoggerRegistry.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Orvex::Logger {

namespace {

std::string Encode(const std::string& path)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(path.size() + 1);
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            line += '%';
            line += Hex[c >> 4];
            line += Hex[c & 0xF];
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    return line;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

bool Lock(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool ReadAll(int fd, std::string& text)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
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
        if (Decode(text.substr(start, end - start), path))
            applications[path] = RegisteredApplication { path };
        start = end + 1;
    }
    return applications;
}

class FileRegistry final : public Registry {
public:
    explicit FileRegistry(boost::filesystem::path path)
        : path_(std::move(path))
    {
    }

    std::map<std::string, RegisteredApplication> GetApplications() const override
    {
        FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        std::string text;
        if (fd.Get() < 0 || !Lock(fd.Get(), LOCK_SH) || !ReadAll(fd.Get(), text))
            return {};
        return Parse(text);
    }

    bool Register(const std::string& path) override
    {
        boost::system::error_code ec;
        boost::filesystem::create_directories(path_.parent_path(), ec);
        FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644));
        if (fd.Get() < 0 || !Lock(fd.Get(), LOCK_EX))
            return false;
        std::string text;
        if (!ReadAll(fd.Get(), text))
            return false;
        if (Parse(text).count(path) != 0)
            return true;
        // Every writer holds the lock, so an unfinished last line is what a
        // crash left behind: drop it rather than let it join this entry.
        if (!text.empty() && text.back() != '\n') {
            const std::size_t keep = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
            if (::ftruncate(fd.Get(), static_cast<off_t>(keep)) != 0)
                return false;
        }
        const std::string line = Encode(path);
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(fd.Get(), line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            written += static_cast<std::size_t>(n);
        }
        return true; // the lock goes with the descriptor
    }

private:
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
