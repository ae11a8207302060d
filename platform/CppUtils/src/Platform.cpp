// Reading the logging configuration an executable at a path carries: libelf
// finds the sections, their bytes are read exactly as stored in the file.
#include "Orvex/LoggerPlatform.h"

#include "Document.h"
#include "OrvexSystem/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Orvex::Logger::Platform {

namespace {

constexpr const char* ConfigSection = "__logger_config";
constexpr const char* PropertyListSection = "__info_plist";

class File {
public:
    explicit File(const char* path)
        : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))
    {
    }
    ~File()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

struct Section {
    bool found = false;
    GElf_Shdr header {};
};

// The section's bytes as stored in the file; false when they are not all there.
bool ReadSection(int fd, off_t fileSize, const Section& section, std::string& bytes)
{
    const GElf_Shdr& h = section.header;
    // The size comes from the file: refuse what no configuration needs before
    // allocating a byte for it.
    if (h.sh_type == SHT_NOBITS || h.sh_size > Detail::MaxDocumentSize || h.sh_offset > static_cast<uint64_t>(fileSize)
        || h.sh_size > static_cast<uint64_t>(fileSize) - h.sh_offset)
        return false;
    bytes.resize(static_cast<std::size_t>(h.sh_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(h.sh_offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FindSections(Elf* elf, Section& config, Section& plist)
{
    std::size_t names = 0;
    if (elf_kind(elf) != ELF_K_ELF || elf_getshdrstrndx(elf, &names) != 0)
        return false;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr)
            continue;
        const char* name = elf_strptr(elf, names, header.sh_name);
        if (name == nullptr)
            continue;
        // The first section of each name counts.
        Section* target = nullptr;
        if (std::strcmp(name, ConfigSection) == 0)
            target = &config;
        else if (std::strcmp(name, PropertyListSection) == 0)
            target = &plist;
        if (target != nullptr && !target->found) {
            target->found = true;
            target->header = header;
        }
    }
    return config.found && plist.found;
}

bool LibelfReady()
{
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

} // namespace

boost::filesystem::path GetRegistryPath()
{
    return boost::filesystem::path(OrvexSystem::LoggerRegistryPath().string());
}

bool GetApplicationIDAndEmbeddedConfig(const boost::filesystem::path& path, std::string& id, Json::Value& config)
{
    if (path.empty() || !LibelfReady())
        return false;
    // Opening a device may already do something (a pty is allocated when
    // /dev/ptmx is opened): look first, open only a regular file, and read
    // only when what was opened is still that file.
    struct stat before;
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    File file(path.c_str());
    struct stat status;
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_dev != before.st_dev || status.st_ino != before.st_ino)
        return false;

    // ELF_C_READ, not a mapping: an executable rewritten while it is read
    // must not end this process with SIGBUS.
    Elf* elf = elf_begin(file.Get(), ELF_C_READ, nullptr);
    if (elf == nullptr)
        return false;
    Section configSection;
    Section plistSection;
    std::string document;
    std::string propertyList;
    const bool read = FindSections(elf, configSection, plistSection)
        && ReadSection(file.Get(), status.st_size, configSection, document)
        && ReadSection(file.Get(), status.st_size, plistSection, propertyList);
    elf_end(elf);
    if (!read)
        return false;

    std::string applicationID;
    Json::Value parsed;
    if (!Detail::ApplicationIDFromPropertyList(propertyList.data(), propertyList.size(), applicationID)
        || !Detail::ParseDocument(document.data(), document.size(), parsed))
        return false;
    id = std::move(applicationID);
    config.swap(parsed);
    return true;
}

} // namespace Orvex::Logger::Platform
