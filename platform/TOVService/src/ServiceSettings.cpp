// The service's settings from the environment: ORVEX_TOV_<NAME> overrides,
// as an administrator sets them in a drop-in of the daemon's unit.
#include "ServiceSettings.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "ClientText.h"
#include "Orvex/Logger.h"

namespace {

constexpr const char* LogContext = "TOV";

// A whole decimal number in [low, high]; nullopt otherwise.
std::optional<uint64_t> Number(const char* text, uint64_t low, uint64_t high)
{
    // strtoull skips leading blanks and accepts a sign, turning "-1" into a huge value, so the
    // first character must be a digit. This also turns away empty text.
    if (*text < '0' || *text > '9')
        return std::nullopt;
    // strtoull sets errno on overflow but does not clear it, so an older error would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Parsing stops at the first character that is not a digit, so "12k" leaves end at the k and
    // is refused. With bounds 1 and 2, "2" passes and "3" does not.
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return std::nullopt;
    return value;
}

struct Override {
    const char* name; // after ORVEX_TOV_
    std::function<bool(TovServiceSettings&, const char*)> apply; // false: invalid
};

template <typename T>
Override NumberSetting(const char* name, T TovServiceSettings::*field, uint64_t low, uint64_t high)
{
    return { name, [field, low, high](TovServiceSettings& settings, const char* text) {
                if (auto value = Number(text, low, high)) {
                    settings.*field = static_cast<T>(*value);
                    return true;
                }
                return false;
            } };
}

} // namespace

void TovServiceSettings::ApplyEnvironment()
{
    constexpr uint64_t Most = std::numeric_limits<uint32_t>::max();
    const Override overrides[] = {
        { "ACCESS_GROUP",
            [](TovServiceSettings& settings, const char* text) {
                if (*text == '\0' || OrvexTOV::HoldsControlCharacters(text))
                    return false;
                settings.accessGroup = text;
                return true;
            } },
        NumberSetting("MAX_PENS_PER_USER", &TovServiceSettings::maxPensPerUser, 0, Most),
        NumberSetting("MAX_PENS", &TovServiceSettings::maxPens, 0, Most),
        NumberSetting("MAX_OBJECT_BYTES_PER_USER", &TovServiceSettings::maxObjectBytesPerUser, 0,
            std::numeric_limits<int64_t>::max()),
        NumberSetting("MAX_OBJECT_BYTES", &TovServiceSettings::maxObjectBytes, 0, std::numeric_limits<int64_t>::max()),
        NumberSetting("PASSWORD_CHECKS", &TovServiceSettings::passwordChecksAtOnce, 1, 2),
        NumberSetting("CLIENT_QUEUE_FRAMES", &TovServiceSettings::clientQueueFrames, 1, Most),
        NumberSetting("CLIENT_QUEUE_BYTES", &TovServiceSettings::clientQueueBytes, 1, Most),
        NumberSetting("TOTAL_QUEUE_BYTES", &TovServiceSettings::totalQueueBytes, 1, Most),
        NumberSetting("TOTAL_REQUEST_BYTES", &TovServiceSettings::totalRequestBytes, 1, Most),
        NumberSetting("REQUEST_BYTES_PER_USER", &TovServiceSettings::requestBytesPerUser, 1, Most),
        NumberSetting("MAX_CONNECTIONS", &TovServiceSettings::maxConnections, 1, Most),
        NumberSetting("MAX_CONNECTIONS_PER_USER", &TovServiceSettings::maxConnectionsPerUser, 1, Most),
        NumberSetting("UNGREETED_CONNECTIONS", &TovServiceSettings::ungreetedConnections, 1, Most),
        NumberSetting("UNGREETED_CONNECTIONS_PER_USER", &TovServiceSettings::ungreetedConnectionsPerUser, 1, Most),
        NumberSetting("GREETING_TIMEOUT_MS", &TovServiceSettings::greetingTimeout, 1, Most),
        NumberSetting("FRAME_TIMEOUT_MS", &TovServiceSettings::frameTimeout, 1, Most),
        NumberSetting("WORKER_THREADS", &TovServiceSettings::workerThreads, 1, 64),
        { "KERNEL_PENS",
            [](TovServiceSettings& settings, const char* text) {
                const std::string value = text;
                if (value != "0" && value != "1")
                    return false;
                settings.kernelPens = value == "1";
                return true;
            } },
    };
    for (const Override& item : overrides) {
        const std::string variable = std::string("ORVEX_TOV_") + item.name;
        const char* text = std::getenv(variable.c_str());
        if (text == nullptr)
            continue;
        if (!item.apply(*this, text))
            Orvex::Logger::Log(LogContext, 1, "Ignored %s: '%s' is not a valid value.", variable.c_str(), text);
    }
}

namespace OrvexTOV {

RosterSettings RosterSettingsFrom(const TovServiceSettings& settings)
{
    RosterSettings roster;
    roster.blockDuration = settings.blockDuration;
    roster.passwordChecksAtOnce = settings.passwordChecksAtOnce;
    roster.maxPensPerUser = settings.maxPensPerUser;
    roster.maxPens = settings.maxPens;
    roster.maxObjectBytesPerUser = settings.maxObjectBytesPerUser;
    roster.maxObjectBytes = settings.maxObjectBytes;
    roster.access.group = settings.accessGroup;
    return roster;
}

} // namespace OrvexTOV
