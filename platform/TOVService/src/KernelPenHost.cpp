#include "KernelPenHost.h"

#include "Orvex/Logger.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::LogContext;

KernelPen KernelPenOf(const OrvexKernelPens::PenInfo& info)
{
    KernelPen pen;
    pen.serial = info.serial;
    pen.name = info.name;
    pen.vid = info.vendor;
    pen.pid = info.product;
    // The pen model knows USB and Bluetooth only: a device on any other bus
    // (I2C, SPI, a virtual one) is wired to the machine, so it is listed as USB.
    pen.bluetooth = info.link == OrvexKernelPens::Link::Bluetooth;
    pen.address = pen.bluetooth && !info.address.empty() ? info.address : NoRadioAddress;
    pen.charging = info.battery && info.battery->charging;
    return pen;
}

KernelPenHost::KernelPenHost(PenRoster& roster)
    : roster_(roster)
{
}

KernelPenHost::~KernelPenHost() { Stop(); }

bool KernelPenHost::Start()
{
    OrvexKernelPens::Watcher::Callbacks callbacks;
    callbacks.arrived = [this](const OrvexKernelPens::PenInfo& info) { roster_.KernelPenArrived(KernelPenOf(info)); };
    callbacks.left = [this](const std::string& serial) { roster_.KernelPenLeft(serial); };
    callbacks.samples = [this](const std::string& serial, const std::vector<pen_sample_t>& samples) {
        roster_.KernelSamples(serial, samples.data(), samples.size());
    };
    callbacks.log
        = [](int level, const std::string& line) { Orvex::Logger::Log(LogContext, level, "%s", line.c_str()); };
    // Switches made from now on reach the watcher once it is there; the ones
    // remembered are applied right after it starts.
    roster_.SetKernelStreamingSwitch([this](const std::string& serial, bool on) {
        std::lock_guard lock(mutex_);
        if (watcher_)
            watcher_->SetStreaming(serial, on);
    });
    std::string error;
    auto watcher = OrvexKernelPens::Watcher::Start(std::move(callbacks), error);
    if (!watcher) {
        roster_.SetKernelStreamingSwitch(nullptr);
        Orvex::Logger::Log(LogContext, 1, "Kernel pens are not followed: %s.", error.c_str());
        return false;
    }
    // Not under mutex_: the roster's lock is taken before it, never after.
    for (const auto& serial : roster_.KernelStreamingSerials())
        watcher->SetStreaming(serial, true);
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
    return true;
}

void KernelPenHost::Stop()
{
    roster_.SetKernelStreamingSwitch(nullptr);
    std::unique_ptr<OrvexKernelPens::Watcher> watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
    }
    if (!watcher)
        return;
    watcher->Stop();
    // No callback runs now: the pens still listed leave the roster with it.
    for (const auto& pen : watcher->Pens())
        roster_.KernelPenLeft(pen.serial);
}

} // namespace OrvexTOV
