// systemd-logind played by python3-dbusmock's "logind" template on the bus
// DBUS_SYSTEM_BUS_ADDRESS names (an OrvexTest::PrivateBus), with the calls
// tests need to shape and drive it.
#pragma once

#include "Process.h"

#include <cstdint>
#include <memory>
#include <string>

namespace OrvexTest {

class LogindMock {
public:
    LogindMock(); // waits until the mock owns org.freedesktop.login1
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    // The session's object path.
    std::string AddSession(const std::string& id, uint32_t uid, bool active);
    void SetActive(const std::string& id, bool active);
    // Makes GetSessionByPID answer with the session `id`, whatever the PID.
    void AnswerSessionByPID(const std::string& id);
    // Makes `id` the display session of user `uid`.
    void SetDisplaySession(uint32_t uid, const std::string& id);

    // The mock's process (to stop it, as a logind that is slow to answer).
    pid_t Pid() const { return mock_->Pid(); }

    static std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

private:
    std::unique_ptr<Background> mock_;
    struct Bus;
    std::unique_ptr<Bus> bus_;
};

} // namespace OrvexTest
