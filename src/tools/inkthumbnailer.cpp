// orvex-ink-thumbnailer: the freedesktop thumbnailer for InkML documents.
// File managers run it as "orvex-ink-thumbnailer -s SIZE INPUT OUTPUT" on
// any file that claims to be InkML, so the reader's bounds hold and every
// failure ends with a message and status 1, never a crash.
#include "OrvexInk/InkPicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int MaxSize = 4096;

int Usage()
{
    std::fprintf(stderr, "usage: orvex-ink-thumbnailer -s SIZE INPUT OUTPUT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int size = 0;
    const char* input = nullptr;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > MaxSize) {
                std::fprintf(stderr, "orvex-ink-thumbnailer: the size must be 1 to %d pixels\n", MaxSize);
                return 2;
            }
            size = static_cast<int>(value);
        } else if (input == nullptr) {
            input = argv[i];
        } else if (output == nullptr) {
            output = argv[i];
        } else {
            return Usage();
        }
    }
    if (size == 0 || input == nullptr || output == nullptr)
        return Usage();

    OrvexInk::Limits limits;
    limits.forDrawing = true; // a picture needs X, Y and F only
    OrvexInk::Document document;
    try {
        document = OrvexInk::ReadFile(input, limits);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex-ink-thumbnailer: %s\n", e.what());
        return 1;
    }
    QString error;
    if (!OrvexInk::WritePng(document, size, QString::fromLocal8Bit(output), &error)) {
        std::fprintf(stderr, "orvex-ink-thumbnailer: cannot write %s: %s\n", output, qPrintable(error));
        return 1;
    }
    return 0;
}
