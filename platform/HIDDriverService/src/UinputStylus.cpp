#include "UinputStylus.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace OrvexHID {

std::unique_ptr<UinputStylus> UinputStylus::Create(const char* uinputPath, const std::string& name,
    const std::string& /*serial*/, const std::vector<StylusAxis>& axes, std::string& error)
{
    libevdev* device = libevdev_new();
    if (device == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // uinput keeps names of up to UINPUT_MAX_NAME_SIZE - 1 bytes.
    libevdev_set_name(device, name.substr(0, 79).c_str());
    libevdev_set_id_bustype(device, BUS_VIRTUAL);
    // An indirect device: the pen writes on paper, the pointer moves on the screen.
    libevdev_enable_property(device, INPUT_PROP_POINTER);
    libevdev_enable_event_type(device, EV_KEY);
    for (unsigned key : { BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2 })
        libevdev_enable_event_code(device, EV_KEY, key, nullptr);
    libevdev_enable_event_type(device, EV_ABS);
    for (const StylusAxis& axis : axes) {
        input_absinfo info {};
        info.minimum = axis.minimum;
        info.maximum = axis.maximum;
        info.resolution = axis.resolution;
        libevdev_enable_event_code(device, EV_ABS, axis.code, &info);
    }
    libevdev_enable_event_type(device, EV_MSC);
    libevdev_enable_event_code(device, EV_MSC, MSC_TIMESTAMP, nullptr);
    libevdev_enable_event_type(device, EV_SYN);

    libevdev_uinput* uinput = nullptr;
    int fd = ::open(uinputPath, O_RDWR | O_CLOEXEC);
    // The mark by which the pen service's kernel pens know this device for a
    // twin of a platform pen, never a stylus of its own. libevdev does not
    // hand a phys to uinput, so it is set here, before the device is made.
    if (fd >= 0 && ::ioctl(fd, UI_SET_PHYS, "orvex-hid-driver") != 0) {
        int saved = errno;
        ::close(fd);
        fd = -1;
        errno = saved;
    }
    int result = fd < 0 ? -errno : libevdev_uinput_create_from_device(device, fd, &uinput);
    libevdev_free(device);
    if (result != 0) {
        if (fd >= 0)
            ::close(fd);
        error = std::string("cannot create a device on ") + uinputPath + ": " + std::strerror(-result);
        return nullptr;
    }
    return std::unique_ptr<UinputStylus>(new UinputStylus(uinput));
}

UinputStylus::UinputStylus(libevdev_uinput* uinput)
    : uinput_(uinput)
    , frames_(std::make_unique<EventFrameWriter>(libevdev_uinput_get_fd(uinput), KeepAlive))
{
}

UinputStylus::~UinputStylus()
{
    frames_.reset(); // its keep-alive writes to the descriptor
    // The file descriptor is ours: destroying the device leaves it open.
    int fd = libevdev_uinput_get_fd(uinput_);
    libevdev_uinput_destroy(uinput_);
    ::close(fd);
}

void UinputStylus::Write(uint16_t type, uint16_t code, int32_t value) { frames_->Write(type, code, value); }

std::string UinputStylus::DeviceNode() const
{
    const char* node = libevdev_uinput_get_devnode(uinput_);
    // A null node becomes an empty string, since a std::string must not be built from a null
    // pointer.
    return node != nullptr ? node : "";
}

} // namespace OrvexHID
