// The daemon's watcher of the kernel's styluses (KernelPens.h) hosted in the
// pen service: each stylus it follows becomes a pen of the roster, and the
// roster's streaming switch decides which devices it reads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "KernelPens/KernelPens.h"
#include "PenRoster.h"

namespace OrvexTOV {

// What a kernel pen lists as its address when it is not a Bluetooth device
// (whose address is its uniq): none, in the promised form.
inline constexpr const char* NoRadioAddress = "00:00:00:00:00:00";

// The roster's view of a stylus the watcher describes.
KernelPen KernelPenOf(const OrvexKernelPens::PenInfo& info);

class KernelPenHost {
public:
    explicit KernelPenHost(PenRoster& roster);
    ~KernelPenHost(); // stops the watcher; every pen it brought has left the roster

    // Watches the input devices; the pens present arrive before it returns.
    // False, with the reason logged, when udev cannot be watched: the
    // service goes on without kernel pens.
    bool Start();
    void Stop();

private:
    PenRoster& roster_;
    std::mutex mutex_;
    std::unique_ptr<OrvexKernelPens::Watcher> watcher_; // set once Start has it
};

} // namespace OrvexTOV
