#include "OrvexPenManager/PenManager.h"

#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"

#include <mutex>

namespace OrvexPenManager {
namespace {

constexpr const char* LogContext = "KelvoPenManager";
// The identity the pen service knows this client by.
constexpr const char* ApplicationIdentity = "TOVPenManagerService";

using Orvex::Logger::Log;

const char* Details()
{
    const char* details = PenLibraryGetLastErrorDetails();
    return details != nullptr ? details : "no details";
}

class Manager final : public PenManager {
public:
    explicit Manager(HIDMode mode)
        : mode_(mode)
    {
    }
    ~Manager() override { Stop(); }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (connected_)
            return true;
        unsigned int manager = 0;
        pen_library_err_t status = PenLibraryCreatePenManager(&manager);
        if (status != PEN_LIBRARY_OK) {
            Log(LogContext, 1, "Failed to create a pen manager: %d (%s).", status, Details());
            return false;
        }
        status = PenLibrarySetApplicationIdentity(manager, ApplicationIdentity);
        if (status == PEN_LIBRARY_OK)
            status = PenLibraryInitPenManager(manager);
        if (status != PEN_LIBRARY_OK) {
            Log(LogContext, 1, "Failed to connect to the pen service: %d (%s).", status, Details());
            PenLibraryDestroyPenManager(manager);
            return false;
        }
        manager_ = manager;
        connected_ = true;
        Log(LogContext, 3, "Connected to the pen service (HID mode %u).", static_cast<unsigned>(mode_));
        return true;
    }

    void Stop() override
    {
        std::lock_guard lock(mutex_);
        if (!connected_)
            return;
        PenLibraryDestroyPenManager(manager_);
        connected_ = false;
        manager_ = 0;
        Log(LogContext, 3, "Disconnected from the pen service.");
    }

    HIDMode GetHIDMode() const override { return mode_; }

private:
    const HIDMode mode_;
    std::mutex mutex_;
    bool connected_ = false;
    unsigned int manager_ = 0;
};

} // namespace

std::shared_ptr<PenManager> Create(HIDMode mode) { return std::make_shared<Manager>(mode); }

} // namespace OrvexPenManager
