// Every input the InkML reader's fuzz campaigns kept, through the fuzz
// target itself: each is read or refused within the reader's bounds, and
// what it reads writes and reads back unchanged (the target aborts if not).
// Under the sanitizer presets this replays the corpus as regression seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(TheInkReadersCorpus, IsReadOrRefusedInputByInputAndWhatIsReadWritesBackUnchanged)
{
    const std::filesystem::path corpus = std::filesystem::path(ORVEX_SOURCE_DIR) / "fuzz/InkReader/corpus";
    size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no corpus in " << corpus;
}
