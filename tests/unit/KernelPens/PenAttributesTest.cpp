// A kernel pen's attributes from its device's facts.
#include "PenAttributes.h"

#include <gtest/gtest.h>

#include <linux/input.h>

using namespace OrvexKernelPens;

namespace {

DeviceFacts UsbTablet()
{
    DeviceFacts f;
    f.name = "Wacom Intuos5 touch M Pen";
    f.phys = "usb-0000:00:14.0-2/input0";
    f.idPath = "pci-0000:00:14.0-usb-0:2:1.0";
    f.bus = BUS_USB;
    f.vendor = 0x056a;
    f.product = 0x0027;
    f.devnode = "/dev/input/event7";
    return f;
}

TEST(APenDescription, TakesItsAttributesFromTheDevice)
{
    DeviceFacts f = UsbTablet();
    f.uniq = " 8TQ0123456 \n";
    PenInfo info = DescribePen(f);
    EXPECT_EQ(info.serial, "8TQ0123456");
    EXPECT_EQ(info.name, "Wacom Intuos5 touch M Pen");
    EXPECT_EQ(info.vendor, 0x056a);
    EXPECT_EQ(info.product, 0x0027);
    EXPECT_EQ(info.link, Link::USB);
    EXPECT_EQ(info.address, "");
    EXPECT_FALSE(info.battery);

    DeviceFacts bt = UsbTablet();
    bt.bus = BUS_BLUETOOTH;
    bt.uniq = "a0:b1:c2:d3:e4:f5";
    bt.battery = Battery { 80, true };
    info = DescribePen(bt);
    EXPECT_EQ(info.link, Link::Bluetooth);
    EXPECT_EQ(info.serial, "a0:b1:c2:d3:e4:f5");
    EXPECT_EQ(info.address, "A0:B1:C2:D3:E4:F5");
    ASSERT_TRUE(info.battery);
    EXPECT_EQ(info.battery->capacity, 80);
    EXPECT_TRUE(info.battery->charging);

    DeviceFacts i2c = UsbTablet();
    i2c.bus = BUS_I2C;
    EXPECT_EQ(DescribePen(i2c).link, Link::Other);
}

TEST(APenDescription, DerivesASerialFromWhereTheDeviceIsPluggedIn)
{
    DeviceFacts f = UsbTablet();
    std::string serial = DescribePen(f).serial;
    EXPECT_EQ(serial.substr(0, 9), "056A0027-");
    EXPECT_EQ(serial.size(), 17u);
    // The same device on the same port, as another event node, is the same pen.
    DeviceFacts again = f;
    again.devnode = "/dev/input/event12";
    EXPECT_EQ(DescribePen(again).serial, serial);
    // Another port is another pen, and so is another device on this port.
    DeviceFacts otherPort = f;
    otherPort.idPath = "pci-0000:00:14.0-usb-0:3:1.0";
    EXPECT_NE(DescribePen(otherPort).serial, serial);
    DeviceFacts otherModel = f;
    otherModel.name = "Wacom Intuos5 touch L Pen";
    EXPECT_NE(DescribePen(otherModel).serial, serial);
    // Without udev's path, the kernel's phys says where it is.
    DeviceFacts noPath = f;
    noPath.idPath.clear();
    DeviceFacts noPathOtherPort = noPath;
    noPathOtherPort.phys = "usb-0000:00:14.0-3/input0";
    EXPECT_NE(DescribePen(noPath).serial, DescribePen(noPathOtherPort).serial);
    // A fixed value: the serial must not change between builds or restarts.
    EXPECT_EQ(serial, "056A0027-59F85D39");
}

TEST(APenDescription, KnowsTheHidDriversOwnStylus)
{
    DeviceFacts f = UsbTablet();
    EXPECT_FALSE(IsDriverStylus(f));
    f.phys = kDriverStylusPhys;
    EXPECT_TRUE(IsDriverStylus(f));
}

} // namespace
