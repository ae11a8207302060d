// An emulated pen attached over USB, with a pen manager of the test's own
// that sees it as the one pen: the set-up of tests that drive a pen through
// the pen service (under the current ORVEX_ROOT). Its handles go with it.
#pragma once

#include <string>

#include "OrvexTOVAPI.h"

namespace OrvexTest {

class AttachedPen {
public:
    AttachedPen() = default;
    ~AttachedPen() { Release(); }
    AttachedPen(const AttachedPen&) = delete;
    AttachedPen& operator=(const AttachedPen&) = delete;

    // Makes the emulator (named `application`), the pen and the manager;
    // what failed, or empty when all is there.
    std::string Make(const char* application, const char* serial)
    {
        if (OrvexPenEmulatorCreate(application, &emulator_) != 0)
            return std::string("no emulator: ") + Details();
        if (OrvexPenEmulatorCreatePen(emulator_, serial, 1, 1, &pen_) != 0)
            return std::string("no pen: ") + Details();
        if (OrvexPenEmulatorPenAttach(pen_, OrvexPenEmulatorPenConnectionTypeUSB) != 0)
            return std::string("not attached: ") + Details();
        if (PenLibraryCreatePenManager(&manager_) != 0 || PenLibraryInitPenManager(manager_) != 0)
            return "no pen manager";
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        if (PenLibraryEnumeratePens(manager_, &pens, &count) != 0)
            return "the pen manager lists no pens";
        if (count == 1)
            managed_ = pens[0];
        PenLibraryFreeArray(pens);
        return count == 1 ? "" : "the pen manager sees " + std::to_string(count) + " pens, not 1";
    }

    // The pen as the emulator half holds it, and as the manager does.
    OrvexPenEmulatorPenHandle Pen() const { return pen_; }
    unsigned int Managed() const { return managed_; }

    // Gives every handle back; nothing is left to release afterwards.
    void Release()
    {
        if (pen_ != 0)
            OrvexPenEmulatorPenRelease(pen_);
        if (emulator_ != 0)
            OrvexPenEmulatorRelease(emulator_);
        if (manager_ != 0)
            PenLibraryDestroyPenManager(manager_);
        pen_ = 0;
        emulator_ = 0;
        manager_ = 0;
        managed_ = 0;
    }

private:
    static const char* Details()
    {
        const char* details = OrvexPenEmulatorGetLastErrorDetails();
        return details != nullptr ? details : "";
    }

    OrvexPenEmulatorHandle emulator_ = 0;
    OrvexPenEmulatorPenHandle pen_ = 0;
    unsigned int manager_ = 0;
    unsigned int managed_ = 0;
};

} // namespace OrvexTest
