// The embedded logging configuration: how the build places it, and what the
// reader makes of good and bad executables.
#include "Orvex/LoggerPlatform.h"

#include "Document.h"
#include "LoggerFixtures.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fcntl.h>
#include <filesystem>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace OrvexTest::LoggerFixtures;
using Orvex::Logger::Platform::GetApplicationIDAndEmbeddedConfig;

// A document that doesn't parse is recorded as a failure with the parser's own messages, but the
// test goes on, so a caller comparing the result may report a second failure after it.
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
}

// Gives the header of the first section with the wanted name, or nothing when libelf can't read
// the file or no section matches. GElf_Shdr is the form of a section header that serves 32-bit and
// 64-bit files alike, and it is copied out, so it stays valid after the file is closed.
std::optional<GElf_Shdr> SectionHeader(const fs::path& path, const char* wanted)
{
    // libelf refuses to open anything until the caller has stated the version it works with.
    elf_version(EV_CURRENT);
    const int fd = ::open(path.c_str(), O_RDONLY);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::optional<GElf_Shdr> found;
    // Section headers hold their names as offsets into a string table; this is the index of the
    // section that holds it.
    std::size_t names = 0;
    if (elf != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
        // Passing null starts the walk at the first real section, and a match ends it before the
        // next step.
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr && !found; scn = elf_nextscn(elf, scn)) {
            GElf_Shdr header;
            const char* name = gelf_getshdr(scn, &header) ? elf_strptr(elf, names, header.sh_name) : nullptr;
            if (name != nullptr && std::string(name) == wanted)
                found = header;
        }
    }
    // The descriptor is released while the file is still open; elf_end accepts the null that a
    // failed elf_begin leaves.
    elf_end(elf);
    ::close(fd);
    return found;
}

// Looks at the document first as text, because parsing loses blanks and the order of members, and
// then as parsed values.
TEST(TheDaemonDocument, IsLaidOutAsDescribed)
{
    const std::string text = ReadBytes(DaemonDocument);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.find("\":"), std::string::npos); // a blank on each side of every colon
    EXPECT_EQ(text.find(":\""), std::string::npos);

    const Json::Value document = ParseJson(text);
    // JsonCpp returns member names sorted, so "contexts" comes first here whatever the file says.
    // The order in the file is checked by the text positions on the next line.
    EXPECT_EQ(document.getMemberNames(), (std::vector<std::string> { "contexts", "writers" }));
    EXPECT_LT(text.find("\"writers\""), text.find("\"contexts\""));
    EXPECT_EQ(document["writers"]["file"]["file"], "/Library/Logs/Orvex/orvexkelvod.log");
    EXPECT_EQ(document["writers"]["file"]["max_size"], 2097152);
    EXPECT_EQ(document["writers"]["file"]["max_files"], 5);
    EXPECT_EQ(document["writers"]["console"], ParseJson(R"({"file" : "stderr"})"));

    // The order the file must keep, which isn't alphabetical: TOV stands before the PenDrv group.
    // The equal count and the search for every name together rule out an additional context.
    const std::vector<std::string> order { "CppUtil", "HID-Driver", "IPC", "KelvoDaemon", "TOV", "PenDrv", "PenDrv-APE",
        "PenDrv-DM", "PenDrv-PM", "PenDrv-U-D", "PenDrv-U-M", "PenDrv-U-P", "SA", "SE" };
    EXPECT_EQ(document["contexts"].size(), order.size());
    std::size_t previous = 0;
    for (const std::string& name : order) {
        // The eight blanks and the opening brace tie the match to the line that opens the context,
        // and the closing quote keeps "PenDrv" from matching "PenDrv-APE".
        const std::size_t at = text.find("        \"" + name + "\" : {\n");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, previous) << name << " is out of order";
        previous = at;
        EXPECT_EQ(document["contexts"][name], ParseJson(R"({"level" : 3, "writer" : "file"})")) << name;
    }
    // Four blanks per level: every line's indentation is a multiple of four.
    std::istringstream lines(text);
    // An empty line fails too: nothing is found, find_first_not_of returns npos, the largest
    // size_t, and that leaves 3 when divided by 4. A line with eight blanks gives 8 % 4 = 0.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.find_first_not_of(' ') % 4, 0u) << line;
}

TEST(TheEmbedding, PlacesTheExactDocumentInAnAllocatedReadOnlySectionAlignedToOneByte)
{
    const auto header = SectionHeader(Carrier, "__logger_config");
    ASSERT_TRUE(header);
    // A PROGBITS section has its bytes in the file, which is what lets the offset and size below
    // cut it out of the carrier.
    EXPECT_EQ(header->sh_type, static_cast<unsigned>(SHT_PROGBITS));
    EXPECT_TRUE(header->sh_flags & SHF_ALLOC);
    EXPECT_FALSE(header->sh_flags & SHF_WRITE);
    EXPECT_FALSE(header->sh_flags & SHF_EXECINSTR);
    // ELF gives 0 and 1 the same meaning, no alignment, so either is accepted.
    EXPECT_LE(header->sh_addralign, 1u);

    const std::string document = ReadBytes(DaemonDocument);
    EXPECT_EQ(header->sh_size, document.size()); // no terminating zero byte
    const std::string carrier = ReadBytes(Carrier);
    EXPECT_EQ(carrier.substr(header->sh_offset, header->sh_size), document);

    const auto plist = SectionHeader(Carrier, "__info_plist");
    ASSERT_TRUE(plist);
    EXPECT_NE(
        carrier.substr(plist->sh_offset, plist->sh_size).find("<key>OrvexLoggerModuleName</key>"), std::string::npos);
}

// Compares parsed values, so this holds whatever the layout of the text; the exact bytes are the
// concern of the placement test.
TEST(TheReader, GivesTheCarriersIDAndDocument)
{
    std::string id;
    Json::Value config;
    ASSERT_TRUE(GetApplicationIDAndEmbeddedConfig(Carrier.string(), id, config));
    EXPECT_EQ(id, CarrierID);
    EXPECT_EQ(config, ParseJson(ReadBytes(DaemonDocument)));
}

// A configuration is a few kilobytes; the reader's limit is far above that,
// and a section beyond it is refused without being read.
TEST(TheReader, AcceptsASectionUpToItsLimitAndRefusesALargerOne)
{
    OrvexTest::Sandbox sandbox;
    const std::string head = R"({"writers" : {}, "contexts" : {}, "padding" : ")";
    for (const std::size_t size :
        { Orvex::Logger::Detail::MaxDocumentSize, Orvex::Logger::Detail::MaxDocumentSize + 1 }) {
        // The 2 makes room for the closing quote and brace. With the 47 characters of head, a size
        // of 1000 would take 951 letters: 47 + 951 + 2. The text is good JSON at both sizes, so
        // only the size can decide the outcome.
        const std::string document = head + std::string(size - head.size() - 2, 'p') + "\"}";
        ASSERT_EQ(document.size(), size);
        MakeExecutable(sandbox.Root() / "big", document, PropertyList("com.example.big"));
        std::string id;
        Json::Value config;
        EXPECT_EQ(GetApplicationIDAndEmbeddedConfig((sandbox.Root() / "big").string(), id, config),
            size <= Orvex::Logger::Detail::MaxDocumentSize)
            << size;
    }
}

TEST(TheReader, RefusesWhatCarriesNoUsableConfiguration)
{
    OrvexTest::Sandbox sandbox;
    const fs::path root = sandbox.Root();
    const std::string doc = R"({"writers" : {}, "contexts" : {}})";
    const std::string plist = PropertyList("com.example.app");

    // Files whose content is set directly.
    const std::string carrier = ReadBytes(Carrier);
    // The cut points below come from the carrier's real section offset, so they follow the binary
    // when its layout changes.
    const auto configHeader = SectionHeader(Carrier, "__logger_config");
    ASSERT_TRUE(configHeader);
    struct Raw {
        const char* name;
        std::string bytes;
    };
    // The magic is written as two literals because E is a hexadecimal digit and would otherwise be
    // read as part of the \x escape. Forty bytes end inside the ELF header, which takes 52 bytes
    // in a 32-bit file and 64 in a 64-bit one. The truncated files keep the magic, so they must be
    // refused by a later check.
    const Raw raws[] = {
        { "empty", "" },
        { "text", "#!/bin/sh\necho not an executable\n" },
        { "elf-magic-only",
            "\x7f"
            "ELF" },
        { "truncated-in-header", carrier.substr(0, 40) },
        { "truncated-before-sections", carrier.substr(0, configHeader->sh_offset) },
        { "truncated-in-section", carrier.substr(0, configHeader->sh_offset + configHeader->sh_size / 2) },
        { "truncated-before-section-table", carrier.substr(0, carrier.size() / 2) },
        { "truncated-by-one", carrier.substr(0, carrier.size() - 1) },
    };
    for (const Raw& raw : raws)
        WriteBytes(root / raw.name, raw.bytes);

    // Copies of a plain program with the sections objcopy adds.
    struct Built {
        const char* name;
        // No value means no such section, as in "no-config"; an empty string means a section
        // without content, as in "empty-config".
        std::optional<std::string> config;
        std::optional<std::string> plist;
    };
    // Apart from "no-sections", each row spoils one section and keeps the other good, so the
    // refusal can be put down to that one. "json-then-more" and "json-with-nul" begin with a
    // complete document, so the reader must also look at what follows it. The length 15 counts the
    // 11 characters of "com.example", the zero byte and "app"; without it the string would end at
    // the zero byte.
    const Built builts[] = {
        { "no-sections", std::nullopt, std::nullopt },
        { "no-config", std::nullopt, plist },
        { "no-plist", doc, std::nullopt },
        { "not-json", "this is not JSON", plist },
        { "json-array", "[1, 2, 3]", plist },
        { "json-cut-short", doc.substr(0, doc.size() - 1), plist },
        { "json-then-more", doc + " {}", plist },
        { "json-with-nul", doc + std::string(1, '\0'), plist },
        { "json-too-deep", std::string(100000, '[') + std::string(100000, ']'), plist },
        { "several-megabytes-not-json", std::string(5 << 20, 'x'), plist },
        { "empty-config", "", plist },
        { "plist-not-xml", doc, "not a property list" },
        { "plist-without-id", doc, "<plist version=\"1.0\"><dict><key>A</key><string>b</string></dict></plist>" },
        { "plist-empty-id", doc, PropertyList("") },
        { "plist-id-with-nul", doc, PropertyList(std::string("com.example\0app", 15)) },
        { "plist-id-not-text", doc,
            "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>4</integer></dict></plist>" },
        { "plist-an-array", doc, "<plist version=\"1.0\"><array><string>x</string></array></plist>" },
    };
    for (const Built& built : builts)
        MakeExecutable(root / built.name, built.config, built.plist);

    // Besides the prepared files: a path that doesn't exist, a directory, a device and an empty
    // path.
    std::vector<fs::path> paths { root / "missing", root, "/dev/null", "" };
    for (const Raw& raw : raws)
        paths.push_back(root / raw.name);
    for (const Built& built : builts)
        paths.push_back(root / built.name);

    for (const fs::path& path : paths) {
        // Both results start with a recognisable value, to show that a refusal leaves the caller's
        // variables as they were.
        std::string id = "untouched";
        Json::Value config = "untouched";
        EXPECT_FALSE(GetApplicationIDAndEmbeddedConfig(path.string(), id, config)) << path;
        EXPECT_EQ(id, "untouched") << path;
        EXPECT_EQ(config, "untouched") << path;
    }

    // The control: the same way of building, with good content, is read.
    MakeExecutable(root / "good", doc, plist);
    std::string id;
    Json::Value config;
    EXPECT_TRUE(GetApplicationIDAndEmbeddedConfig((root / "good").string(), id, config));
    EXPECT_EQ(id, "com.example.app");
}

// Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
// here. A reader that waited would hang the test instead of failing it.
TEST(TheReader, DoesNotBlockOnAFifo)
{
    OrvexTest::Sandbox sandbox;
    const fs::path fifo = sandbox.Root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string id;
    Json::Value config;
    EXPECT_FALSE(GetApplicationIDAndEmbeddedConfig(fifo.string(), id, config));
}

} // namespace
