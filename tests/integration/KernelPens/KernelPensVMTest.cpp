// The kernel pens against a real kernel: run inside a VM booted with this
// machine's kernel (tests/support/run-in-vm --udev), as root there. Tablets
// are made through /dev/uhid with real tablets' report descriptors, so that
// the kernel's HID drivers make their evdev devices, and through /dev/uinput
// with real tablets' axes; the watcher must list, follow and read them.
#include "KernelPens/KernelPens.h"
#include "OrvexHID/Driver.h"
#include "Orvex/Logger.h"
#include "OrvexInk/Ink.h"
#include "OrvexInkRouter/InkRouterService.h"
#include "OrvexTOVAPI.h"
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"
#include "TovService.h"
#include "TabletModels.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/uhid.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace OrvexKernelPens;
using namespace KernelPenVM;
using namespace std::chrono_literals;

namespace {

// What the watcher told, for the test thread to wait on.
class Recorder {
public:
    Watcher::Callbacks Callbacks()
    {
        Watcher::Callbacks c;
        c.arrived = [this](const PenInfo& info) {
            std::lock_guard lock(mutex_);
            arrived_.push_back(info);
            changed_.notify_all();
        };
        c.left = [this](const std::string& serial) {
            std::lock_guard lock(mutex_);
            left_.push_back(serial);
            changed_.notify_all();
        };
        c.samples = [this](const std::string& serial, const std::vector<pen_sample_t>& batch) {
            std::unique_lock lock(mutex_);
            if (!gateArmed_)
                largestBatch_ = std::max(largestBatch_, batch.size());
            auto& kept = samples_[serial];
            kept.insert(kept.end(), batch.begin(), batch.end());
            changed_.notify_all();
            if (gateArmed_) {
                gateHeld_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !gateArmed_; });
                gateHeld_ = false;
            }
        };
        c.log = [this](int level, const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(std::to_string(level) + " " + line);
            changed_.notify_all();
        };
        return c;
    }

    template <class Predicate> bool WaitFor(Predicate ready, std::chrono::seconds limit = 20s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ready(); });
    }

    std::optional<PenInfo> WaitArrival(const std::string& name)
    {
        std::optional<PenInfo> found;
        WaitFor([&] {
            for (const PenInfo& info : arrived_)
                if (info.name.rfind(name, 0) == 0) {
                    found = info;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool WaitLeft(const std::string& serial)
    {
        return WaitFor([&] { return std::find(left_.begin(), left_.end(), serial) != left_.end(); });
    }
    // WaitFor's predicate runs under the lock: it reads the fields, never the
    // methods that lock.
    bool WaitLeftCount(size_t count)
    {
        return WaitFor([&] { return left_.size() >= count; }, 60s);
    }
    bool WaitLeftAsOftenAsArrived()
    {
        return WaitFor([&] { return left_.size() >= arrived_.size(); });
    }
    bool WaitLog(const std::string& part)
    {
        return WaitFor([&] { return CountLogLocked(part) > 0; });
    }
    size_t CountLog(const std::string& part)
    {
        std::lock_guard lock(mutex_);
        return CountLogLocked(part);
    }
    std::vector<pen_sample_t> Samples(const std::string& serial)
    {
        std::lock_guard lock(mutex_);
        return samples_[serial];
    }
    bool WaitSamples(const std::string& serial, std::function<bool(const std::vector<pen_sample_t>&)> done)
    {
        return WaitFor([&] { return done(samples_[serial]); });
    }
    void ClearSamples(const std::string& serial)
    {
        std::lock_guard lock(mutex_);
        samples_[serial].clear();
    }
    size_t Arrivals()
    {
        std::lock_guard lock(mutex_);
        return arrived_.size();
    }
    std::vector<PenInfo> Arrived()
    {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    std::vector<std::string> Left()
    {
        std::lock_guard lock(mutex_);
        return left_;
    }
    std::string Log()
    {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& line : log_)
            all += line + "\n";
        return all;
    }
    size_t LargestBatch()
    {
        std::lock_guard lock(mutex_);
        return largestBatch_;
    }
    // The next samples callback holds the watcher's thread until Release.
    void ArmGate()
    {
        std::lock_guard lock(mutex_);
        gateArmed_ = true;
    }
    bool WaitGateHeld()
    {
        return WaitFor([&] { return gateHeld_; });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        gateArmed_ = false;
        changed_.notify_all();
    }

private:
    size_t CountLogLocked(const std::string& part)
    {
        size_t n = 0;
        for (const auto& line : log_)
            n += line.find(part) != std::string::npos;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PenInfo> arrived_;
    std::vector<std::string> left_;
    std::map<std::string, std::vector<pen_sample_t>> samples_;
    std::vector<std::string> log_;
    size_t largestBatch_ = 0;
    bool gateArmed_ = false, gateHeld_ = false;
};

// A tablet made with uinput, as the model's axes say.
class UinputTablet {
public:
    UinputTablet(const UinputModel& model, const std::string& phys = "", const std::string& name = "")
    {
        libevdev* d = libevdev_new();
        libevdev_set_name(d, (name.empty() ? model.name : name.c_str()));
        // libevdev hands uinput no phys: it is set on the descriptor first.
        int fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
        if (fd >= 0 && !phys.empty())
            ::ioctl(fd, UI_SET_PHYS, phys.c_str());
        libevdev_set_id_bustype(d, BUS_USB);
        libevdev_set_id_vendor(d, model.vendor);
        libevdev_set_id_product(d, model.product);
        libevdev_enable_property(d, INPUT_PROP_POINTER);
        for (unsigned key : model.keys)
            libevdev_enable_event_code(d, EV_KEY, key, nullptr);
        for (const AxisModel& a : model.axes) {
            input_absinfo info {};
            info.minimum = a.minimum;
            info.maximum = a.maximum;
            info.resolution = a.resolution;
            libevdev_enable_event_code(d, EV_ABS, a.code, &info);
        }
        libevdev_enable_event_code(d, EV_MSC, MSC_SCAN, nullptr);
        int r = fd < 0 ? -1 : libevdev_uinput_create_from_device(d, fd, &uinput_);
        libevdev_free(d);
        if (r != 0) {
            uinput_ = nullptr;
            if (fd >= 0)
                ::close(fd);
        } else {
            fd_ = fd;
        }
    }
    ~UinputTablet() { Destroy(); }
    bool Made() const { return uinput_ != nullptr; }
    void Destroy()
    {
        if (uinput_ != nullptr)
            libevdev_uinput_destroy(uinput_);
        uinput_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // One frame: the events, then SYN_REPORT.
    void Frame(std::initializer_list<std::tuple<unsigned, unsigned, int>> events)
    {
        for (auto [type, code, value] : events)
            libevdev_uinput_write_event(uinput_, type, code, value);
        libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
    }

private:
    libevdev_uinput* uinput_ = nullptr;
    int fd_ = -1;
};

// A HID tablet made with uhid from a real report descriptor.
class UhidTablet {
public:
    UhidTablet(const UhidModel& model, uint16_t bus, const std::string& uniq = "", const std::string& phys = "")
    {
        fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            return;
        uhid_event ev {};
        ev.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s", model.name);
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "%s", phys.c_str());
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s", uniq.c_str());
        std::vector<uint8_t> descriptor = Bytes(model.descriptor);
        std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
        ev.u.create2.rd_size = uint16_t(descriptor.size());
        ev.u.create2.bus = bus;
        ev.u.create2.vendor = model.vendor;
        ev.u.create2.product = model.product;
        if (::write(fd_, &ev, sizeof ev) != ssize_t(sizeof ev)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UhidTablet() { Destroy(); }
    bool Made() const { return fd_ >= 0; }
    void Destroy()
    {
        if (fd_ < 0)
            return;
        uhid_event ev {};
        ev.type = UHID_DESTROY;
        (void)!::write(fd_, &ev, sizeof ev);
        ::close(fd_);
        fd_ = -1;
    }
    bool Report(const PenReport& report)
    {
        uhid_event ev {};
        ev.type = UHID_INPUT2;
        std::vector<uint8_t> bytes = report.Bytes();
        std::memcpy(ev.u.input2.data, bytes.data(), bytes.size());
        ev.u.input2.size = uint16_t(bytes.size());
        return ::write(fd_, &ev, sizeof ev) == ssize_t(sizeof ev);
    }

private:
    int fd_ = -1;
};

struct Expected {
    int32_t X, Y;
    uint16_t F;
    int OTx, OTy, S, B1, B2, tool, proximity;
};

std::string Show(int32_t X, int32_t Y, int F, int OTx, int OTy, int S, int B1, int B2, int tool, int proximity)
{
    std::ostringstream out;
    out << "{" << X << ", " << Y << ", " << F << ", " << OTx << ", " << OTy << ", " << S << ", " << B1 << ", " << B2
        << ", " << tool << ", " << proximity << "}";
    return out.str();
}

// The samples as text, repeats (the kernel may split a transition over
// two frames) dropped; T must never go backwards.
std::vector<std::string> Shown(const std::vector<pen_sample_t>& samples)
{
    std::vector<std::string> shown;
    uint64_t last = 0;
    for (const pen_sample_t& s : samples) {
        EXPECT_GE(s.T, last) << "T went backwards";
        last = s.T;
        std::string text = Show(s.X, s.Y, s.F, s.OTx, s.OTy, s.S, s.B1, s.B2, s.tool, s.proximity);
        if (shown.empty() || shown.back() != text)
            shown.push_back(text);
    }
    return shown;
}

std::vector<std::string> Shown(const std::vector<Expected>& samples)
{
    std::vector<std::string> shown;
    for (const Expected& e : samples)
        shown.push_back(Show(e.X, e.Y, e.F, e.OTx, e.OTy, e.S, e.B1, e.B2, e.tool, e.proximity));
    return shown;
}

bool EndsOutOfProximity(const std::vector<pen_sample_t>& samples)
{
    return !samples.empty() && samples.back().proximity == 0;
}

std::unique_ptr<Watcher> StartWatcher(Recorder& recorder, Watcher::Options options = {})
{
    std::string error;
    std::unique_ptr<Watcher> watcher = Watcher::Start(recorder.Callbacks(), options, error);
    EXPECT_NE(watcher, nullptr) << error;
    return watcher;
}

// Streaming on, and the device's reader open.
void Stream(Watcher& watcher, Recorder& recorder, const PenInfo& pen)
{
    watcher.SetStreaming(pen.serial, true);
    ASSERT_TRUE(recorder.WaitLog("Reading the stylus " + pen.devnode)) << recorder.Log();
}

// Where each tablet's pen goes, in its units, and what that is in samples.
struct StrokeRow {
    const char* what;
    int x, y, pressure, tiltX, tiltY;
    Expected hover; // in range at the place, tilted
    uint16_t pressed; // F with the tip down
    bool eraser; // has an eraser end
    // the uhid rows
    const UhidModel* uhid = nullptr;
    const UinputModel* uinput = nullptr;
};

const StrokeRow kRows[] = {
    // 12400 - 400 = 12000 units at 200/mm = 60 mm; tilt 57 units at 57/rad = 57 degrees.
    { "Cintiq 13HD (uinput)", 12400, 16400, 2047, 57, -57, { 6000, 8000, 0, 57, -57, 0, 0, 0, 0, 1 }, 4095, true,
        nullptr, &kCintiq13HD },
    // 15700 at 157/mm = 100 mm; pressure 1023 of 2047; no tilt axes.
    { "HUION PenTablet (uinput)", 15700, 7850, 1023, 0, 0, { 10000, 5000, 0, 0, 0, 0, 0, 0, 0, 1 }, 2046, false,
        nullptr, &kHuionPenTablet },
    // Tilt 0..127 without resolution spans -64..64 degrees: 96 is 33, 32 is -32.
    { "Intuos5 (uinput)", 20000, 10000, 2047, 96, 32, { 10000, 5000, 0, 33, -32, 0, 0, 0, 0, 1 }, 4095, true, nullptr,
        &kIntuos5 },
    // The kernel gives X 95 units/mm (32767 over 13.567 in), Y 152; tilt
    // has no unit: -127..127 spans -64..64 degrees, 40 is 20.
    { "XP-Pen Artist Pro 16 Gen2 (uhid)", 9500, 7600, 16383, 40, -40, { 10000, 5000, 0, 20, -20, 0, 0, 0, 0, 1 }, 4095,
        true, &kArtistPro16, nullptr },
    // X 62 units/mm (32767 over 20.720 in), Y 111 (over 11.665 in).
    { "XP-Pen Artist 24 (uhid)", 6200, 5550, 8191, 40, -40, { 10000, 5000, 0, 20, -20, 0, 0, 0, 0, 1 }, 4095, false,
        &kArtist24, nullptr },
};

// Three tablets whose axes make no sense, each the Huion's but for one thing:
// an empty X axis (refused), no resolution and no pressure (mended).
struct BadModels {
    UinputModel emptyX, unresolved, pressureless;
};

BadModels MakeBadModels()
{
    BadModels bad { kHuionPenTablet, kHuionPenTablet, kHuionPenTablet };
    bad.emptyX.name = "Bad Axes Pen";
    bad.emptyX.axes[0] = { ABS_X, 100, 100, 157 };
    bad.unresolved.name = "No Resolution Pen";
    bad.unresolved.axes[0].resolution = 0;
    bad.unresolved.axes[1].resolution = 0;
    bad.pressureless.name = "No Pressure Pen";
    bad.pressureless.axes.pop_back();
    return bad;
}

// What a row's stroke with the first barrel button (DrawButtonStroke) gives:
// in range, the tip down, the button pressed, the tip up, out of range.
std::vector<Expected> ButtonStroke(const StrokeRow& row)
{
    Expected down = row.hover;
    down.F = row.pressed;
    down.S = 1;
    Expected button = down;
    button.B1 = 1;
    Expected gone = row.hover;
    gone.proximity = 0;
    return { row.hover, down, button, row.hover, gone };
}

// What a row's stroke with the eraser (DrawEraserStroke) gives: the eraser in
// range, rubbing, lifted, out of range.
std::vector<Expected> EraserStroke(const StrokeRow& row)
{
    Expected eraser = row.hover;
    eraser.tool = 1;
    Expected rub = eraser;
    rub.F = row.pressed;
    rub.S = 1;
    Expected out = eraser;
    out.proximity = 0;
    return { eraser, rub, eraser, out };
}

// Either kind of tablet, driven by pen states.
class Tablet {
public:
    explicit Tablet(const StrokeRow& row, uint16_t bus = BUS_USB, const std::string& uniq = "")
        : row_(row)
    {
        if (row.uhid != nullptr)
            uhid_ = std::make_unique<UhidTablet>(*row.uhid, bus, uniq, "usb-vm-uhid/input0");
        else
            uinput_ = std::make_unique<UinputTablet>(*row.uinput, "usb-vm-uinput/input0");
    }
    bool Made() const { return uhid_ ? uhid_->Made() : uinput_->Made(); }
    std::string Name() const { return uhid_ ? row_.uhid->name : row_.uinput->name; }
    uint16_t Vendor() const { return uhid_ ? row_.uhid->vendor : row_.uinput->vendor; }
    uint16_t Product() const { return uhid_ ? row_.uhid->product : row_.uinput->product; }
    void Destroy() { uhid_ ? uhid_->Destroy() : uinput_->Destroy(); }

    // tool: 0 out of range, 1 pen, 2 eraser
    void State(int tool, bool tip, bool button, int pressure, bool withTilt = true)
    {
        if (uhid_) {
            PenReport r;
            r.inRange = tool != 0;
            r.invert = tool == 2;
            r.tip = tip && tool == 1;
            r.eraser = tip && tool == 2;
            r.barrel = button;
            r.x = uint16_t(row_.x);
            r.y = uint16_t(row_.y);
            r.pressure = uint16_t(pressure);
            r.tiltX = int8_t(withTilt ? row_.tiltX : 0);
            r.tiltY = int8_t(withTilt ? row_.tiltY : 0);
            uhid_->Report(r);
            return;
        }
        uinput_->Frame({ { EV_ABS, ABS_X, row_.x }, { EV_ABS, ABS_Y, row_.y }, { EV_ABS, ABS_PRESSURE, pressure },
            { EV_ABS, ABS_TILT_X, row_.tiltX }, { EV_ABS, ABS_TILT_Y, row_.tiltY }, { EV_KEY, BTN_TOOL_PEN, tool == 1 },
            { EV_KEY, BTN_TOOL_RUBBER, tool == 2 }, { EV_KEY, BTN_TOUCH, tip }, { EV_KEY, BTN_STYLUS, button } });
    }
    // A stroke with pressure and tilt and the first barrel button, in range
    // before and after.
    void DrawButtonStroke()
    {
        State(1, false, false, 0);
        State(1, true, false, row_.pressure);
        State(1, true, true, row_.pressure);
        State(1, false, false, 0);
        State(0, false, false, 0);
    }
    // The eraser end in range, rubbing, lifted, out of range.
    void DrawEraserStroke()
    {
        State(2, false, false, 0);
        State(2, true, false, row_.pressure);
        State(2, false, false, 0);
        State(0, false, false, 0);
    }
    UinputTablet* Uinput() { return uinput_.get(); }
    UhidTablet* Uhid() { return uhid_.get(); }

private:
    const StrokeRow& row_;
    std::unique_ptr<UhidTablet> uhid_;
    std::unique_ptr<UinputTablet> uinput_;
};

// A uhid tablet's reports, in range, as fast as they go on a thread of its
// own, from construction until Stop; `reports` counts them.
class Flood {
public:
    explicit Flood(Tablet& tablet)
        : thread_([this, &tablet] {
            PenReport r;
            r.inRange = true;
            r.y = 100;
            while (on_) {
                r.x = uint16_t(reports % 30000);
                tablet.Uhid()->Report(r);
                ++reports;
            }
        })
    {
    }
    ~Flood() { Stop(); }
    void WaitReports(unsigned long count) const
    {
        while (reports < count)
            std::this_thread::sleep_for(10ms);
    }
    // The reports sent, once the flood is over.
    unsigned long Stop()
    {
        on_ = false;
        if (thread_.joinable())
            thread_.join();
        return reports;
    }

    std::atomic<unsigned long> reports { 0 };

private:
    std::atomic<bool> on_ { true };
    std::thread thread_; // last: it starts once the counters are there
};

TEST(KernelPensInTheKernel, ListFollowAndReadRealTablets)
{
    for (const StrokeRow& row : kRows) {
        SCOPED_TRACE(row.what);
        Recorder recorder;
        std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
        ASSERT_TRUE(watcher);
        Tablet tablet(row);
        ASSERT_TRUE(tablet.Made());

        // Listed, with its attributes, once udev has told of it.
        std::optional<PenInfo> pen = recorder.WaitArrival(tablet.Name());
        ASSERT_TRUE(pen) << recorder.Log();
        EXPECT_EQ(pen->vendor, tablet.Vendor());
        EXPECT_EQ(pen->product, tablet.Product());
        EXPECT_EQ(pen->link, Link::USB);
        EXPECT_EQ(pen->address, "");
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%04X%04X-", tablet.Vendor(), tablet.Product());
        EXPECT_EQ(pen->serial.substr(0, 9), prefix);
        ASSERT_EQ(watcher->Pens().size(), 1u);
        EXPECT_EQ(watcher->Pens()[0].serial, pen->serial);

        // Nothing is read while streaming is off.
        tablet.State(1, false, false, 0);
        tablet.State(0, false, false, 0);
        Stream(*watcher, recorder, *pen);

        // A stroke with pressure and tilt and the first barrel button.
        tablet.DrawButtonStroke();
        ASSERT_TRUE(recorder.WaitSamples(pen->serial, EndsOutOfProximity)) << recorder.Log();
        EXPECT_EQ(Shown(recorder.Samples(pen->serial)), Shown(ButtonStroke(row)));

        if (row.eraser) {
            recorder.ClearSamples(pen->serial);
            tablet.DrawEraserStroke();
            ASSERT_TRUE(recorder.WaitSamples(pen->serial, EndsOutOfProximity));
            EXPECT_EQ(Shown(recorder.Samples(pen->serial)), Shown(EraserStroke(row)));
        }

        // Leaving in mid-stroke: the stroke ends, the pen leaves.
        recorder.ClearSamples(pen->serial);
        tablet.State(1, false, false, 0);
        tablet.State(1, true, false, row.pressure);
        ASSERT_TRUE(recorder.WaitSamples(pen->serial, [](const auto& s) { return !s.empty() && s.back().S == 1; }));
        tablet.Destroy();
        ASSERT_TRUE(recorder.WaitLeft(pen->serial)) << recorder.Log();
        std::vector<pen_sample_t> last = recorder.Samples(pen->serial);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back().proximity, 0);
        EXPECT_EQ(last.back().S, 0);
        EXPECT_TRUE(watcher->Pens().empty());
    }
}

TEST(KernelPensInTheKernel, TakeABluetoothTabletsUniqForSerialAndAddress)
{
    Recorder recorder;
    std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
    ASSERT_TRUE(watcher);
    Tablet tablet(kRows[3], BUS_BLUETOOTH, "a0:b1:c2:d3:e4:f5");
    ASSERT_TRUE(tablet.Made());
    std::optional<PenInfo> pen = recorder.WaitArrival(tablet.Name());
    ASSERT_TRUE(pen) << recorder.Log();
    EXPECT_EQ(pen->serial, "a0:b1:c2:d3:e4:f5");
    EXPECT_EQ(pen->address, "A0:B1:C2:D3:E4:F5");
    EXPECT_EQ(pen->link, Link::Bluetooth);
}

TEST(KernelPensInTheKernel, KeepTheSameSerialWhenTheSameTabletComesBack)
{
    Recorder recorder;
    std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
    ASSERT_TRUE(watcher);
    std::string first;
    for (int round = 0; round < 2; ++round) {
        auto tablet = std::make_unique<Tablet>(kRows[1]);
        std::optional<PenInfo> pen;
        ASSERT_TRUE(recorder.WaitFor([&] {
            auto pens = watcher->Pens();
            if (pens.size() == 1)
                pen = pens[0];
            return pen.has_value();
        }));
        if (round == 0)
            first = pen->serial;
        else
            EXPECT_EQ(pen->serial, first);
        tablet.reset();
        ASSERT_TRUE(recorder.WaitLeft(pen->serial));
    }
    // And after a restart of the watcher.
    watcher.reset();
    Recorder again;
    Tablet tablet(kRows[1]);
    std::unique_ptr<Watcher> restarted = StartWatcher(again);
    ASSERT_TRUE(again.WaitFor([&] { return restarted->Pens().size() == 1; }));
    EXPECT_EQ(restarted->Pens()[0].serial, first);
}

TEST(KernelPensInTheKernel, EndTheStrokeAndResyncAfterSynDropped)
{
    for (int kind = 0; kind < 2; ++kind) {
        const StrokeRow& row = kRows[kind == 0 ? 0 : 3];
        SCOPED_TRACE(row.what);
        Recorder recorder;
        std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
        ASSERT_TRUE(watcher);
        Tablet tablet(row);
        std::optional<PenInfo> pen = recorder.WaitArrival(tablet.Name());
        ASSERT_TRUE(pen);
        Stream(*watcher, recorder, *pen);
        // The tip goes down; the watcher's thread is held while the kernel's
        // buffer for it overflows.
        recorder.ArmGate();
        tablet.State(1, true, false, row.pressure);
        ASSERT_TRUE(recorder.WaitGateHeld());
        for (int i = 0; i < 2000; ++i)
            tablet.State(1, true, i % 2 == 0, row.pressure - (i % 2), i % 2 == 0);
        recorder.Release();
        // The stroke ends at the drop (tip up while in range) and goes on
        // from the resync; the tip is lifted only after that, so that the
        // resync finds it still down, however late the watcher reads.
        auto strokeEnd = [](const std::vector<pen_sample_t>& samples) {
            size_t up = 1;
            while (up < samples.size() && !(samples[up].S == 0 && samples[up].proximity == 1))
                ++up;
            return up;
        };
        ASSERT_TRUE(recorder.WaitSamples(pen->serial, [&](const auto& s) { return strokeEnd(s) + 1 < s.size(); }))
            << "no stroke end at the drop, or nothing after it\n"
            << recorder.Log();
        tablet.State(1, false, false, 0);
        tablet.State(0, false, false, 0);
        ASSERT_TRUE(recorder.WaitSamples(pen->serial, EndsOutOfProximity)) << recorder.Log();
        std::vector<pen_sample_t> samples = recorder.Samples(pen->serial);
        // Fewer samples than frames: events were dropped.
        EXPECT_LT(samples.size(), 2000u);
        const size_t up = strokeEnd(samples);
        EXPECT_EQ(samples[up + 1].S, 1) << "the resync's state: tip still down";
        EXPECT_EQ(samples.back().proximity, 0);
    }
}

TEST(KernelPensInTheKernel, RefuseOrMendBadDevicesWithOneLineEach)
{
    Recorder recorder;
    std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
    ASSERT_TRUE(watcher);
    const BadModels bad = MakeBadModels();
    UinputModel twin = kHuionPenTablet;
    twin.name = "Twin Of A Platform Pen";
    UinputTablet emptyX(bad.emptyX), noResolution(bad.unresolved), noPressure(bad.pressureless),
        driverTwin(twin, kDriverStylusPhys);
    ASSERT_TRUE(recorder.WaitArrival("No Resolution Pen"));
    ASSERT_TRUE(recorder.WaitArrival("No Pressure Pen"));
    ASSERT_TRUE(recorder.WaitLog("(Bad Axes Pen) is refused: its X axis is empty (100 to 100)")) << recorder.Log();
    // udev telling of them again says nothing new.
    ASSERT_EQ(std::system("udevadm trigger --action=change --subsystem-match=input && udevadm settle"), 0);
    UinputTablet marker(kCintiq13HD);
    ASSERT_TRUE(recorder.WaitArrival(kCintiq13HD.name));
    EXPECT_EQ(recorder.CountLog("(Bad Axes Pen) is refused"), 1u) << recorder.Log();
    EXPECT_EQ(
        recorder.CountLog("(No Resolution Pen): its X and Y axes have no resolution; taking 100 units per mm"), 1u)
        << recorder.Log();
    EXPECT_EQ(recorder.CountLog("(No Pressure Pen): it has no pressure axis"), 1u) << recorder.Log();
    for (const PenInfo& info : recorder.Arrived())
        EXPECT_NE(info.name, "Twin Of A Platform Pen");
    EXPECT_EQ(watcher->Pens().size(), 3u);
}

TEST(KernelPensInTheKernel, FollowSixtyFourTabletsAtOnce)
{
    Recorder recorder;
    std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
    ASSERT_TRUE(watcher);
    std::vector<std::unique_ptr<UinputTablet>> tablets;
    for (int i = 0; i < 64; ++i)
        tablets.push_back(std::make_unique<UinputTablet>(kHuionPenTablet, "usb-vm-" + std::to_string(i) + "/input0"));
    ASSERT_TRUE(recorder.WaitFor([&] { return watcher->Pens().size() == 64; }, 60s)) << watcher->Pens().size();
    std::set<std::string> serials;
    for (const PenInfo& info : watcher->Pens())
        serials.insert(info.serial);
    EXPECT_EQ(serials.size(), 64u) << "each its own serial";
    // The last one still streams.
    PenInfo last = recorder.Arrived().back();
    Stream(*watcher, recorder, last);
    for (auto& t : tablets) {
        t->Frame({ { EV_ABS, ABS_X, 157 }, { EV_KEY, BTN_TOOL_PEN, 1 } });
        t->Frame({ { EV_KEY, BTN_TOOL_PEN, 0 } });
    }
    ASSERT_TRUE(recorder.WaitSamples(last.serial, EndsOutOfProximity));
    tablets.clear();
    ASSERT_TRUE(recorder.WaitLeftCount(64)) << recorder.Left().size();
    EXPECT_TRUE(watcher->Pens().empty());
}

// 24 tablets, made and told of by udev; Vanish destroys them all on a
// thread of its own while the caller starts what lists them.
class VanishingTablets {
public:
    VanishingTablets()
    {
        for (int i = 0; i < 24; ++i)
            tablets_.push_back(
                std::make_unique<UinputTablet>(kCintiq13HD, "usb-vm-gone-" + std::to_string(i) + "/input0"));
        settled = std::system("udevadm settle") == 0;
    }
    ~VanishingTablets() { Join(); }
    void Vanish()
    {
        remover_ = std::thread([this] {
            for (auto& t : tablets_)
                t->Destroy();
        });
    }
    void Join()
    {
        if (remover_.joinable())
            remover_.join();
    }

    bool settled = false;

private:
    std::vector<std::unique_ptr<UinputTablet>> tablets_;
    std::thread remover_;
};

TEST(KernelPensInTheKernel, BearTabletsThatGoWhileTheyAreListed)
{
    VanishingTablets tablets;
    ASSERT_TRUE(tablets.settled);
    Recorder recorder;
    tablets.Vanish();
    std::unique_ptr<Watcher> watcher = StartWatcher(recorder);
    tablets.Join();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(recorder.WaitFor([&] { return watcher->Pens().empty(); }, 60s)) << recorder.Log();
    // Every pen that arrived left again; a pen's leaving is told after it is
    // gone from the list, so it may come a moment later.
    recorder.WaitLeftAsOftenAsArrived();
    std::set<std::string> arrived, left;
    for (const PenInfo& info : recorder.Arrived())
        arrived.insert(info.serial);
    for (const std::string& serial : recorder.Left())
        left.insert(serial);
    EXPECT_EQ(arrived, left);
    // And the watcher still serves.
    UinputTablet late(kHuionPenTablet);
    EXPECT_TRUE(recorder.WaitArrival(kHuionPenTablet.name));
}

TEST(KernelPensInTheKernel, ServeOtherPensWhileOneFloods)
{
    Recorder recorder;
    Watcher::Options options;
    options.framesPerTurn = 4;
    std::unique_ptr<Watcher> watcher = StartWatcher(recorder, options);
    ASSERT_TRUE(watcher);
    Tablet flooder(kRows[3]);
    Tablet other(kRows[1]);
    std::optional<PenInfo> flooding = recorder.WaitArrival(flooder.Name());
    std::optional<PenInfo> quiet = recorder.WaitArrival(other.Name());
    ASSERT_TRUE(flooding && quiet);
    Stream(*watcher, recorder, *flooding);
    Stream(*watcher, recorder, *quiet);
    Flood flood(flooder);
    // The other pen's stroke gets through while the flood goes on.
    flood.WaitReports(1000);
    other.State(1, false, false, 0);
    other.State(1, true, false, 500);
    other.State(0, false, false, 0);
    bool through = recorder.WaitSamples(quiet->serial, EndsOutOfProximity);
    const unsigned long sent = flood.Stop();
    EXPECT_TRUE(through);
    EXPECT_GT(sent, 1000u);
    EXPECT_FALSE(recorder.Samples(flooding->serial).empty());
    // A backlog is read a turn at a time: hold the watcher while frames queue.
    recorder.ClearSamples(flooding->serial);
    recorder.ArmGate();
    PenReport r;
    r.inRange = true;
    flooder.Uhid()->Report(r);
    ASSERT_TRUE(recorder.WaitGateHeld());
    for (int i = 1; i <= 12; ++i) {
        r.x = uint16_t(1000 * i); // steps past the axis' fuzz (1/256 of its range)
        flooder.Uhid()->Report(r);
    }
    recorder.Release();
    ASSERT_TRUE(recorder.WaitSamples(flooding->serial, [](const auto& s) { return !s.empty() && s.back().X == 12631; }))
        << ::testing::PrintToString(Shown(recorder.Samples(flooding->serial)));
    EXPECT_LE(recorder.LargestBatch(), 4u) << "a turn reads at most its frames";
}

} // namespace

// The pen service as the daemon hosts it, with the HID driver as its sink,
// in the same kernel: a uhid tablet is a pen the library lists with its
// attributes and a manager sees come and go; with streaming on a stroke
// reaches the manager as the watcher reads it; the HID driver makes no
// stylus for it, so the desktop sees the one device; and the switch holds
// across a restart of the service.
namespace {

class Manager {
public:
    Manager()
    {
        ok_ = PenLibraryCreatePenManager(&manager_) == 0 && PenLibraryInitPenManager(manager_) == 0
            && PenLibrarySubscribeForEvents(
                   manager_, &Manager::Available, &Manager::Unavailable, nullptr, nullptr, this)
                == 0
            && PenLibrarySubscribeForSamples(manager_, &Manager::Samples, this) == 0;
    }
    ~Manager() { PenLibraryDestroyPenManager(manager_); }
    bool Ok() const { return ok_; }
    unsigned Id() const { return manager_; }

    // The pen named `name` that the library lists, once it is.
    std::optional<unsigned> WaitListed(const std::string& name)
    {
        for (int i = 0; i < 400; ++i) {
            unsigned* pens = nullptr;
            unsigned count = 0;
            if (PenLibraryEnumeratePens(manager_, &pens, &count) == 0) {
                for (unsigned k = 0; k < count; ++k)
                    if (Text(PenLibraryGetName, pens[k]) == name) {
                        const unsigned pen = pens[k];
                        PenLibraryFreeArray(pens);
                        return pen;
                    }
                PenLibraryFreeArray(pens);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    static std::string Text(pen_library_err_t (*get)(unsigned, char**), unsigned pen)
    {
        char* text = nullptr;
        if (get(pen, &text) != 0)
            return "(failed)";
        std::string copy = text;
        PenLibraryFreeString(text);
        return copy;
    }
    static unsigned Number(pen_library_err_t (*get)(unsigned, unsigned*), unsigned pen)
    {
        unsigned value = 9999;
        get(pen, &value);
        return value;
    }

    template <class Predicate> bool WaitFor(Predicate ready, std::chrono::seconds limit = 20s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ready(); });
    }
    std::vector<pen_sample_t> Taken()
    {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<pen_sample_t> samples_;
    std::vector<unsigned> available_, unavailable_;

private:
    static void Available(unsigned pen, void* self) { static_cast<Manager*>(self)->Add(pen, true); }
    static void Unavailable(unsigned pen, void* self) { static_cast<Manager*>(self)->Add(pen, false); }
    void Add(unsigned pen, bool available)
    {
        std::lock_guard lock(mutex_);
        (available ? available_ : unavailable_).push_back(pen);
        changed_.notify_all();
    }
    static void Samples(unsigned, const pen_sample_t* samples, unsigned count, unsigned, void* self)
    {
        auto* manager = static_cast<Manager*>(self);
        std::lock_guard lock(manager->mutex_);
        manager->samples_.insert(manager->samples_.end(), samples, samples + count);
        manager->changed_.notify_all();
    }

    unsigned manager_ = 0;
    bool ok_ = false;
};

// The input devices the kernel has whose name is `name`.
size_t DevicesNamed(const std::string& name)
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/input")) {
        std::ifstream in(entry.path() / "name");
        std::string line;
        if (entry.path().filename().string().rfind("event", 0) == 0 && std::getline(in, line) && line == name)
            ++count;
    }
    return count;
}

// Hovers until the manager gets samples: the watcher opens the device a
// moment after the switch.
bool WaitStreaming(Tablet& tablet, Manager& manager)
{
    for (int i = 0; i < 100; ++i) {
        tablet.State(1, false, false, 0);
        tablet.State(0, false, false, 0);
        // Until its probe's stroke has arrived whole, so that none of it
        // comes after the caller clears the samples.
        if (manager.WaitFor([&] { return EndsOutOfProximity(manager.samples_); }, 1s))
            return true;
    }
    return false;
}

} // namespace

TEST(KernelPensInThePenService, AreListedAnnouncedAndStreamedWithoutAStylusOfTheHIDDriver)
{
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    std::shared_ptr<OrvexHID::Driver> driver = OrvexHID::Driver::Create();
    ASSERT_NE(driver, nullptr) << "no writable /dev/uinput in the VM";
    ASSERT_TRUE(driver->Start());
    const StrokeRow& row = kRows[3]; // a uhid tablet with tilt and an eraser
    std::string serial;
    {
        auto host = std::make_unique<OrvexTest::PenServiceHost>();
        host->Service().SetSampleSink(driver);
        // The session's ink router, as the agent runs it, keeps the ink.
        const std::filesystem::path data = sandbox.Root() / "data";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        auto router = OrvexInkRouter::CreateInkRouterService();
        ASSERT_TRUE(router->Start());
        Manager manager;
        ASSERT_TRUE(manager.Ok()) << PenLibraryGetLastErrorDetails();
        Tablet tablet(row);
        ASSERT_TRUE(tablet.Made());
        const size_t devices = DevicesNamed(tablet.Name());

        std::optional<unsigned> pen = manager.WaitListed(tablet.Name());
        ASSERT_TRUE(pen) << "the library does not list the tablet";
        EXPECT_TRUE(manager.WaitFor([&] { return manager.available_.size() == 1; }));
        serial = Manager::Text(PenLibraryGetSerial, *pen);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%04X%04X-", tablet.Vendor(), tablet.Product());
        EXPECT_EQ(serial.substr(0, 9), prefix);
        EXPECT_EQ(Manager::Text(PenLibraryGetID, *pen), serial);
        EXPECT_EQ(Manager::Text(PenLibraryBluetoothGetAddressString, *pen), "00:00:00:00:00:00");
        EXPECT_EQ(Manager::Number(PenLibraryGetVid, *pen), tablet.Vendor());
        EXPECT_EQ(Manager::Number(PenLibraryGetPid, *pen), tablet.Product());
        EXPECT_STREQ(PenLibraryPenTypeToString(Manager::Number(PenLibraryGetPenType, *pen)), "Kernel Stylus");
        EXPECT_EQ(Manager::Number(PenLibraryGetConnectionType, *pen), unsigned(PEN_CONNECTION_TYPE_USB));

        // Off at first: nothing comes.
        tablet.State(1, false, false, 0);
        tablet.State(0, false, false, 0);
        EXPECT_FALSE(manager.WaitFor([&] { return !manager.samples_.empty(); }, 1s));

        ASSERT_EQ(PenLibraryPenStreamingSetEnabled(*pen, true), 0) << PenLibraryGetLastErrorDetails();
        ASSERT_TRUE(WaitStreaming(tablet, manager));
        manager.Clear();
        // At a hand's pace, a report once the last one has arrived: on a slow
        // run a burst overflows the kernel's buffer, and the resync that
        // follows rightly leaves only the stroke's end.
        size_t sent = 0;
        const auto report = [&](int inRange, bool tip, bool button, int pressure) {
            tablet.State(inRange, tip, button, pressure);
            ++sent;
            return manager.WaitFor([&] { return manager.samples_.size() >= sent; });
        };
        ASSERT_TRUE(report(1, false, false, 0));
        ASSERT_TRUE(report(1, true, false, row.pressure));
        ASSERT_TRUE(report(1, true, true, row.pressure));
        ASSERT_TRUE(report(1, false, false, 0));
        ASSERT_TRUE(report(0, false, false, 0));
        ASSERT_TRUE(manager.WaitFor([&] { return EndsOutOfProximity(manager.samples_); }));
        EXPECT_EQ(Shown(manager.Taken()), Shown(ButtonStroke(row)));

        // The router's document holds the stroke where the pen drew it, in mm.
        const std::filesystem::path inks = data / "orvex" / "ink" / serial;
        std::vector<OrvexInk::Stroke> strokes;
        for (int i = 0; i < 100 && strokes.empty(); ++i) {
            std::this_thread::sleep_for(100ms); // a stroke is on disk a tenth of a second after its end
            if (std::filesystem::exists(inks))
                for (const auto& entry : std::filesystem::directory_iterator(inks))
                    if (entry.path().extension() == ".inkml")
                        strokes = OrvexInk::ReadFile(entry.path().string()).strokes;
        }
        ASSERT_EQ(strokes.size(), 1u) << "no document under " << inks;
        ASSERT_FALSE(strokes[0].samples.empty());
        for (const pen_sample_t& sample : strokes[0].samples) {
            EXPECT_EQ(sample.X, row.hover.X); // 0.01 mm: 100 mm from the left
            EXPECT_EQ(sample.Y, row.hover.Y);
            EXPECT_EQ(sample.F, row.pressed);
        }
        router->Stop();
        ::unsetenv("XDG_DATA_HOME");

        // The HID driver made no stylus (it would bear the pen's name): the
        // kernel's devices are the only ones.
        EXPECT_EQ(driver->DeviceNode(serial), "");
        EXPECT_EQ(DevicesNamed(tablet.Name()), devices);

        tablet.Destroy();
        EXPECT_TRUE(manager.WaitFor([&] { return manager.unavailable_.size() == 1; }));
        EXPECT_EQ(manager.unavailable_.at(0), *pen);
        host.reset();
    }

    // The switch is remembered: after a restart the same tablet on the
    // same port streams without being switched on.
    OrvexTest::PenServiceHost host;
    host.Service().SetSampleSink(driver);
    Manager manager;
    ASSERT_TRUE(manager.Ok());
    Tablet tablet(row);
    ASSERT_TRUE(tablet.Made());
    std::optional<unsigned> pen = manager.WaitListed(tablet.Name());
    ASSERT_TRUE(pen);
    EXPECT_EQ(Manager::Text(PenLibraryGetSerial, *pen), serial);
    EXPECT_TRUE(WaitStreaming(tablet, manager));
    EXPECT_EQ(driver->DeviceNode(serial), "");
    driver->Stop();
}

// Every kind of tablet, uhid or uinput, on USB, Bluetooth or another bus,
// is listed with its attributes and seen coming and going, one after the
// other. A bus the pen model does not know (I2C here) is listed as USB.
TEST(KernelPensInThePenService, ListEveryTabletWithItsAttributes)
{
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    OrvexTest::PenServiceHost host;
    Manager manager;
    ASSERT_TRUE(manager.Ok()) << PenLibraryGetLastErrorDetails();
    struct Case {
        const StrokeRow* row;
        uint16_t bus;
        std::string uniq, address;
        unsigned connection;
    };
    std::vector<Case> cases;
    for (const StrokeRow& row : kRows)
        cases.push_back({ &row, BUS_USB, "", "00:00:00:00:00:00", PEN_CONNECTION_TYPE_USB });
    cases.push_back(
        { &kRows[3], BUS_BLUETOOTH, "aa:bb:cc:dd:ee:0f", "AA:BB:CC:DD:EE:0F", PEN_CONNECTION_TYPE_BLUETOOTH });
    cases.push_back({ &kRows[4], BUS_I2C, "", "00:00:00:00:00:00", PEN_CONNECTION_TYPE_USB });
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row->what) + " on bus " + std::to_string(c.bus));
        Tablet tablet(*c.row, c.bus, c.uniq);
        ASSERT_TRUE(tablet.Made());
        std::optional<unsigned> pen = manager.WaitListed(tablet.Name());
        ASSERT_TRUE(pen) << "the library does not list the tablet";
        ++seen;
        EXPECT_TRUE(manager.WaitFor([&] { return manager.available_.size() == seen; }));
        const std::string serial = Manager::Text(PenLibraryGetSerial, *pen);
        if (c.uniq.empty()) {
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%04X%04X-", tablet.Vendor(), tablet.Product());
            EXPECT_EQ(serial.substr(0, 9), prefix);
        } else {
            EXPECT_EQ(serial, c.uniq);
        }
        EXPECT_EQ(Manager::Text(PenLibraryBluetoothGetAddressString, *pen), c.address);
        EXPECT_EQ(Manager::Text(PenLibraryGetFirmwareVersion, *pen), "");
        EXPECT_EQ(Manager::Number(PenLibraryGetVid, *pen), tablet.Vendor());
        EXPECT_EQ(Manager::Number(PenLibraryGetPid, *pen), tablet.Product());
        EXPECT_EQ(Manager::Number(PenLibraryGetPenType, *pen), 4u);
        EXPECT_EQ(Manager::Number(PenLibraryGetConnectionType, *pen), c.connection);
        EXPECT_EQ(Manager::Number(PenLibraryIsPenCharging, *pen), 0u);
        tablet.Destroy();
        EXPECT_TRUE(manager.WaitFor([&] { return manager.unavailable_.size() == seen; }));
    }
}

namespace {

// The service's log lines (context "TOV"), written to a file of the VM from
// the first call on.
std::string ServiceLog()
{
    static const std::filesystem::path log = [] {
        const std::filesystem::path dir = "/tmp/kernel-pens-log";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "logger.json") << R"({ "writers" : { "file" : { "file" : ")" << (dir / "tov.log").string()
                                           << R"(", "max_size" : 16777216, "max_files" : 2 } },
            "contexts" : { "TOV" : { "level" : 3, "writer" : "file" } } })";
        EXPECT_TRUE(Orvex::Logger::ConfigureFromFile(dir / "logger.json"));
        return dir / "tov.log";
    }();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Streaming on for `pen`, and the hover that showed it ended: the manager
// holds nothing of it when this returns.
bool StreamThroughTheService(unsigned pen, Tablet& tablet, Manager& manager)
{
    manager.Clear();
    if (PenLibraryPenStreamingSetEnabled(pen, true) != 0 || !WaitStreaming(tablet, manager))
        return false;
    const bool ended = manager.WaitFor([&] { return EndsOutOfProximity(manager.samples_); });
    manager.Clear();
    return ended;
}

// Runs `burst` on a thread of real-time priority on the CPU the rest of the
// process is held to (see DrawWithEveryTabletToASubscribedManager): no other
// thread of the process, the service's reader among them, runs until it is
// done, so the kernel's buffer for the reader overflows.
bool BurstAhead(const std::function<void()>& burst)
{
    bool ok = false;
    std::thread t([&] {
        sched_param param {};
        param.sched_priority = 10;
        ok = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
        if (ok)
            burst();
    });
    t.join();
    return ok;
}

} // namespace

// Every tablet of the table, uhid or uinput, through the real service to a
// subscribed manager: listed, a stroke with pressure, tilt and the first
// barrel button, the eraser where the tablet has one, and leaving in the
// middle of a stroke, which ends it before the pen is gone.
TEST(KernelPensInThePenService, DrawWithEveryTabletToASubscribedManager)
{
    // One CPU for the process and the threads it starts, the service's among
    // them, so that a burst of real-time priority runs ahead of the reader.
    cpu_set_t cpus, before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&cpus);
    CPU_SET(::sched_getcpu(), &cpus);
    ASSERT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
    } restore { before };
    ServiceLog();
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    OrvexTest::PenServiceHost host;
    Manager manager;
    ASSERT_TRUE(manager.Ok()) << PenLibraryGetLastErrorDetails();
    size_t seen = 0;
    for (const StrokeRow& row : kRows) {
        SCOPED_TRACE(row.what);
        Tablet tablet(row);
        ASSERT_TRUE(tablet.Made());
        std::optional<unsigned> pen = manager.WaitListed(tablet.Name());
        ASSERT_TRUE(pen) << "the library does not list the tablet";
        ++seen;
        ASSERT_TRUE(manager.WaitFor([&] { return manager.available_.size() == seen; }));
        ASSERT_TRUE(StreamThroughTheService(*pen, tablet, manager)) << PenLibraryGetLastErrorDetails();

        tablet.DrawButtonStroke();
        ASSERT_TRUE(manager.WaitFor([&] { return EndsOutOfProximity(manager.samples_); }))
            << ::testing::PrintToString(Shown(manager.Taken())) << ServiceLog();
        EXPECT_EQ(Shown(manager.Taken()), Shown(ButtonStroke(row)));

        if (row.eraser) {
            manager.Clear();
            tablet.DrawEraserStroke();
            ASSERT_TRUE(manager.WaitFor([&] { return EndsOutOfProximity(manager.samples_); }));
            EXPECT_EQ(Shown(manager.Taken()), Shown(EraserStroke(row)));
        }

        // SYN_DROPPED: with the tip down, frames come faster than the reader
        // reads them; the stroke is ended at the drop, and the resync's
        // state (tip still down) goes on.
        manager.Clear();
        tablet.State(1, false, false, 0);
        tablet.State(1, true, false, row.pressure);
        ASSERT_TRUE(manager.WaitFor([&] { return !manager.samples_.empty() && manager.samples_.back().S == 1; }));
        ASSERT_TRUE(BurstAhead([&] {
            for (int i = 0; i < 2000; ++i)
                tablet.State(1, true, i % 2 == 0, row.pressure - (i % 2), i % 2 == 0);
        })) << "no real-time priority";
        // After the tip went down: the stroke's end at the drop, then the
        // resync's state with the tip still down.
        auto resynced = [](const std::vector<pen_sample_t>& samples) {
            size_t at = 0;
            while (at < samples.size() && samples[at].S == 0)
                ++at;
            while (at < samples.size() && !(samples[at].S == 0 && samples[at].proximity == 1))
                ++at;
            while (at < samples.size() && samples[at].S == 0)
                ++at;
            return at < samples.size();
        };
        EXPECT_TRUE(manager.WaitFor([&] { return resynced(manager.samples_); }))
            << ::testing::PrintToString(Shown(manager.Taken()));
        EXPECT_LT(manager.Taken().size(), 2000u) << "nothing was dropped";
        tablet.State(1, false, false, 0);
        tablet.State(0, false, false, 0);
        ASSERT_TRUE(manager.WaitFor([&] { return EndsOutOfProximity(manager.samples_); }));

        manager.Clear();
        tablet.State(1, false, false, 0);
        tablet.State(1, true, false, row.pressure);
        ASSERT_TRUE(manager.WaitFor([&] { return !manager.samples_.empty() && manager.samples_.back().S == 1; }));
        tablet.Destroy();
        ASSERT_TRUE(manager.WaitFor([&] { return manager.unavailable_.size() == seen; }));
        EXPECT_EQ(manager.unavailable_.back(), *pen);
        std::vector<pen_sample_t> last = manager.Taken();
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back().proximity, 0) << "the stroke was left open";
        EXPECT_EQ(last.back().S, 0);
    }
}

// The tools see a kernel pen as any pen: a notifications watcher running
// across a hotplug in and out prints nothing of it and ends as usual, and
// the enumerate tool's block for it is the usual one, byte for byte.
TEST(KernelPensInThePenService, AreSeenByTheToolsLikeAnyPen)
{
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    OrvexTest::PenServiceHost host;
    Manager manager;
    ASSERT_TRUE(manager.Ok()) << PenLibraryGetLastErrorDetails();
    OrvexTest::ProcessOptions options;
    options.env["LC_ALL"] = "C";
    OrvexTest::Background watching({ std::string(ORVEX_BIN_DIR) + "/tov_notifications" }, options);
    size_t seen = 0;
    for (const StrokeRow* row : { &kRows[3], &kRows[0] }) {
        SCOPED_TRACE(row->what);
        Tablet tablet(*row);
        ASSERT_TRUE(tablet.Made());
        std::optional<unsigned> pen = manager.WaitListed(tablet.Name());
        ASSERT_TRUE(pen);
        ++seen;
        ASSERT_TRUE(manager.WaitFor([&] { return manager.available_.size() == seen; }));
        const std::string serial = Manager::Text(PenLibraryGetSerial, *pen);
        OrvexTest::ProcessResult listed = OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_enumerate" }, options);
        EXPECT_EQ(listed.exitStatus, 0) << listed.err;
        EXPECT_EQ(listed.out,
            "Pen #0:\n\tID:      " + serial + "\n\tSerial:  " + serial
                + "\n\tVID:     " + std::to_string(tablet.Vendor()) + "\n\tPID:     " + std::to_string(tablet.Product())
                + "\n\tType:    Kernel Stylus\n\tFW:      \n\tLink:    USB (discharging)\n\tName:    " + tablet.Name()
                + "\n\tAddress: 00:00:00:00:00:00\n\n");
        tablet.Destroy();
        ASSERT_TRUE(manager.WaitFor([&] { return manager.unavailable_.size() == seen; }));
    }
    OrvexTest::ProcessResult after = OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_enumerate" }, options);
    EXPECT_EQ(after.out, "no pens connected\n");
    watching.WriteInput("q\n");
    std::optional<OrvexTest::ProcessResult> ended = watching.Wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitStatus, 0);
    EXPECT_EQ(ended->out, "");
    EXPECT_EQ(ended->err, "");
}

namespace {

// How many pens a client of its own lists; -1 when the call fails.
int Listed(Manager& client)
{
    unsigned* pens = nullptr;
    unsigned count = 0;
    if (PenLibraryEnumeratePens(client.Id(), &pens, &count) != 0)
        return -1;
    PenLibraryFreeArray(pens);
    return int(count);
}

// Polls until the client lists `count` pens; false when a call fails or
// the count does not come within a minute.
bool WaitListedCount(Manager& client, int count)
{
    for (int i = 0; i < 1200; ++i) {
        const int listed = Listed(client);
        if (listed < 0)
            return false;
        if (listed == count)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

} // namespace

// Bad devices, devices that go while they are listed, 64 tablets at once and
// a tablet that floods: the service stays up, another client's calls keep
// succeeding, and each refusal or mended axis is said once in the log.
TEST(KernelPensInThePenService, StayUpAndServeThroughBadDevicesAndFloods)
{
    ServiceLog();
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    {
        SCOPED_TRACE("bad devices");
        OrvexTest::PenServiceHost host;
        Manager manager, other;
        ASSERT_TRUE(manager.Ok() && other.Ok()) << PenLibraryGetLastErrorDetails();
        const BadModels models = MakeBadModels();
        UinputTablet bad(models.emptyX, "usb-vm-bad/input0"), noResolution(models.unresolved, "usb-vm-nores/input0"),
            noPressure(models.pressureless, "usb-vm-nopress/input0");
        ASSERT_TRUE(manager.WaitListed("No Resolution Pen"));
        ASSERT_TRUE(manager.WaitListed("No Pressure Pen"));
        // Each manager hears of a pen by its own events: the other lists it
        // once its events came, never the refused one.
        EXPECT_TRUE(WaitListedCount(other, 2)) << Listed(other);
        // udev telling of them again says nothing new.
        ASSERT_EQ(std::system("udevadm trigger --action=change --subsystem-match=input && udevadm settle"), 0);
        UinputTablet marker(kCintiq13HD);
        ASSERT_TRUE(manager.WaitListed(kCintiq13HD.name));
        EXPECT_TRUE(WaitListedCount(other, 3)) << Listed(other);
        const std::string log = ServiceLog();
        EXPECT_EQ(Occurrences(log, "(Bad Axes Pen) is refused: its X axis is empty (100 to 100)."), 1u) << log;
        EXPECT_EQ(
            Occurrences(log, "(No Resolution Pen): its X and Y axes have no resolution; taking 100 units per mm"), 1u)
            << log;
        EXPECT_EQ(Occurrences(log, "(No Pressure Pen): it has no pressure axis"), 1u) << log;
    }
    {
        SCOPED_TRACE("tablets that go while the service lists them");
        VanishingTablets tablets;
        ASSERT_TRUE(tablets.settled);
        tablets.Vanish();
        OrvexTest::PenServiceHost host;
        tablets.Join();
        Manager other;
        ASSERT_TRUE(other.Ok()) << PenLibraryGetLastErrorDetails();
        bool empty = false;
        for (int i = 0; i < 400 && !empty; ++i) {
            const int listed = Listed(other);
            ASSERT_GE(listed, 0) << "a call failed";
            empty = listed == 0;
            if (!empty)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(empty) << "pens of gone tablets stay listed";
        UinputTablet late(kHuionPenTablet);
        EXPECT_TRUE(other.WaitListed(kHuionPenTablet.name));
    }
    {
        SCOPED_TRACE("64 tablets at once");
        OrvexTest::PenServiceHost host;
        Manager manager, other;
        ASSERT_TRUE(manager.Ok() && other.Ok()) << PenLibraryGetLastErrorDetails();
        std::vector<std::unique_ptr<UinputTablet>> tablets;
        for (int i = 0; i < 64; ++i)
            tablets.push_back(
                std::make_unique<UinputTablet>(kHuionPenTablet, "usb-vm-" + std::to_string(i) + "/input0"));
        ASSERT_EQ(std::system("udevadm settle"), 0);
        EXPECT_TRUE(WaitListedCount(other, 64));
        size_t arrived = 0; // a pen of the phase before may be among them
        {
            std::lock_guard lock(manager.mutex_);
            arrived = manager.available_.size();
        }
        EXPECT_GE(arrived, 64u);
        tablets.clear();
        EXPECT_TRUE(WaitListedCount(other, 0));
        EXPECT_TRUE(manager.WaitFor([&] { return manager.unavailable_.size() == arrived; }, 60s));
    }
    {
        SCOPED_TRACE("a tablet that floods");
        OrvexTest::PenServiceHost host;
        Manager manager, other;
        ASSERT_TRUE(manager.Ok() && other.Ok()) << PenLibraryGetLastErrorDetails();
        Tablet flooder(kRows[3]);
        Tablet quiet(kRows[1]);
        std::optional<unsigned> flooding = manager.WaitListed(flooder.Name());
        std::optional<unsigned> calm = manager.WaitListed(quiet.Name());
        ASSERT_TRUE(flooding && calm);
        ASSERT_TRUE(StreamThroughTheService(*flooding, flooder, manager));
        ASSERT_TRUE(StreamThroughTheService(*calm, quiet, manager));
        Flood flood(flooder);
        flood.WaitReports(1000);
        // Another client's calls succeed, and the quiet pen's stroke gets
        // through while the flood goes on.
        EXPECT_TRUE(WaitListedCount(other, 2)) << Listed(other);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(Listed(other), 2);
        quiet.State(1, true, false, 500);
        quiet.State(0, false, false, 0);
        auto quietEnded = [&] {
            std::vector<pen_sample_t> samples;
            for (const pen_sample_t& s : manager.samples_)
                if (s.X == kRows[1].hover.X && s.Y == kRows[1].hover.Y)
                    samples.push_back(s);
            return EndsOutOfProximity(samples);
        };
        const bool through = manager.WaitFor(quietEnded);
        const unsigned long sent = flood.Stop();
        EXPECT_TRUE(through);
        EXPECT_GT(sent, 1000u);
        EXPECT_EQ(Occurrences(ServiceLog(), "refused"), 1u) << "only the bad device's line";
    }
}
