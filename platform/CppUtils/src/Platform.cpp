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

// Far more sections than any executable has. libelf sets memory aside for
// every section the header claims as soon as it opens a file, so a file
// claiming more is refused before libelf sees it.
constexpr uint64_t MaxSections = 65536;

struct Section {
    bool found = false;
    GElf_Shdr header {};
};

bool ReadAt(int fd, uint64_t offset, void* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(data) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

uint64_t Field(const unsigned char* bytes, std::size_t size, bool bigEndian)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = (value << 8) | bytes[bigEndian ? i : size - 1 - i];
    return value;
}

// The number of sections the ELF header of `fd` claims, read without libelf;
// false when there is no ELF header to read it from.
bool ClaimedSectionCount(int fd, uint64_t& count)
{
    unsigned char header[64];
    if (!ReadAt(fd, 0, header, EI_NIDENT) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
        return false;
    const bool wide = header[EI_CLASS] == ELFCLASS64;
    const bool bigEndian = header[EI_DATA] == ELFDATA2MSB;
    if (!ReadAt(fd, 0, header, wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
        return false;
    const uint64_t sectionTable = wide ? Field(header + 0x28, 8, bigEndian) : Field(header + 0x20, 4, bigEndian);
    count = wide ? Field(header + 0x3C, 2, bigEndian) : Field(header + 0x30, 2, bigEndian);
    if (count != 0 || sectionTable == 0)
        return true;
    // More than fit in the header: the count is the size field of section 0.
    unsigned char size[8];
    if (!ReadAt(fd, sectionTable + (wide ? 0x20 : 0x14), size, wide ? 8 : 4))
        return false;
    count = Field(size, wide ? 8 : 4, bigEndian);
    return true;
}

// Whether section `header` is named `wanted`, read from the file without
// loading the whole string table (whose size, too, comes from the file).
bool SectionNameIs(int fd, const GElf_Shdr& names, const GElf_Shdr& header, const char* wanted)
{
    const std::size_t length = std::strlen(wanted);
    if (names.sh_type == SHT_NOBITS || header.sh_name >= names.sh_size || names.sh_size - header.sh_name < length + 1)
        return false;
    char bytes[32];
    if (length + 1 > sizeof bytes || !ReadAt(fd, names.sh_offset + header.sh_name, bytes, length + 1))
        return false;
    return std::memcmp(bytes, wanted, length) == 0 && bytes[length] == '\0';
}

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
    return ReadAt(fd, h.sh_offset, bytes.data(), bytes.size());
}

bool FindSections(int fd, Elf* elf, Section& config, Section& plist)
{
    std::size_t names = 0;
    GElf_Shdr namesHeader;
    if (elf_kind(elf) != ELF_K_ELF || elf_getshdrstrndx(elf, &names) != 0
        || gelf_getshdr(elf_getscn(elf, names), &namesHeader) == nullptr)
        return false;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr)
            continue;
        // The first section of each name counts.
        Section* target = nullptr;
        if (!config.found && SectionNameIs(fd, namesHeader, header, ConfigSection))
            target = &config;
        else if (!plist.found && SectionNameIs(fd, namesHeader, header, PropertyListSection))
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
    uint64_t sections = 0;
    if (!ClaimedSectionCount(file.Get(), sections) || sections > MaxSections)
        return false;
    Elf* elf = elf_begin(file.Get(), ELF_C_READ, nullptr);
    if (elf == nullptr)
        return false;
    Section configSection;
    Section plistSection;
    std::string document;
    std::string propertyList;
    const bool read = FindSections(file.Get(), elf, configSection, plistSection)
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
