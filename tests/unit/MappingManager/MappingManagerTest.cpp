// The mapping manager against the real pen service hosted in the test: each
// change of the user's config file, however an editor writes it, and of the
// screen's aspect reaches the service's mapping sink (the HID driver's place).
#include "OrvexMappingManager/MappingManager.h"

#include "LogindMock.h"
#include "OrvexTOVAPI.h"
#include "PenServiceHost.h"
#include "PrivateBus.h"
#include "Sandbox.h"
#include "ScopedEnv.h"
#include "TovService.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the HID driver would be told, one line per mapping.
class RecordingMappingSink : public PenMappingSink {
public:
    void MappingChanged(const pen_library_mapping_t* m) override
    {
        std::string line = "withdrawn";
        if (m != nullptr)
            line = "area " + std::to_string(m->area_width) + "x" + std::to_string(m->area_height) + " rotation "
                + std::to_string(m->rotation) + " keep-aspect " + std::to_string(m->keep_aspect) + " "
                + std::to_string(m->aspect_width) + ":" + std::to_string(m->aspect_height);
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // The last line once it is `expected`, or the last line after a while.
    std::string WaitFor(const std::string& expected)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !lines_.empty() && lines_.back() == expected; });
        return lines_.empty() ? "" : lines_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

} // namespace

TEST(AMappingManager, HandsEveryChangeOfTheConfigFileAndTheScreenToThePenService)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("c1", ::geteuid(), true); // the user at the machine
    const fs::path config = sandbox.Under("/home/user/.config");
    OrvexTest::ScopedEnv xdg("XDG_CONFIG_HOME", config.string()); // not there yet
    const fs::path file = config / "orvex" / "stylus.conf";
    auto host = std::make_unique<OrvexTest::PenServiceHost>();
    auto sink = std::make_shared<RecordingMappingSink>();
    host->Service().SetMappingSink(sink);

    auto manager = OrvexMappingManager::Create();
    ASSERT_TRUE(manager->Start());
    const std::string whole = "area 21000x29700 rotation 0 keep-aspect 0 0:0";
    EXPECT_EQ(sink->WaitFor(whole), whole) << "no file: the whole page";

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string mapping;
    };
    const Step steps[] = {
        { "the file created with its directory", [&] { Write(file, "rotation = 90\n"); },
            "area 21000x29700 rotation 90 keep-aspect 0 0:0" },
        { "edited in place", [&] { Write(file, "rotation = 180\n"); },
            "area 21000x29700 rotation 180 keep-aspect 0 0:0" },
        { "replaced by a rename, as editors save",
            [&] {
                Write(file.parent_path() / ".stylus.conf.swp", "area = 0 0 100 100\n");
                fs::rename(file.parent_path() / ".stylus.conf.swp", file);
            },
            "area 10000x10000 rotation 0 keep-aspect 0 0:0" },
        { "the aspect lock without an aspect: the screen has none yet", [&] { Write(file, "keep-aspect = yes\n"); },
            "area 21000x29700 rotation 0 keep-aspect 1 0:0" },
        { "the session's screen appears", [&] { manager->SetScreenAspect(1920, 1200); },
            "area 21000x29700 rotation 0 keep-aspect 1 1920:1200" },
        { "the screen turns", [&] { manager->SetScreenAspect(1200, 1920); },
            "area 21000x29700 rotation 0 keep-aspect 1 1200:1920" },
        { "the file's aspect wins", [&] { Write(file, "keep-aspect = yes\naspect = 4:3\n"); },
            "area 21000x29700 rotation 0 keep-aspect 1 4:3" },
        { "the file removed", [&] { fs::remove(file); }, whole },
        { "its directory removed and made again",
            [&] {
                fs::remove_all(file.parent_path());
                Write(file, "rotation = 270\n");
            },
            "area 21000x29700 rotation 270 keep-aspect 0 0:0" },
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(sink->WaitFor(step.mapping), step.mapping) << step.what;
    }

    // The pen service restarts (the mapping went with the old connection):
    // the mapping is there again for the first pen that becomes available.
    host.reset();
    host = std::make_unique<OrvexTest::PenServiceHost>();
    auto again = std::make_shared<RecordingMappingSink>();
    host->Service().SetMappingSink(again);
    OrvexPenEmulatorHandle emulator = 0;
    ASSERT_EQ(OrvexPenEmulatorCreate("test", &emulator), 0);
    OrvexPenEmulatorPenHandle pen = 0;
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "BACK", 1, 1, &pen), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    const std::string turned = "area 21000x29700 rotation 270 keep-aspect 0 0:0";
    EXPECT_EQ(again->WaitFor(turned), turned) << "handed again after the service's restart";

    manager->Stop();
    EXPECT_EQ(again->WaitFor("withdrawn"), "withdrawn") << "the session went inactive";
    OrvexPenEmulatorRelease(emulator);
}
