// The watcher's thread: sd-device for the input devices (an enumeration at
// start, then the monitor's add/remove), libevdev for the styluses that
// stream, all on one sd-event loop.
#include "KernelPens/KernelPens.h"
#include "PenAttributes.h"
#include "StylusConverter.h"

#include <libevdev/libevdev.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace OrvexKernelPens {

namespace {

// A missing attribute and an empty one both come back as "", so callers test for emptiness only.
// The text is copied out of the device object.
std::string Attribute(sd_device* device, const char* name)
{
    const char* value = nullptr;
    return sd_device_get_sysattr_value(device, name, &value) >= 0 && value != nullptr ? value : "";
}

// Reads the leading hex digits: "1a2b" gives 6699. No digits, or a value above 0xffff such as
// "10000", gives 0, so 0 also stands for an id that could not be read.
uint16_t HexAttribute(sd_device* device, const char* name)
{
    std::string text = Attribute(device, name);
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    return end != text.c_str() && value <= 0xffff ? uint16_t(value) : 0;
}

// Like Attribute, but from udev's properties instead of sysfs; an unset property gives "".
std::string Property(sd_device* device, const char* name)
{
    const char* value = nullptr;
    return sd_device_get_property_value(device, name, &value) >= 0 && value != nullptr ? value : "";
}

// The monotonic clock, the same one OpenReader sets for the events, so that the time Remove gives
// to Leave can be compared with theirs. 12 s and 345678900 ns give 12345678.
uint64_t NowMicroseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// The battery of the HID device the input device belongs to, if the
// kernel made it a power supply.
std::optional<Battery> FindBattery(sd_device* input)
{
    // Only a HID device's: its subtree is small, where the parent of a
    // virtual device may be all of /sys/devices/virtual.
    sd_device* hid = nullptr;
    // The parent belongs to the input device's object, so there is no reference to drop here.
    if (sd_device_get_parent_with_subsystem_devtype(input, "hid", nullptr, &hid) < 0 || hid == nullptr)
        return std::nullopt;
    sd_device_enumerator* e = nullptr;
    if (sd_device_enumerator_new(&e) < 0)
        return std::nullopt;
    std::optional<Battery> battery;
    if (sd_device_enumerator_add_match_subsystem(e, "power_supply", 1) >= 0
        && sd_device_enumerator_add_match_parent(e, hid) >= 0) {
        // The first power supply under the HID device is taken and the rest are not looked at.
        for (sd_device* supply = sd_device_enumerator_get_device_first(e); supply != nullptr;
             supply = sd_device_enumerator_get_device_next(e)) {
            Battery b;
            std::string capacity = Attribute(supply, "capacity");
            // Without a capacity the battery is still reported, with Battery's own default left in
            // place.
            if (!capacity.empty())
                b.capacity = std::atoi(capacity.c_str());
            b.charging = Attribute(supply, "status") == "Charging";
            battery = b;
            break;
        }
    }
    // Reached after the break too. The supplies belong to the enumerator, so what is needed from
    // them has been copied into battery by now.
    sd_device_enumerator_unref(e);
    return battery;
}

// Copies the ranges out of libevdev, so the result outlives the device: Consider closes it right
// after. An axis the device lacks keeps present false and zero limits.
StylusAxes AxesOf(libevdev* device)
{
    StylusAxes axes;
    auto range = [device](unsigned code) {
        AxisRange r;
        const input_absinfo* info = libevdev_get_abs_info(device, code);
        if (info != nullptr && libevdev_has_event_code(device, EV_ABS, code)) {
            r.present = true;
            r.minimum = info->minimum;
            r.maximum = info->maximum;
            r.resolution = info->resolution;
        }
        return r;
    };
    axes.x = range(ABS_X);
    axes.y = range(ABS_Y);
    axes.pressure = range(ABS_PRESSURE);
    axes.tiltX = range(ABS_TILT_X);
    axes.tiltY = range(ABS_TILT_Y);
    axes.hasTouch = libevdev_has_event_code(device, EV_KEY, BTN_TOUCH);
    return axes;
}

// Asks for the pen tool and both position axes. A pad with buttons only, or a touch surface
// without BTN_TOOL_PEN, fails here. Consider and OpenReader both ask, each for the descriptor it
// has just opened.
bool IsStylus(libevdev* device)
{
    return libevdev_has_event_code(device, EV_KEY, BTN_TOOL_PEN) && libevdev_has_event_code(device, EV_ABS, ABS_X)
        && libevdev_has_event_code(device, EV_ABS, ABS_Y);
}

// Two sides share this object. Other threads touch only what mutex_ guards and the wake
// descriptor; the loop thread owns the pens, their readers and the sd-event objects. The pen
// callbacks run on the loop thread without mutex_ held, so they may call Pens or SetStreaming, but
// not Stop, which would join the thread it runs on.
class WatcherImpl final : public Watcher {
public:
    WatcherImpl(Callbacks callbacks, Options options)
        : callbacks_(std::move(callbacks))
        , options_(options)
    {
        // With 0 Read would take no event at all, and the descriptor would stay readable and wake
        // the loop without end.
        if (options_.framesPerTurn == 0)
            options_.framesPerTurn = 1;
    }
    ~WatcherImpl() override
    {
        // The thread must have ended before the descriptor is closed and the members go, since its
        // loop uses both.
        Stop();
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
    }

    // Blocks until Main has reported through the promise: an error text if Setup failed, or ""
    // once the devices already present have been considered.
    bool Begin(std::string& error)
    {
        // Non-blocking, so that neither a caller's Wake nor the read in OnWake can hang. The
        // counter adds up wakes that come before the loop gets to them.
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
            return false;
        }
        std::promise<std::string> ready;
        std::future<std::string> started = ready.get_future();
        thread_ = std::thread([this, &ready] { Main(ready); });
        error = started.get();
        if (!error.empty()) {
            // Main has returned or is about to, and after the join Stop finds nothing to join.
            // Setting wakeFd_ to -1 keeps the destructor from closing the number a second time.
            thread_.join();
            ::close(wakeFd_);
            wakeFd_ = -1;
            return false;
        }
        return true;
    }

    // Only queues the request; the device is opened or closed later on the loop thread, in the
    // order of the calls. The serial need not belong to a pen that is present.
    void SetStreaming(const std::string& serial, bool on) override
    {
        {
            std::lock_guard lock(mutex_);
            requests_.emplace_back(serial, on);
        }
        Wake();
    }

    // A copy ordered by serial, taken from listed_ because pens_ belongs to the loop thread.
    std::vector<PenInfo> Pens() const override
    {
        std::lock_guard lock(mutex_);
        std::vector<PenInfo> pens;
        for (const auto& [serial, info] : listed_)
            pens.push_back(info);
        return pens;
    }

    // A second call finds the thread already joined and returns. Pens still present are closed by
    // Teardown without a call to left.
    void Stop() override
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        Wake();
        // The event descriptor stays until destruction: a SetStreaming racing
        // with Stop writes to it harmlessly.
        thread_.join();
    }

private:
    // A device taken as a pen, streaming or not. While its reader is open, sd-event holds this
    // object's address, so it must not move: it lives in a std::map, whose nodes stay put, and is
    // moved there before OpenReader runs. A non-null evdev marks an open reader.
    struct Pen {
        PenInfo info;
        std::string syspath;
        dev_t devnum = 0;
        int fd = -1;
        libevdev* evdev = nullptr;
        sd_event_source* io = nullptr;
        // A turn that left frames in libevdev's own queue comes back through
        // this: the descriptor is drained already, so epoll would not call.
        sd_event_source* more = nullptr;
        // Present only while the reader is open; Remove relies on that to decide whether a tool
        // may have to leave.
        std::optional<StylusConverter> converter;
        // True from SYN_DROPPED until libevdev has no more resync events; it picks the flag for
        // the next read.
        bool syncing = false;
        WatcherImpl* owner = nullptr;
    };

    // Whatever the loop is to find must be stored under mutex_ before this call. Several wakes may
    // merge into one OnWake, which takes the whole queue. A failed write needs no handling when
    // the counter is full, as the descriptor is readable then anyway.
    void Wake()
    {
        uint64_t one = 1;
        if (wakeFd_ >= 0)
            (void)!::write(wakeFd_, &one, sizeof one);
    }

    void Log(int level, const std::string& line)
    {
        if (callbacks_.log)
            callbacks_.log(level, line);
    }

    // One line per device and reason, however often udev tells of it.
    void LogOnce(const std::string& syspath, int level, const std::string& line)
    {
        // The whole line is the key, so the same device failing with another error text is logged
        // again.
        if (logged_[syspath].insert(line).second)
            Log(level, line);
    }

    void Main(std::promise<std::string>& ready)
    {
        std::string error = Setup();
        if (!error.empty()) {
            // Setup may have stopped halfway; Teardown checks each pointer and releases what was
            // made.
            Teardown();
            ready.set_value(error);
            return;
        }
        // Before the promise is set, so Pens is already filled when Start returns. It also means
        // that arrived can be called before Start has returned.
        Enumerate();
        ready.set_value("");
        // Runs until OnWake asks for the exit, which gives 0; a negative result is an error of the
        // loop itself.
        int result = sd_event_loop(event_);
        if (result < 0)
            Log(1, std::string("The kernel pens' event loop failed: ") + std::strerror(-result) + ".");
        Teardown();
    }

    std::string Setup()
    {
        int r = sd_event_new(&event_);
        if (r < 0)
            return std::string("cannot make an event loop: ") + std::strerror(-r);
        r = sd_event_add_io(event_, &wake_, wakeFd_, EPOLLIN, &WatcherImpl::OnWake, this);
        if (r < 0)
            return std::string("cannot watch the event descriptor: ") + std::strerror(-r);
        // The monitor before the enumeration: a device added in between
        // is seen twice (and taken once), never missed.
        r = sd_device_monitor_new(&monitor_);
        // Each step runs only if the one before succeeded, so r keeps the first error for the
        // message below.
        if (r >= 0)
            r = sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
        if (r >= 0)
            r = sd_device_monitor_attach_event(monitor_, event_);
        if (r >= 0)
            r = sd_device_monitor_start(monitor_, &WatcherImpl::OnUevent, this);
        if (r < 0)
            return std::string("cannot watch the input devices with udev: ") + std::strerror(-r);
        return "";
    }

    void Teardown()
    {
        // The readers' event sources and the monitor hang on the loop, so they go first and event_
        // last. CloseReader is used rather than Remove because no callbacks are wanted here.
        for (auto& [syspath, pen] : pens_)
            CloseReader(pen);
        pens_.clear();
        if (monitor_ != nullptr)
            monitor_ = sd_device_monitor_unref(monitor_);
        if (wake_ != nullptr)
            wake_ = sd_event_source_unref(wake_);
        if (event_ != nullptr)
            event_ = sd_event_unref(event_);
    }

    void Enumerate()
    {
        sd_device_enumerator* e = nullptr;
        int r = sd_device_enumerator_new(&e);
        if (r >= 0)
            r = sd_device_enumerator_add_match_subsystem(e, "input", 1);
        // Narrows the list early; Consider checks the property again because the monitor's filter
        // knows only the subsystem.
        if (r >= 0)
            r = sd_device_enumerator_add_match_property(e, "ID_INPUT_TABLET", "1");
        if (r < 0) {
            // Not fatal: the monitor already runs, so devices plugged in later are still found.
            Log(1, std::string("Cannot list the input devices: ") + std::strerror(-r) + ".");
        } else {
            for (sd_device* d = sd_device_enumerator_get_device_first(e); d != nullptr;
                 d = sd_device_enumerator_get_device_next(e))
                Consider(d);
        }
        if (e != nullptr)
            sd_device_enumerator_unref(e);
    }

    // A change goes the same way as an add: Consider skips a device it already has, while one that
    // could not be opened before, say for lack of permission, gets another try.
    static int OnUevent(sd_device_monitor*, sd_device* device, void* self)
    {
        auto* watcher = static_cast<WatcherImpl*>(self);
        sd_device_action_t action = _SD_DEVICE_ACTION_INVALID;
        const char* syspath = nullptr;
        if (sd_device_get_action(device, &action) < 0 || sd_device_get_syspath(device, &syspath) < 0)
            return 0;
        if (action == SD_DEVICE_REMOVE) {
            watcher->Remove(syspath);
            watcher->logged_.erase(syspath); // a device coming back is told of again
        } else if (action == SD_DEVICE_ADD || action == SD_DEVICE_CHANGE)
            watcher->Consider(device);
        return 0;
    }

    static int OnWake(sd_event_source*, int fd, uint32_t, void* self)
    {
        auto* watcher = static_cast<WatcherImpl*>(self);
        // Reading resets the counter. Left unread, the descriptor would stay readable and the loop
        // would call this again at once.
        uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
        std::vector<std::pair<std::string, bool>> requests;
        bool stopping;
        {
            std::lock_guard lock(watcher->mutex_);
            // Swapped out under the lock and applied after it, since opening a device takes time
            // and may call the log callback. When stopping, the requests taken here are dropped.
            requests.swap(watcher->requests_);
            stopping = watcher->stopping_;
        }
        if (stopping)
            return sd_event_exit(watcher->event_, 0);
        for (const auto& [serial, on] : requests)
            watcher->ApplyStreaming(serial, on);
        return 0;
    }

    void ApplyStreaming(const std::string& serial, bool on)
    {
        // The wish is kept even when no such pen is present: Consider looks it up when a pen with
        // this serial arrives, also after an unplug.
        if (on)
            streaming_.insert(serial);
        else
            streaming_.erase(serial);
        auto found = bySerial_.find(serial);
        if (found == bySerial_.end())
            return;
        // bySerial_ and pens_ are filled and emptied together, so at finds the pen.
        Pen& pen = pens_.at(found->second);
        if (on && pen.evdev == nullptr)
            OpenReader(pen);
        else if (!on && pen.evdev != nullptr)
            CloseReader(pen);
    }

    // Opens the device read-only, non-blocking, never grabbed; checks it
    // is the same node and still a stylus. The fd stays open on success.
    bool OpenDevice(const std::string& syspath, const std::string& devnode, dev_t devnum, int& fd, libevdev*& evdev)
    {
        // O_NONBLOCK makes an empty device answer -EAGAIN, which ends Read's turn; a blocking read
        // would hold up every other pen and the wake.
        fd = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            LogOnce(syspath, 1, "Cannot open the stylus " + devnode + ": " + std::strerror(errno) + ".");
            return false;
        }
        struct stat st { };
        // Checks the open descriptor, not the path, so a node replaced after this point makes no
        // difference.
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != devnum) {
            // Gone and its node reused (or replaced) since udev told of it.
            LogOnce(syspath, 1, "The stylus " + devnode + " is no longer the device udev named.");
            ::close(fd);
            fd = -1;
            return false;
        }
        int r = libevdev_new_from_fd(fd, &evdev);
        if (r < 0) {
            LogOnce(syspath, 1, "Cannot read the stylus " + devnode + ": " + std::strerror(-r) + ".");
            ::close(fd);
            fd = -1;
            // Callers take a non-null evdev for an open reader, so it must be null after a
            // failure.
            evdev = nullptr;
            return false;
        }
        return true;
    }

    // libevdev_free leaves the descriptor open, hence the separate close. Resetting both makes a
    // second call do nothing.
    static void CloseDevice(int& fd, libevdev*& evdev)
    {
        if (evdev != nullptr)
            libevdev_free(evdev);
        evdev = nullptr;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Takes a device as a pen if it passes every check, and may be called repeatedly for the same
    // one. The device is opened here only to look at it; a pen that nobody streams holds no
    // descriptor.
    void Consider(sd_device* device)
    {
        const char* syspathText = nullptr;
        const char* devnodeText = nullptr;
        if (sd_device_get_syspath(device, &syspathText) < 0 || sd_device_get_devname(device, &devnodeText) < 0)
            return;
        std::string syspath = syspathText, devnode = devnodeText;
        // rfind from position 0 is a prefix test: "/dev/input/event7" passes, "/dev/input/mouse0"
        // does not. The count keeps a device seen by both the monitor and the enumeration from
        // being taken twice.
        if (devnode.rfind("/dev/input/event", 0) != 0 || pens_.count(syspath) != 0)
            return;
        // Only what udev takes for a tablet is ever opened: keyboards,
        // mice and the rest stay closed.
        if (Property(device, "ID_INPUT_TABLET") != "1")
            return;
        dev_t devnum = 0;
        sd_device* input = nullptr;
        // Name, phys, uniq and the ids are attributes of the parent input device, not of the event
        // node.
        if (sd_device_get_devnum(device, &devnum) < 0
            || sd_device_get_parent_with_subsystem_devtype(device, "input", nullptr, &input) < 0)
            return;
        DeviceFacts facts;
        facts.name = Attribute(input, "name");
        facts.phys = Attribute(input, "phys");
        facts.uniq = Attribute(input, "uniq");
        facts.bus = HexAttribute(input, "id/bustype");
        facts.vendor = HexAttribute(input, "id/vendor");
        facts.product = HexAttribute(input, "id/product");
        facts.idPath = Property(device, "ID_PATH");
        facts.devnode = devnode;
        if (IsDriverStylus(facts))
            return;
        // Read once, on arrival; the value in PenInfo is not refreshed while the pen stays.
        facts.battery = FindBattery(input);

        int fd = -1;
        libevdev* evdev = nullptr;
        if (!OpenDevice(syspath, devnode, devnum, fd, evdev))
            return;
        bool stylus = IsStylus(evdev);
        std::string why;
        std::vector<std::string> notes;
        std::optional<StylusScale> scale;
        if (stylus)
            scale = MakeScale(AxesOf(evdev), why, notes);
        // Closed before any of the returns below, so none of them has to. OpenReader makes its own
        // scale from a fresh descriptor.
        CloseDevice(fd, evdev);
        if (!stylus)
            return; // a tablet's pad or touch surface: not a pen
        std::string label = "The stylus " + devnode + " (" + facts.name + ")";
        if (!scale) {
            LogOnce(syspath, 1, label + " is refused: " + why + ".");
            return;
        }
        for (const std::string& note : notes)
            LogOnce(syspath, 3, label + ": " + note + ".");

        Pen pen;
        pen.info = DescribePen(facts);
        pen.syspath = syspath;
        pen.devnum = devnum;
        pen.owner = this;
        // Two devices with one uniq (or one place and name) stay apart.
        std::string base = pen.info.serial;
        // Always built from base: with "abc" taken the next is "abc-2", then "abc-3", not
        // "abc-2-3". Which device gets which suffix depends on the order of arrival.
        for (int n = 2; bySerial_.count(pen.info.serial) != 0; ++n)
            pen.info.serial = base + "-" + std::to_string(n);
        // From here on only kept may be used: pen has been moved from, and OpenReader hands out
        // the address of the one in the map.
        Pen& kept = pens_.emplace(syspath, std::move(pen)).first->second;
        bySerial_[kept.info.serial] = syspath;
        {
            std::lock_guard lock(mutex_);
            // Listed before arrived is called, so a callback that asks Pens finds the new pen. The
            // lock ends first, or that call would deadlock.
            listed_[kept.info.serial] = kept.info;
        }
        Log(3, label + " is the kernel pen " + kept.info.serial + ".");
        if (callbacks_.arrived)
            callbacks_.arrived(kept.info);
        // Streaming was asked for before the pen came. Opened after arrived, so the pen is
        // announced before its first samples.
        if (streaming_.count(kept.info.serial) != 0)
            OpenReader(kept);
    }

    // Reached from udev's remove and from Read when the device fails, whichever is first; the
    // later call finds nothing. Read passes the pen's own syspath, so the parameter must not be
    // used once the pen is erased.
    void Remove(const std::string& syspath)
    {
        auto found = pens_.find(syspath);
        if (found == pens_.end())
            return;
        Pen& pen = found->second;
        if (pen.converter) {
            // Gone in mid-stroke: the stroke ends, the tool leaves.
            std::vector<pen_sample_t> batch;
            pen.converter->Leave(NowMicroseconds(), batch);
            if (!batch.empty() && callbacks_.samples)
                callbacks_.samples(pen.info.serial, batch);
        }
        // Before the erase, since the event sources hold the pen's address, and after Leave, since
        // this drops the converter.
        CloseReader(pen);
        // A copy, because the log line and the callback below still need it when the pen is gone.
        std::string serial = pen.info.serial;
        bySerial_.erase(serial);
        pens_.erase(found);
        {
            std::lock_guard lock(mutex_);
            listed_.erase(serial);
        }
        Log(3, "The kernel pen " + serial + " left.");
        if (callbacks_.left)
            callbacks_.left(serial);
    }

    // On failure evdev is null again and the pen stays listed, so a later request to stream tries
    // anew.
    void OpenReader(Pen& pen)
    {
        if (!OpenDevice(pen.syspath, pen.info.devnode, pen.devnum, pen.fd, pen.evdev))
            return;
        std::string why;
        std::vector<std::string> notes;
        // The notes are not logged here; Consider has already told of them.
        std::optional<StylusScale> scale
            = IsStylus(pen.evdev) ? MakeScale(AxesOf(pen.evdev), why, notes) : std::nullopt;
        if (!scale) {
            CloseDevice(pen.fd, pen.evdev);
            return;
        }
        // The kernel's timestamps on the monotonic clock (for this reader
        // only): a wall clock set back would make T go backwards.
        libevdev_set_clock_id(pen.evdev, CLOCK_MONOTONIC);
        pen.converter.emplace(*scale, 0);
        // Start from the device's state: a pen already in range is in
        // range from the first frame on.
        std::vector<pen_sample_t> none;
        // evdev reports changes only. A pen resting at X 5000 and then moved along Y alone would
        // otherwise be taken to be at X 0. No SYN_REPORT is fed, so these make no sample; they
        // show in the first real report.
        for (unsigned code : { ABS_X, ABS_Y, ABS_PRESSURE, ABS_TILT_X, ABS_TILT_Y })
            if (libevdev_has_event_code(pen.evdev, EV_ABS, code))
                pen.converter->Feed(
                    input_event { {}, EV_ABS, uint16_t(code), libevdev_get_event_value(pen.evdev, EV_ABS, code) },
                    none);
        for (unsigned code : { BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_TOOL_PEN, BTN_TOOL_RUBBER })
            if (libevdev_has_event_code(pen.evdev, EV_KEY, code))
                pen.converter->Feed(
                    input_event { {}, EV_KEY, uint16_t(code), libevdev_get_event_value(pen.evdev, EV_KEY, code) },
                    none);
        // The last reader may have been closed in the middle of a resync.
        pen.syncing = false;
        int r = sd_event_add_io(event_, &pen.io, pen.fd, EPOLLIN, &WatcherImpl::OnReadable, &pen);
        if (r >= 0)
            r = sd_event_add_defer(event_, &pen.more, &WatcherImpl::OnMore, &pen);
        // A new defer source is armed to fire once, so it is switched off until Read has frames
        // left over.
        if (r >= 0)
            r = sd_event_source_set_enabled(pen.more, SD_EVENT_OFF);
        if (r < 0) {
            Log(1, "Cannot watch the stylus " + pen.info.devnode + ": " + std::strerror(-r) + ".");
            CloseReader(pen);
            return;
        }
        Log(4, "Reading the stylus " + pen.info.devnode + " of the kernel pen " + pen.info.serial + "...");
    }

    // Also copes with a reader that is only partly open. The sources go before the descriptor they
    // watch is closed. They are disabled as well as released because this can run inside one of
    // their own handlers, through Read and Remove.
    void CloseReader(Pen& pen)
    {
        if (pen.io != nullptr)
            pen.io = sd_event_source_disable_unref(pen.io);
        if (pen.more != nullptr)
            pen.more = sd_event_source_disable_unref(pen.more);
        CloseDevice(pen.fd, pen.evdev);
        pen.converter.reset();
    }

    static int OnReadable(sd_event_source*, int, uint32_t, void* context)
    {
        auto* pen = static_cast<Pen*>(context);
        // Read may remove the pen, so it must not be touched after this call.
        pen->owner->Read(*pen);
        return 0;
    }

    static int OnMore(sd_event_source*, void* context)
    {
        auto* pen = static_cast<Pen*>(context);
        pen->owner->Read(*pen);
        return 0;
    }

    // Reads up to a turn's frames; a device with more left stays readable
    // and comes again after the loop served the others.
    void Read(Pen& pen)
    {
        // One buffer serves every pen, as the loop thread runs one Read at a time; the next Read
        // clears it.
        std::vector<pen_sample_t>& batch = batch_; // kept between turns: no allocation for each report
        batch.clear();
        unsigned frames = 0;
        bool gone = false;
        // With framesPerTurn 8 and 20 reports waiting, three turns take 8, 8 and 4, and the last
        // ends on -EAGAIN. The samples of a turn go out in one call.
        while (frames < options_.framesPerTurn) {
            input_event ev {};
            int r = libevdev_next_event(
                pen.evdev, pen.syncing ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL, &ev);
            // Means two things: in normal reading the device is drained and the turn ends; in a
            // resync only the catch-up events are used up, and newer ones may be waiting.
            if (r == -EAGAIN) {
                if (!pen.syncing)
                    break;
                pen.syncing = false; // the resync is over; normal events again
                continue;
            }
            if (r == LIBEVDEV_READ_STATUS_SYNC) {
                // The first one is the SYN_DROPPED itself; then the
                // events that bring the state up to date.
                pen.syncing = true;
            } else if (r != LIBEVDEV_READ_STATUS_SUCCESS) {
                // -ENODEV is an ordinary unplug and is not logged. Any other error is, but the pen
                // is removed either way.
                gone = true;
                if (r != -ENODEV)
                    Log(1, "Cannot read the stylus " + pen.info.devnode + ": " + std::strerror(-r) + ".");
                break;
            }
            pen.converter->Feed(ev, batch);
            // Counts reports, not samples, so a device whose reports yield no samples still gives
            // way to the others.
            if (ev.type == EV_SYN && ev.code == SYN_REPORT)
                ++frames;
        }
        // Before the removal below, so samples read ahead of the failure precede the ones that
        // Leave makes.
        if (!batch.empty() && callbacks_.samples)
            callbacks_.samples(pen.info.serial, batch);
        if (gone) {
            Remove(pen.syspath); // udev's remove finds it gone already
            return;
        }
        // The turn is over with frames left: after the loop has served the
        // others, once more (libevdev may hold them where epoll cannot see).
        if (frames >= options_.framesPerTurn && libevdev_has_event_pending(pen.evdev) > 0)
            sd_event_source_set_enabled(pen.more, SD_EVENT_ONESHOT);
    }

    Callbacks callbacks_;
    Options options_;
    int wakeFd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_; // what other threads see or ask
    // The other threads' view of pens_, updated along with it by Consider and Remove.
    std::map<std::string, PenInfo> listed_;
    std::vector<std::pair<std::string, bool>> requests_;
    bool stopping_ = false;

    // The loop thread's own.
    std::vector<pen_sample_t> batch_; // Read's
    sd_event* event_ = nullptr;
    sd_event_source* wake_ = nullptr;
    sd_device_monitor* monitor_ = nullptr;
    std::map<std::string, Pen> pens_; // by syspath
    // Serial to syspath, the key into pens_; also tells which serials are taken.
    std::map<std::string, std::string> bySerial_;
    // Serials asked to stream, present or not; Remove leaves them in, so a pen that returns under
    // its serial streams again.
    std::set<std::string> streaming_;
    std::map<std::string, std::set<std::string>> logged_; // lines said, by syspath
};

} // namespace

// On failure error holds the reason and the result is null; on success error is empty and the pens
// already plugged in have been announced.
std::unique_ptr<Watcher> Watcher::Start(Callbacks callbacks, Options options, std::string& error)
{
    auto watcher = std::make_unique<WatcherImpl>(std::move(callbacks), options);
    if (!watcher->Begin(error))
        return nullptr;
    return watcher;
}

} // namespace OrvexKernelPens
