/*
 * Turns what is known of an input device into the attributes a kernel pen is listed with.
 * DescribePen trims the texts, maps the bus to a link and settles the serial, with Fnv1a and
 * RadioAddress as its helpers. Nothing is kept between calls, so equal facts give equal
 * attributes.
 */
#include "PenAttributes.h"

#include <linux/input.h>

#include <cctype>
#include <cstdio>

namespace OrvexKernelPens {

bool IsDriverStylus(const DeviceFacts& facts) { return facts.phys == kDriverStylusPhys; }

namespace {

// FNV-1a: small, fixed across builds and architectures, which is all a
// serial derived from a path needs (no secrecy, no adversary).
uint32_t Fnv1a(const std::string& text)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string Trimmed(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// "aa:bb:cc:dd:ee:ff" in capitals, or empty when uniq is no such address.
std::string RadioAddress(const std::string& uniq)
{
    // Six pairs of digits and five colons make 17 characters; the colons stand where i % 3 is 2:
    // at 2, 5, 8, 11 and 14.
    if (uniq.size() != 17)
        return {};
    std::string address = uniq;
    for (size_t i = 0; i < address.size(); ++i) {
        if (i % 3 == 2) {
            if (address[i] != ':')
                return {};
        } else if (!std::isxdigit(static_cast<unsigned char>(address[i]))) {
            return {};
        } else {
            address[i] = char(std::toupper(static_cast<unsigned char>(address[i])));
        }
    }
    return address;
}

} // namespace

PenInfo DescribePen(const DeviceFacts& facts)
{
    PenInfo info;
    info.name = Trimmed(facts.name);
    info.vendor = facts.vendor;
    info.product = facts.product;
    info.link = facts.bus == BUS_USB ? Link::USB : facts.bus == BUS_BLUETOOTH ? Link::Bluetooth : Link::Other;
    info.battery = facts.battery;
    info.devnode = facts.devnode;
    std::string uniq = Trimmed(facts.uniq);
    if (!uniq.empty()) {
        info.serial = uniq;
    } else {
        const std::string& place = !facts.idPath.empty() ? facts.idPath : facts.phys;
        char serial[32];
        // The newline keeps place and name apart in the hash, so "ab" with "c" differs from "a"
        // with "bc". Vendor 0x12 and product 0xAB start the serial with "001200AB-". Changing any
        // part of this gives known pens new serials.
        std::snprintf(
            serial, sizeof serial, "%04X%04X-%08X", facts.vendor, facts.product, Fnv1a(place + '\n' + info.name));
        info.serial = serial;
    }
    if (info.link == Link::Bluetooth)
        info.address = RadioAddress(uniq);
    return info;
}

} // namespace OrvexKernelPens
