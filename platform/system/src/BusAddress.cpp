/*
 * Turns D-Bus address strings into socket addresses ready for connect(). ParseBusAddresses cuts
 * the list at ';' and each unix: entry at ',', and UnixSocketAddress lays out the first usable
 * path or abstract value with its exact length.
 */
#include "BusAddress.h"

#include <cstddef> // offsetof
#include <algorithm>
#include <cstring>
#include <string>

namespace OrvexSystem {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%2f" -> "/"; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view value)
{
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            text += value[i];
            continue;
        }
        // Two characters must follow the '%': in "a%2", 1 + 2 reaches the size 3 and the value is
        // refused.
        if (i + 2 >= value.size())
            return std::nullopt;
        const int high = HexValue(value[i + 1]), low = HexValue(value[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        text += char(high * 16 + low);
        i += 2;
    }
    return text;
}

} // namespace

std::optional<BusAddress> UnixSocketAddress(std::string_view path, bool abstract)
{
    BusAddress address;
    address.socket.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte and is not NUL-terminated.
    const size_t start = abstract ? 1 : 0;
    if (path.empty() || path.find('\0') != std::string_view::npos
        || start + path.size() + (abstract ? 0 : 1) > sizeof address.socket.sun_path)
        return std::nullopt;
    std::memcpy(address.socket.sun_path + start, path.data(), path.size());
    // A path counts its closing NUL, an abstract name its leading one: "/run/bus" adds 0 + 8 + 1
    // to the offset, abstract "name" 1 + 4 + 0. A byte too many would become part of an abstract
    // name.
    address.length = socklen_t(offsetof(sockaddr_un, sun_path) + start + path.size() + (abstract ? 0 : 1));
    return address;
}

std::vector<BusAddress> ParseBusAddresses(std::string_view list)
{
    std::vector<BusAddress> addresses;
    while (!list.empty()) {
        // Without a further ';' find gives npos, which min turns into the end of the list.
        const size_t end = std::min(list.find(';'), list.size());
        std::string_view entry = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        if (!entry.starts_with("unix:"))
            continue;
        entry.remove_prefix(5);
        std::optional<BusAddress> found;
        // The first value that makes an address wins; other keys, such as guid, are passed over.
        while (!entry.empty() && !found) {
            const size_t comma = std::min(entry.find(','), entry.size());
            const std::string_view pair = entry.substr(0, comma);
            entry.remove_prefix(std::min(comma + 1, entry.size()));
            const size_t equals = pair.find('=');
            if (equals == std::string_view::npos)
                continue;
            const std::string_view key = pair.substr(0, equals);
            if (key != "path" && key != "abstract")
                continue;
            if (auto value = Unescape(pair.substr(equals + 1)))
                found = UnixSocketAddress(*value, key == "abstract");
        }
        if (found)
            addresses.push_back(*found);
    }
    return addresses;
}

} // namespace OrvexSystem
