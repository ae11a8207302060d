#include "OrvexHID/Driver.h"

#include "Orvex/Logger.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace OrvexHID {

namespace {

constexpr const char* LogContext = "HID-Driver";
constexpr const char* UinputPath = "/dev/uinput";
constexpr const char* DeviceName = "Orvex Kelvo Pen Tablet";

// The pen's coordinate space: paper positions in 0.01 mm over an A4 page,
// pressure in 4096 steps, tilt in degrees.
constexpr int MaxX = 21000;
constexpr int MaxY = 29700;
constexpr int Resolution = 100; // units per mm
constexpr int MaxPressure = 4095;
constexpr int MaxTilt = 90;

void EnableAbs(libevdev* device, unsigned code, int minimum, int maximum, int resolution)
{
    input_absinfo info {};
    info.minimum = minimum;
    info.maximum = maximum;
    info.resolution = resolution;
    libevdev_enable_event_code(device, EV_ABS, code, &info);
}

} // namespace

struct Driver::Impl {
    std::mutex mutex;
    libevdev_uinput* uinput = nullptr;
};

std::shared_ptr<Driver> Driver::Create()
{
    if (::access(UinputPath, W_OK) != 0)
        return nullptr;
    return std::shared_ptr<Driver>(new Driver(std::make_unique<Impl>()));
}

Driver::Driver(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Driver::~Driver() { Stop(); }

bool Driver::Start()
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->uinput != nullptr)
        return true;

    libevdev* device = libevdev_new();
    if (device == nullptr) {
        Orvex::Logger::Log(LogContext, 1, "Cannot describe the virtual pen tablet: out of memory.");
        return false;
    }
    libevdev_set_name(device, DeviceName);
    libevdev_set_id_bustype(device, BUS_VIRTUAL);
    libevdev_enable_property(device, INPUT_PROP_POINTER);
    libevdev_enable_event_type(device, EV_KEY);
    for (unsigned key : { BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2 })
        libevdev_enable_event_code(device, EV_KEY, key, nullptr);
    libevdev_enable_event_type(device, EV_ABS);
    EnableAbs(device, ABS_X, 0, MaxX, Resolution);
    EnableAbs(device, ABS_Y, 0, MaxY, Resolution);
    EnableAbs(device, ABS_PRESSURE, 0, MaxPressure, 0);
    EnableAbs(device, ABS_TILT_X, -MaxTilt, MaxTilt, 0);
    EnableAbs(device, ABS_TILT_Y, -MaxTilt, MaxTilt, 0);
    libevdev_enable_event_type(device, EV_SYN);

    int fd = ::open(UinputPath, O_RDWR | O_CLOEXEC);
    int error = fd < 0 ? -errno : libevdev_uinput_create_from_device(device, fd, &impl_->uinput);
    libevdev_free(device);
    if (error != 0) {
        if (fd >= 0)
            ::close(fd);
        impl_->uinput = nullptr;
        Orvex::Logger::Log(
            LogContext, 1, "Cannot create the virtual pen tablet on %s: %s.", UinputPath, std::strerror(-error));
        return false;
    }
    Orvex::Logger::Log(LogContext, 3, "Virtual pen tablet created at %s.",
        libevdev_uinput_get_devnode(impl_->uinput) ? libevdev_uinput_get_devnode(impl_->uinput) : "(no device node)");
    return true;
}

void Driver::Stop()
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->uinput == nullptr)
        return;
    // We opened the file descriptor ourselves, so destroying the device leaves it to us.
    int fd = libevdev_uinput_get_fd(impl_->uinput);
    libevdev_uinput_destroy(impl_->uinput);
    ::close(fd);
    impl_->uinput = nullptr;
    Orvex::Logger::Log(LogContext, 3, "Virtual pen tablet removed.");
}

const char* Driver::DeviceNode() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->uinput != nullptr ? libevdev_uinput_get_devnode(impl_->uinput) : nullptr;
}

} // namespace OrvexHID
