// The real TOV pen service hosted in the test process, under the current
// ORVEX_ROOT (hold an OrvexTest::Sandbox first): child processes, the real
// tools, reach it through the socket under that root. The test's own user
// may use both halves (TestUserAccess.h).
#pragma once

#include <memory>

class TovService;
struct TovServiceSettings;

namespace OrvexTest {

class PenServiceHost {
public:
    // Starts the service with the system's paths under ORVEX_ROOT; throws
    // std::runtime_error when it cannot start.
    PenServiceHost();
    // Starts it with explicit settings (socket, store, limits).
    explicit PenServiceHost(const TovServiceSettings& settings);
    ~PenServiceHost(); // stops it
    PenServiceHost(const PenServiceHost&) = delete;
    PenServiceHost& operator=(const PenServiceHost&) = delete;

    TovService& Service() { return *service_; }

private:
    std::unique_ptr<TovService> service_;
};

} // namespace OrvexTest
