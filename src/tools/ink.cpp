// tov_ink: writes with an emulated pen from an InkML document (replay),
// keeps what a pen streams as InkML (record), and draws a document as PNG or
// SVG with the thumbnailer's painting (render).
#include "OrvexInk/Ink.h"
#include "OrvexInk/InkPicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int Usage = -1;
constexpr int Failed = 1;

int PrintUsage()
{
    std::printf("usage: tov_ink render FILE.inkml OUT.png|OUT.svg [--size N]\n");
    return Usage;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
            return false;
    }
    return true;
}

int Render(const std::vector<std::string>& args)
{
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--size"))
        return PrintUsage();
    int size = 1024;
    if (args.size() == 4) {
        char* end = nullptr;
        const long value = std::strtol(args[3].c_str(), &end, 10);
        if (end == args[3].c_str() || *end != '\0' || value < 1 || value > 8192) {
            std::fprintf(stderr, "tov_ink: the size must be 1 to 8192 pixels\n");
            return Usage;
        }
        size = static_cast<int>(value);
    }
    const std::string& out = args[1];
    const bool svg = EndsWith(out, ".svg");
    if (!svg && !EndsWith(out, ".png")) {
        std::fprintf(stderr, "tov_ink: %s: the picture's name must end in .png or .svg\n", out.c_str());
        return Usage;
    }
    OrvexInk::Limits limits;
    limits.ignoreUnknownChannels = true;
    OrvexInk::Document document;
    try {
        document = OrvexInk::ReadFile(args[0], limits);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tov_ink: %s\n", e.what());
        return Failed;
    }
    QString error;
    const QString path = QString::fromLocal8Bit(out.c_str());
    if (!(svg ? OrvexInk::WriteSvg(document, size, path, &error) : OrvexInk::WritePng(document, size, path, &error))) {
        std::fprintf(stderr, "tov_ink: cannot write %s: %s\n", out.c_str(), qPrintable(error));
        return Failed;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setlinebuf(stdout);
    setlinebuf(stderr);
    if (argc < 2)
        return PrintUsage();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "render")
        return Render(args);
    return PrintUsage();
}
