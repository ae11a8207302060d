// The HID driver against the real input subsystem: run inside a VM booted
// with this machine's kernel (tests/support/run-in-vm), as root there. What
// the driver writes is read back from /dev/input/event* with libevdev, and
// with libinput's own tool.
#include "OrvexHID/Driver.h"

#include "AttachedPen.h"
#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"
#include "PenServiceHost.h"
#include "Sandbox.h"
#include "TovService.h"

#include <libevdev/libevdev.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds made-up pen samples to a running driver and compares what the kernel then reports with
// exact expected text. At, With, Eraser and Away build the samples, the driver turns them into
// events of a stylus for each serial, and EvdevReader renders those events as one string a frame.
// A reader sees only what is sent after it has opened the node, so the tests open it before the
// samples they want to read. Each test gets its own driver from the fixture, which also stops it.
constexpr const char* Serial = "SN-VM-1";
constexpr const char* PenName = "Orvex Test Pen";

// The device's events, one frame a line, as names and values.
class EvdevReader {
public:
    explicit EvdevReader(const std::string& node)
    {
        // Without O_NONBLOCK Frames would hang on an empty queue; with it libevdev reports -EAGAIN
        // there and the loop ends.
        fd_ = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && libevdev_new_from_fd(fd_, &device_) != 0)
            device_ = nullptr;
    }
    ~EvdevReader()
    {
        libevdev_free(device_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    libevdev* Device() const { return device_; }

    // Every frame queued so far, but for the keep-alive's (a timestamp
    // alone), which come at their own pace between the driver's writes.
    std::vector<std::string> Frames()
    {
        std::vector<std::string> frames;
        std::ostringstream frame;
        input_event event {};
        int status;
        while ((status = libevdev_next_event(device_, LIBEVDEV_READ_FLAG_NORMAL, &event))
            == LIBEVDEV_READ_STATUS_SUCCESS) {
            if (event.type == EV_SYN && event.code == SYN_REPORT) {
                if (frame.str().rfind("MSC_TIMESTAMP=", 0) != 0 || frame.str().find(' ') != std::string::npos)
                    frames.push_back(frame.str());
                frame.str("");
                continue;
            }
            if (!frame.str().empty())
                frame << ' ';
            frame << libevdev_event_code_get_name(event.type, event.code) << '=' << event.value;
        }
        if (status == LIBEVDEV_READ_STATUS_SYNC)
            frames.push_back("SYN_DROPPED");
        return frames;
    }

private:
    int fd_ = -1;
    libevdev* device_ = nullptr;
};

// A hovering pen unless told otherwise: near, without pressure or touch. Everything not set here
// is zero.
pen_sample_t At(uint64_t t, int32_t x, int32_t y, uint16_t pressure = 0, uint8_t touching = 0)
{
    pen_sample_t sample {};
    sample.T = t;
    sample.X = x;
    sample.Y = y;
    sample.F = pressure;
    sample.S = touching;
    sample.proximity = 1;
    return sample;
}
// Works on a copy and sets all four fields, so a second call around the first would undo its
// values. Tilts go in as whole degrees: 45 is read back as ABS_TILT_X=4500.
pen_sample_t With(pen_sample_t sample, int8_t tiltX, int8_t tiltY, uint8_t b1 = 0, uint8_t b2 = 0)
{
    sample.OTx = tiltX;
    sample.OTy = tiltY;
    sample.B1 = b1;
    sample.B2 = b2;
    return sample;
}
pen_sample_t Eraser(pen_sample_t sample)
{
    sample.tool = PEN_SAMPLE_TOOL_ERASER;
    return sample;
}
pen_sample_t Away(uint64_t t, int32_t x, int32_t y)
{
    pen_sample_t sample = At(t, x, y);
    sample.proximity = 0;
    return sample;
}

bool GoneWithin(const std::string& node, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(node)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a shell command printed (stdout and stderr), or empty when it could not run.
std::string Output(const std::string& command)
{
    std::string text;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

// A program started with its output (stdout and stderr) going to a file.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& output)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { Stop(SIGKILL); }
    pid_t Pid() const { return pid_; }
    // Ends it with `signal` and waits for it; its exit status (-1: none).
    int Stop(int signal)
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Whether it holds `path` open (read from /proc), within `limit`.
    bool Opens(const std::string& path, std::chrono::milliseconds limit) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
        while (std::chrono::steady_clock::now() < end) {
            std::error_code error;
            for (const auto& fd : std::filesystem::directory_iterator(fds, error))
                if (std::filesystem::read_symlink(fd.path(), error) == path)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

class AHIDDriverInAKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = OrvexHID::Driver::Create();
        ASSERT_NE(driver, nullptr) << "no writable /dev/uinput in the VM";
        ASSERT_TRUE(driver->Start());
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp failed, hence the check for null. The last test has
        // already called Stop itself, so Stop must bear a second call.
        if (driver)
            driver->Stop();
    }
    std::shared_ptr<OrvexHID::Driver> driver;
};

} // namespace

TEST_F(AHIDDriverInAKernel, KeepsAStylusNamedAfterThePenOnlyWhileThePenStreams)
{
    EXPECT_EQ(driver->DeviceNode(Serial), "");
    EXPECT_TRUE(std::filesystem::is_empty("/dev/input") || !std::filesystem::exists("/dev/input/event1"))
        << "no device before a pen streams";

    driver->StreamStarted(Serial, PenName, 0);
    // No wait here: the driver must have the node ready when StreamStarted returns.
    std::string node = driver->DeviceNode(Serial);
    ASSERT_FALSE(node.empty());
    EvdevReader reader(node);
    libevdev* device = reader.Device();
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(libevdev_get_name(device), PenName);
    EXPECT_TRUE(libevdev_has_property(device, INPUT_PROP_POINTER));
    EXPECT_FALSE(libevdev_has_property(device, INPUT_PROP_DIRECT));
    for (unsigned key : { BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2 })
        EXPECT_TRUE(libevdev_has_event_code(device, EV_KEY, key)) << libevdev_event_code_get_name(EV_KEY, key);
    EXPECT_TRUE(libevdev_has_event_code(device, EV_MSC, MSC_TIMESTAMP));
    struct Axis {
        unsigned code;
        int minimum, maximum, resolution;
    };
    // The resolution is in units per millimetre for X and Y, so 21000 at 100 is 210 mm and 29700
    // is 297 mm. For tilt it is in units per radian: a radian is about 57.30 degrees, which in
    // hundredths of a degree gives 5730.
    for (Axis axis : { Axis { ABS_X, 0, 21000, 100 }, Axis { ABS_Y, 0, 29700, 100 }, Axis { ABS_PRESSURE, 0, 4095, 0 },
             Axis { ABS_TILT_X, -9000, 9000, 5730 }, Axis { ABS_TILT_Y, -9000, 9000, 5730 } }) {
        const input_absinfo* info = libevdev_get_abs_info(device, axis.code);
        ASSERT_NE(info, nullptr) << libevdev_event_code_get_name(EV_ABS, axis.code);
        EXPECT_EQ(info->minimum, axis.minimum) << libevdev_event_code_get_name(EV_ABS, axis.code);
        EXPECT_EQ(info->maximum, axis.maximum) << libevdev_event_code_get_name(EV_ABS, axis.code);
        EXPECT_EQ(info->resolution, axis.resolution) << libevdev_event_code_get_name(EV_ABS, axis.code);
    }

    driver->StreamStopped(Serial);
    EXPECT_EQ(driver->DeviceNode(Serial), "");
    EXPECT_TRUE(GoneWithin(node, std::chrono::seconds(2)));
}

// Each stroke streams on a fresh stylus; the frames are what evdev reads. A
// touching tip's pressure is 245 + pressure * 3850 / 4095 (the curve scaled
// above libinput's tip threshold), and a tool that arrives touching hovers a
// frame first.
struct Stroke {
    const char* what;
    std::optional<OrvexHID::StylusMapping> mapping;
    std::vector<pen_sample_t> samples;
    bool detachedMidStroke;
    std::vector<std::string> frames;
};

TEST_F(AHIDDriverInAKernel, WritesEachStrokeAsTheExactEventsEvdevReadsBack)
{
    OrvexHID::StylusMapping area;
    area.areaX = 1000;
    area.areaY = 1000;
    area.areaWidth = 4000;
    area.areaHeight = 4000;
    const Stroke strokes[] = {
        { "a dot", std::nullopt,
            { At(100, 500, 600), At(200, 500, 600, 900, 1), At(300, 500, 600), Away(400, 500, 600) }, false,
            { "ABS_X=500 ABS_Y=600 BTN_TOOL_PEN=1 MSC_TIMESTAMP=100", "ABS_PRESSURE=1091 BTN_TOUCH=1 MSC_TIMESTAMP=200",
                "ABS_PRESSURE=0 BTN_TOUCH=0 MSC_TIMESTAMP=300", "BTN_TOOL_PEN=0 MSC_TIMESTAMP=400" } },
        { "a line with rising pressure", std::nullopt,
            { At(10, 100, 100, 100, 1), At(20, 200, 100, 200, 1), At(30, 300, 100, 400, 1), At(40, 300, 100) }, false,
            { "ABS_X=100 ABS_Y=100 BTN_TOOL_PEN=1 MSC_TIMESTAMP=10", "ABS_PRESSURE=339 BTN_TOUCH=1 MSC_TIMESTAMP=10",
                "ABS_X=200 ABS_PRESSURE=433 MSC_TIMESTAMP=20", "ABS_X=300 ABS_PRESSURE=621 MSC_TIMESTAMP=30",
                "ABS_PRESSURE=0 BTN_TOUCH=0 MSC_TIMESTAMP=40", "BTN_TOOL_PEN=0" } },
        { "tilt", std::nullopt, { With(At(1, 10, 10, 50, 1), 45, -30), With(At(2, 10, 10, 50, 1), -90, 90) }, false,
            { "ABS_X=10 ABS_Y=10 ABS_TILT_X=4500 ABS_TILT_Y=-3000 BTN_TOOL_PEN=1 MSC_TIMESTAMP=1",
                "ABS_PRESSURE=292 BTN_TOUCH=1 MSC_TIMESTAMP=1", "ABS_TILT_X=-9000 ABS_TILT_Y=9000 MSC_TIMESTAMP=2",
                "ABS_PRESSURE=0 BTN_TOUCH=0 BTN_TOOL_PEN=0" } },
        { "the barrel buttons", std::nullopt,
            { With(At(1, 10, 10), 0, 0, 1), With(At(2, 10, 10), 0, 0, 1, 1), With(At(3, 10, 10), 0, 0, 0, 1) }, false,
            { "ABS_X=10 ABS_Y=10 BTN_TOOL_PEN=1 BTN_STYLUS=1 MSC_TIMESTAMP=1", "BTN_STYLUS2=1 MSC_TIMESTAMP=2",
                "BTN_STYLUS=0 MSC_TIMESTAMP=3", "BTN_STYLUS2=0 BTN_TOOL_PEN=0" } },
        { "the eraser", std::nullopt, { Eraser(At(1, 10, 10)), Eraser(At(2, 10, 10, 700, 1)), Away(3, 10, 10) }, false,
            { "ABS_X=10 ABS_Y=10 BTN_TOOL_RUBBER=1 MSC_TIMESTAMP=1", "ABS_PRESSURE=903 BTN_TOUCH=1 MSC_TIMESTAMP=2",
                "ABS_PRESSURE=0 BTN_TOUCH=0 BTN_TOOL_RUBBER=0 MSC_TIMESTAMP=3" } },
        { "a stroke that leaves the mapped area and comes back", area,
            { At(1, 4000, 2000, 300, 1), At(2, 5000, 2000, 300, 1), At(3, 5001, 2000, 300, 1),
                At(4, 4900, 2000, 300, 1) },
            false,
            { "ABS_X=3000 ABS_Y=1000 BTN_TOOL_PEN=1 MSC_TIMESTAMP=1", "ABS_PRESSURE=527 BTN_TOUCH=1 MSC_TIMESTAMP=1",
                "ABS_X=4000 MSC_TIMESTAMP=2", "ABS_PRESSURE=0 BTN_TOUCH=0 BTN_TOOL_PEN=0 MSC_TIMESTAMP=3",
                "ABS_X=3900 BTN_TOOL_PEN=1 MSC_TIMESTAMP=4", "ABS_PRESSURE=527 BTN_TOUCH=1 MSC_TIMESTAMP=4",
                "ABS_PRESSURE=0 BTN_TOUCH=0 BTN_TOOL_PEN=0" } },
        { "a pen detached mid-stroke", std::nullopt, { With(At(1, 10, 10, 600, 1), 0, 0, 1) }, true,
            { "ABS_X=10 ABS_Y=10 BTN_TOOL_PEN=1 BTN_STYLUS=1 MSC_TIMESTAMP=1",
                "ABS_PRESSURE=809 BTN_TOUCH=1 MSC_TIMESTAMP=1",
                "ABS_PRESSURE=0 BTN_TOUCH=0 BTN_STYLUS=0 BTN_TOOL_PEN=0" } },
    };
    for (const Stroke& stroke : strokes) {
        SCOPED_TRACE(stroke.what);
        driver->SetMapping(stroke.mapping);
        driver->StreamStarted(Serial, PenName, 0);
        std::string node = driver->DeviceNode(Serial);
        ASSERT_FALSE(node.empty());
        EvdevReader reader(node);
        ASSERT_NE(reader.Device(), nullptr);
        driver->Samples(Serial, stroke.samples.data(), stroke.samples.size());
        std::vector<std::string> frames = reader.Frames();
        // Detached or stopped: either way the tool leaves before the device goes.
        driver->StreamStopped(Serial);
        std::vector<std::string> last = reader.Frames();
        frames.insert(frames.end(), last.begin(), last.end());
        EXPECT_EQ(frames, stroke.frames);
        EXPECT_TRUE(GoneWithin(node, std::chrono::seconds(2)));
    }
}

TEST_F(AHIDDriverInAKernel, MakesTheStylusAnewWhenAMappingChangesItsAxesAndEndsAllAtStop)
{
    driver->StreamStarted(Serial, PenName, 0);
    driver->StreamStarted("SN-VM-2", "", 1000);
    std::string first = driver->DeviceNode(Serial), second = driver->DeviceNode("SN-VM-2");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    {
        EvdevReader reader(second);
        ASSERT_NE(reader.Device(), nullptr);
        EXPECT_STREQ(libevdev_get_name(reader.Device()), "Pen SN-VM-2") << "a pen without a name";
    }
    // The pen has to be down when the mapping changes, so that there is something to release.
    pen_sample_t touching = At(1, 100, 100, 100, 1);
    driver->Samples(Serial, &touching, 1);
    // Opened after the sample was written: the sample's own frame is not in this queue, and Frames
    // below returns the release alone.
    EvdevReader before(first);

    OrvexHID::StylusMapping turned;
    // A quarter turn swaps the axes: X gets the maximum of 29700 that Y had, and Y the 21000. The
    // stylus is made anew for this, so its node has to be asked for again.
    turned.rotation = 90;
    driver->SetMapping(turned);
    EXPECT_EQ(before.Frames(), std::vector<std::string> { "ABS_PRESSURE=0 BTN_TOUCH=0 BTN_TOOL_PEN=0" });
    std::string now = driver->DeviceNode(Serial);
    ASSERT_FALSE(now.empty());
    EvdevReader after(now);
    ASSERT_NE(after.Device(), nullptr);
    EXPECT_EQ(libevdev_get_abs_maximum(after.Device(), ABS_X), 29700);
    EXPECT_EQ(libevdev_get_abs_maximum(after.Device(), ABS_Y), 21000);

    // One call must end the streams of both pens, without a StreamStopped for either.
    driver->Stop();
    EXPECT_TRUE(GoneWithin(now, std::chrono::seconds(2)));
    EXPECT_TRUE(GoneWithin(second, std::chrono::seconds(2)));
    EXPECT_EQ(driver->DeviceNode(Serial), "");
}

// The whole way a stroke takes in the daemon: the emulator half's call, the
// pen service (its access rule: root's pens are the machine's and drive a
// stylus), the driver, the kernel. A pen that starts streaming gets its
// stylus; its detach takes the tool out of proximity and the stylus away.
TEST_F(AHIDDriverInAKernel, TakesAStrokeFromThePenEmulatorThroughThePenServiceToEvdev)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::PenServiceHost host;
    host.Service().SetSampleSink(driver);

    OrvexTest::AttachedPen attached;
    ASSERT_EQ(attached.Make("vm", Serial), "");
    const OrvexPenEmulatorPenHandle pen = attached.Pen();
    EXPECT_EQ(driver->DeviceNode(Serial), "") << "no stylus before the pen streams";
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(attached.Managed(), true), 0);

    std::string node;
    for (int i = 0; i < 200 && node.empty(); ++i) {
        node = driver->DeviceNode(Serial);
        if (node.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(node.empty()) << "the streaming pen got no stylus";
    EvdevReader reader(node);
    ASSERT_NE(reader.Device(), nullptr);
    EXPECT_STREQ(libevdev_get_name(reader.Device()), ("Emulated Pen " + std::string(Serial)).c_str());

    const pen_sample_t stroke[] = { At(100, 2000, 3000), At(200, 2000, 3000, 800, 1),
        With(At(300, 2100, 3050, 1600, 1), 20, -10), With(At(400, 2100, 3050), 0, 0, 1), At(500, 2100, 3050) };
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, stroke, std::size(stroke)), 0)
        << OrvexPenEmulatorGetLastErrorDetails();
    // The call returns once the service has handed the batch on.
    std::vector<std::string> frames = reader.Frames();
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    for (int i = 0; i < 200 && !driver->DeviceNode(Serial).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> last = reader.Frames();
    frames.insert(frames.end(), last.begin(), last.end());
    EXPECT_EQ(frames,
        (std::vector<std::string> { "ABS_X=2000 ABS_Y=3000 BTN_TOOL_PEN=1 MSC_TIMESTAMP=100",
            "ABS_PRESSURE=997 BTN_TOUCH=1 MSC_TIMESTAMP=200",
            "ABS_X=2100 ABS_Y=3050 ABS_PRESSURE=1749 ABS_TILT_X=2000 ABS_TILT_Y=-1000 MSC_TIMESTAMP=300",
            "ABS_PRESSURE=0 ABS_TILT_X=0 ABS_TILT_Y=0 BTN_TOUCH=0 BTN_STYLUS=1 MSC_TIMESTAMP=400",
            "BTN_STYLUS=0 MSC_TIMESTAMP=500", "BTN_TOOL_PEN=0" }));
    EXPECT_EQ(driver->DeviceNode(Serial), "") << "a detached pen has no stylus";
    EXPECT_TRUE(GoneWithin(node, std::chrono::seconds(2)));
}

namespace {

// libinput is what every desktop reads a stylus with: with udev's properties
// for the device (the VM runs udevd with its input rules), libinput's own
// tool reads the pen's stylus while `write` writes to it; what it printed
// goes to `log`.
void WatchWithLibinput(const std::string& node, const std::function<void()>& write, std::string& log)
{
    Output("udevadm settle --timeout=30");
    const std::string properties = Output("udevadm info --query=property --name=" + node);
    EXPECT_NE(properties.find("ID_INPUT=1\n"), std::string::npos) << properties;
    EXPECT_NE(properties.find("ID_INPUT_TABLET=1\n"), std::string::npos) << properties;

    const std::string file = "/tmp/libinput-debug-events.log";
    Background libinput({ "/usr/bin/libinput", "debug-events", "--device", node }, file);
    ASSERT_GT(libinput.Pid(), 0);
    ASSERT_TRUE(libinput.Opens(node, std::chrono::seconds(30))) << Output("cat " + file);
    // It reads the device's state right after opening it: what is written
    // before then would look like a pen already in proximity.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // libinput reads at its pace in an emulated CPU
    EXPECT_EQ(libinput.Stop(SIGINT), 0) << Output("cat " + file);
    std::ifstream in(file);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of libinput's log that hold all of `words`.
std::vector<std::string> LinesWith(const std::string& log, std::initializer_list<const char*> words)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const char* word : words)
            all = all && line.find(word) != std::string::npos;
        if (all)
            lines.push_back(line);
    }
    return lines;
}

bool HasLibinput() { return std::filesystem::exists("/usr/bin/libinput") && !Output("command -v udevadm").empty(); }
constexpr const char* NoLibinput
    = "no libinput tool or udev in this VM (run-in-vm --udev, Debian package libinput-tools)";

} // namespace

// A tablet tool that comes into proximity, touches, moves, presses a
// button, lifts and leaves.
TEST_F(AHIDDriverInAKernel, IsATabletToolThatLibinputFollowsThroughAStroke)
{
    if (!HasLibinput())
        GTEST_SKIP() << NoLibinput;
    driver->StreamStarted(Serial, PenName, 0);
    const std::string node = driver->DeviceNode(Serial);
    ASSERT_FALSE(node.empty());

    std::vector<pen_sample_t> stroke { At(1000, 5000, 5000) };
    for (int i = 1; i <= 5; ++i) // touching, moving, pressing harder
        stroke.push_back(At(1000 + 4000 * i, 5000 + 200 * i, 5000 + 100 * i, uint16_t(600 * i), 1));
    stroke.push_back(At(30000, 6000, 5500)); // lifted, hovering
    stroke.push_back(With(At(34000, 6000, 5500), 0, 0, 1)); // the barrel button
    stroke.push_back(At(38000, 6000, 5500));
    stroke.push_back(Away(42000, 6000, 5500));
    std::string text;
    ASSERT_NO_FATAL_FAILURE(WatchWithLibinput(
        node,
        [&] {
            for (const pen_sample_t& sample : stroke) {
                driver->Samples(Serial, &sample, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        },
        text));
    driver->StreamStopped(Serial);

    // The events in their order, each with what says its kind.
    std::vector<std::string> seen;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        struct Kind {
            const char* event;
            const char* detail;
            const char* name;
        };
        for (const Kind kind : { Kind { "DEVICE_ADDED", "cap:T", "added as a tablet" },
                 Kind { "TABLET_TOOL_PROXIMITY", "proximity-in", "proximity in" },
                 Kind { "TABLET_TOOL_PROXIMITY", "proximity-out", "proximity out" },
                 Kind { "TABLET_TOOL_TIP", "down", "tip down" }, Kind { "TABLET_TOOL_TIP", "up", "tip up" },
                 Kind { "TABLET_TOOL_AXIS", "", "axis" }, Kind { "TABLET_TOOL_BUTTON", "pressed", "button pressed" },
                 Kind { "TABLET_TOOL_BUTTON", "released", "button released" } }) {
            if (line.find(kind.event) != std::string::npos
                && (kind.detail[0] == '\0' || line.find(kind.detail) != std::string::npos)) {
                if (seen.empty() || seen.back() != kind.name) // runs of axis events as one
                    seen.push_back(kind.name);
                break;
            }
        }
    }
    EXPECT_EQ(seen,
        (std::vector<std::string> { "added as a tablet", "proximity in", "tip down", "axis", "tip up", "button pressed",
            "button released", "proximity out" }))
        << text;
    // Positions in mm, as libinput reads them through the axes' resolution.
    EXPECT_NE(text.find("size 210x297mm"), std::string::npos) << text;
    for (const char* position : { "50.00*/50.00*", "60.00*/55.00*" })
        EXPECT_NE(text.find(position), std::string::npos) << position << " in\n" << text;
}

// libinput puts the tip down from a pressure of its own (5 % of the axis),
// not at BTN_TOUCH: the desktop's tip must still go down exactly at the
// mapping's tip threshold and up again below it, also under a hard curve
// that gives little pressure out. Each sample lies 10 mm further right, so
// where libinput's tip events are says which sample made them.
TEST_F(AHIDDriverInAKernel, PutsLibinputsTipDownExactlyAtTheTipThreshold)
{
    if (!HasLibinput())
        GTEST_SKIP() << NoLibinput;
    OrvexHID::StylusMapping hard;
    hard.pressureCurve = { 100, 0, 100, 0 };
    hard.tipThreshold = 500; // where this curve gives next to nothing: 245, the least a touching tip reports
    driver->SetMapping(hard);
    driver->StreamStarted(Serial, PenName, 0);
    const std::string node = driver->DeviceNode(Serial);
    ASSERT_FALSE(node.empty());

    const pen_sample_t stroke[] = {
        At(1000, 3000, 5000), // hovering
        At(11000, 4000, 5000, 499, 1), // touching, just below the threshold
        At(21000, 5000, 5000, 500, 1), // at it: down
        At(31000, 6000, 5000, 3000, 1), At(41000, 7000, 5000, 499, 1), // below again: up
        At(51000, 8000, 5000, 300, 1), At(61000, 9000, 5000, 2500, 1), // down
        Away(71000, 9000, 5000), // up as it leaves
    };
    std::string log;
    ASSERT_NO_FATAL_FAILURE(WatchWithLibinput(
        node,
        [&] {
            for (const pen_sample_t& sample : stroke) {
                driver->Samples(Serial, &sample, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        },
        log));
    driver->StreamStopped(Serial);
    driver->SetMapping(std::nullopt);

    const std::vector<std::string> downs = LinesWith(log, { "TABLET_TOOL_TIP", "down" });
    const std::vector<std::string> ups = LinesWith(log, { "TABLET_TOOL_TIP", "up" });
    ASSERT_EQ(downs.size(), 2u) << log;
    ASSERT_EQ(ups.size(), 2u) << log;
    EXPECT_NE(downs[0].find("50.00"), std::string::npos) << downs[0];
    EXPECT_NE(ups[0].find("70.00"), std::string::npos) << ups[0];
    EXPECT_NE(downs[1].find("90.00"), std::string::npos) << downs[1];
}

// A pen's samples come in batches. libinput takes a tablet tool out of
// proximity when it hears nothing from it for 50 ms (as it must for tablets
// that never say that a tool left) and brings it in again with the next
// event: a hovering pen must stay in proximity however far apart its
// batches come.
TEST_F(AHIDDriverInAKernel, KeepsAHoveringPenInLibinputsProximityBetweenBatches)
{
    if (!HasLibinput())
        GTEST_SKIP() << NoLibinput;
    driver->StreamStarted(Serial, PenName, 0);
    const std::string node = driver->DeviceNode(Serial);
    ASSERT_FALSE(node.empty());

    std::string log;
    ASSERT_NO_FATAL_FAILURE(WatchWithLibinput(
        node,
        [&] {
            uint64_t t = 1000;
            int32_t x = 5000;
            for (const int gap : { 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 60, 200, 500, 100 }) {
                std::vector<pen_sample_t> batch;
                for (int i = 0; i < 10; ++i, t += 10000, x += 10)
                    batch.push_back(At(t, x, 5000));
                driver->Samples(Serial, batch.data(), batch.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(gap));
            }
            const pen_sample_t away = Away(t, x, 5000);
            driver->Samples(Serial, &away, 1);
        },
        log));
    driver->StreamStopped(Serial);

    EXPECT_EQ(LinesWith(log, { "TABLET_TOOL_PROXIMITY", "proximity-in" }).size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, { "TABLET_TOOL_PROXIMITY", "proximity-out" }).size(), 1u) << log;
    EXPECT_FALSE(LinesWith(log, { "TABLET_TOOL_AXIS" }).empty()) << log;
}

namespace {

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// The user at the machine who turns the mapping in a loop has every stylus
// made anew each time (a line for each removal and each creation), through
// the pen service as the daemon runs it: the driver's lines about one
// owner's styluses stay a few a window, and one line sums up the rest.
TEST_F(AHIDDriverInAKernel, WritesAFewLinesHoweverOftenTheMappingTurns)
{
    const auto dir = std::filesystem::temp_directory_path() / ("hid-lines-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path log = dir / "hid-driver.log";
    std::ofstream(dir / "logger.json") << R"({ "writers" : { "file" : { "file" : ")" << log.string()
                                       << R"(", "max_size" : 16777216, "max_files" : 2 } },
        "contexts" : { "HID-Driver" : { "level" : 3, "writer" : "file" } } })";
    ASSERT_TRUE(Orvex::Logger::ConfigureFromFile(dir / "logger.json"));
    // The configuration's files lie under $ORVEX_ROOT when it is set.
    const char* root = std::getenv("ORVEX_ROOT");
    const std::filesystem::path written = root != nullptr ? std::filesystem::path(root) / log.relative_path() : log;

    constexpr int Calls = 1000;
    const auto began = std::chrono::steady_clock::now();
    {
        OrvexTest::Sandbox sandbox;
        OrvexTest::PenServiceHost host;
        host.Service().SetSampleSink(driver);
        host.Service().SetMappingSink(driver);
        OrvexTest::AttachedPen attached;
        ASSERT_EQ(attached.Make("vm", Serial), "");
        ASSERT_EQ(PenLibraryPenStreamingSetEnabled(attached.Managed(), true), 0);
        for (int i = 0; i < 200 && driver->DeviceNode(Serial).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(driver->DeviceNode(Serial).empty()) << "the streaming pen got no stylus";

        unsigned int manager = 0;
        ASSERT_EQ(PenLibraryCreatePenManager(&manager), 0);
        ASSERT_EQ(PenLibraryInitPenManager(manager), 0);
        pen_library_mapping_t mapping {};
        mapping.area_width = PEN_SAMPLE_PAGE_WIDTH;
        mapping.area_height = PEN_SAMPLE_PAGE_HEIGHT;
        for (int i = 0; i < Calls; ++i) {
            mapping.rotation = i % 2 == 0 ? 90 : 0;
            ASSERT_EQ(PenLibrarySetMapping(manager, &mapping), 0) << "call " << i;
        }
        PenLibraryDestroyPenManager(manager);
    } // the service ends its streams once the driver has had every mapping
    driver->Stop(); // and the driver sums up what it left out

    std::ifstream in(written);
    std::stringstream text;
    text << in.rdbuf();
    const size_t lines = CountOf(text.str(), "HID-Driver <");
    const size_t styluses = CountOf(text.str(), "Stylus of pen " + std::string(Serial));
    // A slow run (a sanitizer, one CPU) may span more than one window: each
    // window allows its lines and one summary, and a few lines are the
    // driver's own (its start and stop).
    const auto windows = 1 + (std::chrono::steady_clock::now() - began) / std::chrono::seconds(60);
    EXPECT_LE(lines, size_t(windows) * 21 + 4) << windows << " windows\n" << text.str();
    EXPECT_GE(styluses, 2u) << "the stylus was made and removed, and said so";
    size_t suppressed = 0;
    for (size_t at = text.str().find("Suppressed "); at != std::string::npos;
         at = text.str().find("Suppressed ", at + 1))
        suppressed += std::stoul(text.str().substr(at + std::strlen("Suppressed ")));
    ASSERT_GT(suppressed, 0u) << text.str();
    EXPECT_GE(suppressed + styluses, size_t(Calls)) << "every mapping made the stylus anew, each with its lines";
    std::filesystem::remove_all(dir);
}
