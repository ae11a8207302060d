// logger_dump run as a program: exact standard output, nothing on standard
// error, status 0 whatever it is given.
#include "LoggerFixtures.h"
#include "Orvex/LoggerRegistry.h"
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace OrvexTest::LoggerFixtures;

// Runs the built logger_dump against a sandbox and compares its entire output with text printed by
// the same JSON library. A test first prepares files, intact or damaged, and either names one as
// an argument or enters several in the sandbox's registry; the program is run after that. The
// documents put into the files are also the source of the expected text. The last test holds the
// manual page's example against the output for a real program.
const std::string LoggerDump = ORVEX_BIN_DIR "/logger_dump";
const std::string EmptyObject = Json::Value(Json::objectValue).toStyledString();

// Text that does not parse fails the test but does not stop it, since a function returning a value
// cannot use the ASSERT macros.
Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
}

class LoggerDumpTest : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox_;

    // Without arguments the program lists the registry; with one it reads that file. Status and
    // standard error are checked here on every run, so the tests compare just the output.
    OrvexTest::ProcessResult Dump(std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), LoggerDump);
        OrvexTest::ProcessResult result = OrvexTest::Run(arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
        return result;
    }

    // Enters the paths in the order given, through the library and in the file the program will
    // read. The files themselves need not exist or be usable.
    void Register(const std::vector<fs::path>& paths)
    {
        auto registry
            = Orvex::Logger::Factory::CreateRegistry(sandbox_.Under("/var/lib/orvex/logger-registry").string());
        ASSERT_TRUE(registry);
        for (const fs::path& path : paths)
            ASSERT_TRUE(registry->Register(path.string()));
    }

    // Each document is parsed and printed again, so its spacing in the test does not matter.
    // Json::Value keeps members sorted by name, which settles the order of the IDs.
    static std::string Expected(const std::map<std::string, std::string>& documents)
    {
        Json::Value result(Json::objectValue);
        for (const auto& [id, text] : documents)
            result[id] = ParseJson(text);
        return result.toStyledString();
    }
};

TEST_F(LoggerDumpTest, PrintsAnEmptyObjectForAnEmptyRegistryAndChangesNothing)
{
    // Pins the exact text, newline included, because the other tests compare with the constant and
    // not with a literal.
    EXPECT_EQ(EmptyObject, "{}\n");
    EXPECT_EQ(Dump().out, EmptyObject);
    // The sandbox started empty, so this shows that listing a registry that does not exist does
    // not create it.
    EXPECT_TRUE(fs::is_empty(sandbox_.Root()));
}

TEST_F(LoggerDumpTest, PrintsAnEmptyObjectWhenTheRegistryCannotBeOpened)
{
    // The registry is a plain file; a directory of that name exists but cannot be read as one.
    fs::create_directories(sandbox_.Under("/var/lib/orvex/logger-registry"));
    EXPECT_EQ(Dump().out, EmptyObject);
}

TEST_F(LoggerDumpTest, PrintsTheCarriersDocumentKeyedByItsID)
{
    EXPECT_EQ(Dump({ Carrier.string() }).out, Expected({ { CarrierID, ReadBytes(DaemonDocument) } }));
}

TEST_F(LoggerDumpTest, IgnoresArgumentsAfterTheFirst)
{
    const std::string expected = Expected({ { CarrierID, ReadBytes(DaemonDocument) } });
    // A good file with an ID of its own: if it is absent from the output, that is due to its place
    // among the arguments and not to its contents.
    MakeExecutable(
        sandbox_.Root() / "other", R"({"writers" : {}, "contexts" : {}})", PropertyList("com.example.other"));
    EXPECT_EQ(Dump({ Carrier.string(), (sandbox_.Root() / "other").string() }).out, expected);
    EXPECT_EQ(Dump({ Carrier.string(), "--help", "-v" }).out, expected);
    // With the missing file first, the result is empty: the program does not go on to the next
    // argument in search of a usable one.
    EXPECT_EQ(Dump({ (sandbox_.Root() / "missing").string(), Carrier.string() }).out, EmptyObject);
}

TEST_F(LoggerDumpTest, TakesAnArgumentAsAPathEvenWhenItLooksLikeAnOption)
{
    // No file has these names, so taking them as paths gives the empty object. A usage text would
    // fail the comparison.
    for (const std::string argument : { "--help", "-h", "" })
        EXPECT_EQ(Dump({ argument }).out, EmptyObject) << argument;
}

TEST_F(LoggerDumpTest, PrintsEveryRegisteredApplicationAndPassesOverThoseWithoutAConfiguration)
{
    const fs::path other = sandbox_.Root() / "other";
    const std::string otherDocument
        = R"({"writers" : {"e" : {"file" : "stderr"}}, "contexts" : {"X" : {"level" : 4, "writer" : "e"}}})";
    MakeExecutable(other, otherDocument, PropertyList("com.example.other"));
    // Two of the six carry a configuration. The others are a missing file, a directory, a program
    // without one and an empty path, and none of them may stop the listing or add to it.
    Register({ Carrier, other, sandbox_.Root() / "gone", sandbox_.Root(), Client, "" });
    EXPECT_EQ(
        Dump().out, Expected({ { CarrierID, ReadBytes(DaemonDocument) }, { "com.example.other", otherDocument } }));
}

TEST_F(LoggerDumpTest, KeepsTheLaterOfTwoRegisteredPathsWithOneID)
{
    const std::string first = R"({"writers" : {}, "contexts" : {}, "which" : "a"})";
    const std::string second = R"({"writers" : {}, "contexts" : {}, "which" : "b"})";
    MakeExecutable(sandbox_.Root() / "b-later", second, PropertyList("com.example.same"));
    MakeExecutable(sandbox_.Root() / "a-earlier", first, PropertyList("com.example.same"));
    // Registered in the other order: the listing's key order decides.
    Register({ sandbox_.Root() / "b-later", sandbox_.Root() / "a-earlier" });
    // Both files claim one ID, and an ID has room for one document. In key order a-earlier is read
    // first and b-later replaces it, so "which" is "b" although b-later was registered first.
    EXPECT_EQ(Dump().out, Expected({ { "com.example.same", second } }));
}

TEST_F(LoggerDumpTest, ListsACarrierThatHasLogged)
{
    // Register is not called here: the carrier has to enter itself in the registry when it logs.
    ASSERT_EQ(OrvexTest::Run({ Carrier.string(), "KelvoDaemon", "3", "hello" }).exitStatus, 0);
    EXPECT_EQ(Dump().out, Expected({ { CarrierID, ReadBytes(DaemonDocument) } }));
}

TEST_F(LoggerDumpTest, PrintsAnEmptyObjectForBadInput)
{
    const fs::path root = sandbox_.Root();
    WriteBytes(root / "empty", "");
    WriteBytes(root / "text", "plain text\n");
    const std::string carrier = ReadBytes(Carrier);
    // The first third keeps a genuine beginning, but what its header points to further on may lie
    // past the end of the file.
    WriteBytes(root / "truncated", carrier.substr(0, carrier.size() / 3));
    // The bytes before 0x18 stay as they were, so the file still starts like an ELF file and is
    // not turned away at its first bytes.
    std::string corrupt = carrier;
    for (std::size_t i = 0x18; i < 0x40; ++i) // the header's offsets: section table and the like
        corrupt[i] = static_cast<char>(0xff);
    WriteBytes(root / "corrupt", corrupt);
    // 6 << 20 is 6,291,456 opening braces: far more than 1 MiB, and not valid JSON either, as none
    // is closed.
    MakeExecutable(root / "several-megabytes", std::string(6 << 20, '{'), PropertyList("com.example.big"));
    MakeExecutable(root / "not-json", "not json at all", PropertyList("com.example.bad"));

    for (const fs::path& path : { root, root / "missing", root / "empty", root / "text", root / "truncated",
             root / "corrupt", root / "several-megabytes", root / "not-json", Client }) {
        EXPECT_EQ(Dump({ path.string() }).out, EmptyObject) << path;
    }
}

// Whatever else the registry names, each path is read on its own: crafted
// sizes of sections and section counts (refused unread), a device
// and a FIFO (never opened), a line holding a NUL (which, cut there, would
// name a good file) are left out, and the good files before and after them
// are printed.
TEST_F(LoggerDumpTest, PrintsTheGoodFilesWhateverElseIsRegistered)
{
    const fs::path root = sandbox_.Root();
    const std::string first = R"({"writers" : {}, "contexts" : {}, "which" : "first"})";
    const std::string last = R"({"writers" : {}, "contexts" : {}, "which" : "last"})";
    MakeExecutable(root / "a-good", first, PropertyList("com.example.first"));
    MakeExecutable(root / "z-good", last, PropertyList("com.example.last"));
    // Must exist and be good: were the registry's line for it cut at the NUL, this file would be
    // read and its ID would appear in the output.
    MakeExecutable(root / "e-good", first, PropertyList("com.example.cut-at-nul"));
    // The claims are 100 GiB, 2 GiB and 1,048,577 bytes, the last a single byte over 1 MiB. The
    // documents are valid, so the claimed size alone keeps these files out.
    for (const auto& [name, size] : { std::pair { "b-bomb", uint64_t { 100 } << 30 },
             { "c-bomb", uint64_t { 2 } << 30 }, { "c-just-too-large", uint64_t { 1 << 20 } + 1 } }) {
        MakeExecutable(root / name, first, PropertyList(std::string("com.example.") + name));
        ClaimSectionSize(root / name, "__logger_config", size);
    }
    MakeExecutable(root / "c-names-bomb", first, PropertyList("com.example.names-bomb"));
    ClaimSectionSize(root / "c-names-bomb", ".shstrtab", uint64_t { 100 } << 30);
    MakeExecutable(root / "c-table-bomb", first, PropertyList("com.example.table-bomb"));
    // At 64 bytes for an ELF64 section header, this count claims a table of 1,920,000,000 bytes.
    ClaimSectionCount(root / "c-table-bomb", 30'000'000);
    // Opening a FIFO to read normally blocks until a writer comes, and none does here, so a
    // program that opened it would hang.
    ASSERT_EQ(::mkfifo((root / "d-fifo").c_str(), 0644), 0);

    // Written directly, since the lines must stand exactly as given: %00 is the escaped NUL. A
    // good file comes before the bad entries and another after them, to show that the listing goes
    // on past each.
    sandbox_.WriteFile(sandbox_.Under("/var/lib/orvex/logger-registry"),
        "/dev/ptmx\n" + (root / "a-good").string() + "\n" + (root / "b-bomb").string() + "\n"
            + (root / "c-bomb").string() + "\n" + (root / "c-just-too-large").string() + "\n"
            + (root / "c-names-bomb").string() + "\n" + (root / "c-table-bomb").string() + "\n"
            + (root / "d-fifo").string() + "\n" + (root / "e-good").string() + "%00/x\n" + (root / "z-good").string()
            + "\n");
    // A string table claiming 100 GiB is not loaded: the two names wanted are
    // read where they are, and that file is printed too.
    EXPECT_EQ(Dump().out,
        Expected(
            { { "com.example.first", first }, { "com.example.names-bomb", first }, { "com.example.last", last } }));
}

TEST_F(LoggerDumpTest, ShowsInItsManualPageWhatItReallyPrints)
{
    // The page's example, where a line "..." stands for lines left out.
    const std::string page = ReadBytes(ORVEX_SOURCE_DIR "/packaging/man/logger_dump.1.scd");
    // The example begins on the line after the command and runs to the closing fence. Both marks
    // must stay in the page for the test to find it.
    const std::size_t command = page.find("$ logger_dump ");
    ASSERT_NE(command, std::string::npos);
    const std::size_t start = page.find('\n', command) + 1;
    std::vector<std::string> example;
    std::istringstream in(page.substr(start, page.find("```", start) - start));
    for (std::string line; std::getline(in, line);)
        example.push_back(line);

    std::vector<std::string> real;
    // The example shows this program's real configuration, so a change to that configuration can
    // require a change to the page.
    std::istringstream out(Dump({ ORVEX_BIN_DIR "/orvexkelvod" }).out);
    for (std::string line; std::getline(out, line);)
        real.push_back(line);

    std::size_t next = 0;
    for (std::size_t i = 0; i < example.size(); ++i) {
        if (example[i].find_first_not_of('\t') != std::string::npos
            && example[i].substr(example[i].find_first_not_of('\t')) == "...") {
            // The line after "..." says where to resume, so "..." cannot come last in the example.
            ASSERT_LT(i + 1, example.size());
            // Skips to the first real line equal to the one after "...". With the example "{",
            // "...", "}" and the output "{", "a", "}", next goes from 1 to 2. If there is no such
            // line, next reaches the end and the check below reports it.
            while (next < real.size() && real[next] != example[i + 1])
                ++next;
            continue;
        }
        ASSERT_LT(next, real.size()) << "the example goes on after the output ends: " << example[i];
        EXPECT_EQ(example[i], real[next]) << "example line " << i + 1;
        ++next;
    }
    // Catches output left over at the end, which the loop, led by the example's lines, would not
    // notice.
    EXPECT_EQ(next, real.size()) << "the output goes on after the example ends";
}

} // namespace
