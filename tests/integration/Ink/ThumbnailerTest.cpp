// The thumbnailer as a file manager runs it, on what a file manager may meet:
// every hostile file ends fast with status 1 and a reason, within a bounded
// address space, never by a signal; a page gives a PNG in the page's aspect.
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true; // a sanitizer reserves terabytes of address space
#else
constexpr bool Sanitized = false;
#endif

const std::string Thumbnailer = std::string(ORVEX_BIN_DIR) + "/orvex-ink-thumbnailer";

// Runs the thumbnailer in at most 512 MiB of address space.
OrvexTest::ProcessResult Thumbnail(const fs::path& in, const fs::path& out, const std::string& size = "256")
{
    OrvexTest::ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    // The shell counts this limit in KiB: 524288 KiB is 512 MiB. It is set before the exec, so the
    // thumbnailer inherits it.
    const std::string limit = Sanitized ? "" : "ulimit -v 524288; ";
    // The program, size and paths go in as $0 to $3, not spliced into the script, so a space or
    // quote in a path does no harm. The exec puts the thumbnailer in the shell's place: its own
    // exit status or signal is what the caller sees.
    return OrvexTest::Run({ "/bin/sh", "-c", limit + "exec \"$0\" -s \"$1\" \"$2\" \"$3\"", Thumbnailer, size,
                              in.string(), out.string() },
        options);
}

// Reads width and height from the header alone. A short file or a wrong signature gives { 0, 0 },
// which no expected size equals.
std::pair<uint32_t, uint32_t> PngSize(const fs::path& png)
{
    const std::string bytes = OrvexTest::Sandbox::ReadFile(png);
    // 24 bytes reach to the end of the height: signature 8, chunk length 4, chunk type 4, width 4,
    // height 4.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return { 0, 0 };
    // Big-endian, as PNG stores it. The cast to uint8_t comes first because char may be signed:
    // the last byte of a width of 181 is 0xB5, which would otherwise widen to 0xFFFFFFB5.
    auto be = [&](size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16)
            | (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    return { be(16), be(20) };
}

TEST(TheThumbnailer, DrawsAPageInItsAspect)
{
    OrvexTest::Sandbox sandbox(false);
    const fs::path out = sandbox.Root() / "out.png";
    const auto result = Thumbnail(fs::path(ORVEX_FIXTURES_DIR) / "ink" / "word.inkml", out);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(PngSize(out), (std::pair<uint32_t, uint32_t> { 181, 256 })); // 210 x 297 mm
    // Writes over the first picture, so a run that left the file alone would show up as 181 x 256
    // below.
    const auto wide = Thumbnail(fs::path(ORVEX_FIXTURES_DIR) / "ink" / "word.inkml", out, "1024");
    EXPECT_EQ(wide.exitStatus, 0) << wide.err;
    // The size given is the longer side's: 1024 * 210 / 297 is 724.04, as 256 gave 181.01 above.
    EXPECT_EQ(PngSize(out), (std::pair<uint32_t, uint32_t> { 724, 1024 }));
}

TEST(TheThumbnailer, EndsFastOnHostileFiles)
{
    OrvexTest::Sandbox sandbox(false);
    const fs::path root = sandbox.Root();
    const std::string ns = "<ink xmlns='http://www.w3.org/2003/InkML'>";
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE ink [<!ENTITY a 'lollollollollollollollollollol'>";
    // Ten entities, b to k, hold ten references each to the letter before, so &k; stands for 10^10
    // copies of a.
    for (char c = 'b'; c <= 'k'; ++c) {
        laughs += std::string("<!ENTITY ") + c + " '";
        for (int i = 0; i < 10; ++i)
            laughs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += "'>";
    }
    // In an attribute's value, entity references are expanded whatever the
    // parser's options say.
    const std::string inAttribute
        = laughs + "]><ink xmlns='http://www.w3.org/2003/InkML' a='&k;'><trace>1 2</trace></ink>";
    // Closes the declaration that inAttribute copied while it was still open, so this has to come
    // after that copy.
    laughs += "]><ink><trace>&k;</trace></ink>";
    std::string million = ns;
    // A million traces of 18 bytes make 18 MB: within this reserve, and below the 64 MiB file
    // limit, so that the trace count is what refuses the file.
    million.reserve(20 << 20);
    for (int i = 0; i < 1000000; ++i)
        million += "<trace>1 2</trace>";
    million += "</ink>";
    std::string deep = ns;
    for (int i = 0; i < 100000; ++i)
        deep += "<traceGroup>";

    struct Case {
        const char* what;
        // Called just before the case's run; it makes the input and returns its path.
        std::function<fs::path()> make;
        const char* reason;
    };
    const Case cases[] = {
        { "a PNG",
            [&] {
                sandbox.WriteFile(root / "a.inkml", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
                return root / "a.inkml";
            },
            "not a well-formed XML document" },
        { "entity expansion",
            [&] {
                sandbox.WriteFile(root / "b.inkml", laughs);
                return root / "b.inkml";
            },
            "document type declaration" },
        { "entity expansion in an attribute",
            [&] {
                sandbox.WriteFile(root / "b2.inkml", inAttribute);
                return root / "b2.inkml";
            },
            "document type declaration" },
        { "an external entity",
            [&] {
                sandbox.WriteFile(root / "c.inkml",
                    "<!DOCTYPE ink [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" + ns + "<trace>&x;</trace></ink>");
                return root / "c.inkml";
            },
            "document type declaration" },
        { "a million traces",
            [&] {
                sandbox.WriteFile(root / "d.inkml", million);
                return root / "d.inkml";
            },
            "more than 200000 traces" },
        { "numbers out of range",
            [&] {
                // 1e999 is beyond a double, whose largest value is about 1.8e308.
                sandbox.WriteFile(root / "e.inkml", ns + "<trace>1e999 2, 3 4</trace></ink>");
                return root / "e.inkml";
            },
            "out of range" },
        { "nesting without end",
            [&] {
                sandbox.WriteFile(root / "f.inkml", deep);
                return root / "f.inkml";
            },
            "deeper" },
        { "1 GB",
            [&] {
                sandbox.WriteFile(root / "g.inkml", ns);
                // Grows the file to 1 GiB without writing the data, 16 times the accepted size and
                // twice the address space allowed.
                fs::resize_file(root / "g.inkml", 1ull << 30);
                return root / "g.inkml";
            },
            "larger than 64 MiB" },
        { "a folder",
            [&] {
                fs::create_directories(root / "h.inkml");
                return root / "h.inkml";
            },
            "is a directory" },
        { "a FIFO without a writer",
            [&] {
                ::mkfifo((root / "i.inkml").c_str(), 0600);
                // A blocking open for reading would wait here for a writer that never comes, and
                // the case would fail on time.
                return root / "i.inkml";
            },
            "not a well-formed XML document" },
        { "missing", [&] { return root / "none.inkml"; }, "cannot open" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = c.make();
        // The clock starts after the input is made, so writing the large files does not count.
        const auto start = std::chrono::steady_clock::now();
        const auto result = Thumbnail(in, root / "out.png");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    // Needs a.inkml from the first case. A size of 0 is a usage error with status 2, apart from
    // the 1 of a bad file.
    const auto usage = Thumbnail(root / "a.inkml", root / "out.png", "0");
    EXPECT_EQ(usage.exitStatus, 2) << usage.err;
}

} // namespace
