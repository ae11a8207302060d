// The HID driver against the real input subsystem: run inside a VM booted
// with this machine's kernel (tests/support/run-in-vm), as root there.
#include "OrvexHID/Driver.h"

#include <libevdev/libevdev.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

TEST(AHIDDriverInAKernel, CreatesAStylusThatEvdevReadsBack)
{
    auto driver = OrvexHID::Driver::Create();
    ASSERT_NE(driver, nullptr) << "no writable /dev/uinput in the VM";
    ASSERT_TRUE(driver->Start());
    ASSERT_NE(driver->DeviceNode(), nullptr);
    std::filesystem::path node = driver->DeviceNode();
    int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    libevdev* device = nullptr;
    ASSERT_EQ(libevdev_new_from_fd(fd, &device), 0);
    EXPECT_TRUE(libevdev_has_property(device, INPUT_PROP_POINTER));
    EXPECT_TRUE(libevdev_has_event_code(device, EV_KEY, BTN_TOOL_PEN));
    libevdev_free(device);
    ::close(fd);
    driver->Stop();
    EXPECT_FALSE(std::filesystem::exists(node));
}
