// Every input a fuzz campaign kept (the corpus that ORVEX_FUZZ_CORPUS names,
// the suite ORVEX_FUZZ_SUITE),
// through the fuzz target itself, built without the fuzzer: a target traps or
// aborts on what it must not see, so each input runs here as a regression
// seed, under the sanitizer presets too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(ORVEX_FUZZ_SUITE, RunsThroughTheFuzzTargetInputByInput)
{
    const std::filesystem::path corpus = ORVEX_FUZZ_CORPUS;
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
