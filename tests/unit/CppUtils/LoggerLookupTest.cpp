// The process-wide lookup: threads asking for loggers while the process names
// its configuration file see either no logger or a working one, never a torn
// state (run it under the tsan preset as well).
#include "Orvex/Logger.h"

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ALoggerLookup, IsSafeFromManyThreadsWhileTheProcessIsConfigured)
{
    OrvexTest::Sandbox sandbox;
    const auto file = sandbox.Root() / "config.json";
    sandbox.WriteFile(
        file, R"({"writers" : {"f" : {"file" : "/var/log/threads.log", "max_size" : 100000, "max_files" : 2}},
                                "contexts" : {"T" : {"level" : 3, "writer" : "f"}}})");

    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                if (Orvex::Logger::Logger* logger = Orvex::Logger::GetLogger("T")) {
                    EXPECT_EQ(logger->GetLevel(), 3);
                    if (i % 100 == 0)
                        logger->Log(3, 0, 0, 0, "thread %d message %d", t, i);
                }
                EXPECT_EQ(Orvex::Logger::GetLogger("Unnamed"), nullptr);
            }
        });
    }
    go.store(true);
    EXPECT_TRUE(Orvex::Logger::ConfigureFromFile(file));
    for (auto& thread : threads)
        thread.join();
    EXPECT_NE(Orvex::Logger::GetLogger("T"), nullptr);
    EXPECT_TRUE(Orvex::Logger::ConfigureFromFile(file)) << "naming the same file again changes nothing";
}

} // namespace
