// The root daemon: hosts the machine-wide pen services (TOV, HID driver),
// watches every 5 seconds whether any client application of the platform is
// still installed and tells the user sessions, and ends in order on SIGINT,
// SIGTERM or SIGQUIT.
#pragma once

#include "DaemonHost.h"

#include "OrvexHID/Driver.h"
#include "TovService.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class Daemon {
public:
    static constexpr const char* ClientURLScheme = "orvex-kelvo-core-client";
    static constexpr const char* ClientsAppeared = "OrvexKelvoCoreClientsAppeared";
    static constexpr const char* ClientsDisappeared = "OrvexKelvoCoreClientsDisappeared";
    static constexpr int64_t ClientCheckIntervalMicroseconds = 5'000'000;

    // The daemon on this machine's host.
    Daemon();
    // The daemon on `host`, which must outlive it, checking for clients every
    // `clientCheckInterval` (tests shorten it).
    explicit Daemon(DaemonHost& host,
        boost::posix_time::time_duration clientCheckInterval
        = boost::posix_time::microseconds(ClientCheckIntervalMicroseconds));
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the services and the client watch, blocks until stopped, then
    // cancels the watch. Returns 0 on every path, a failed start included.
    int32_t Run();
    // Stops the services and the event loop and releases Run. Callable from
    // any thread and more than once.
    void Stop();

    // The number of installed copies of client applications: for each handler
    // of the client URL scheme, its copies counted while they are reachable.
    int32_t CountOfKelvoCoreClients();

private:
    Daemon(std::unique_ptr<DaemonHost> ownHost, DaemonHost* host, boost::posix_time::time_duration clientCheckInterval);

    void OnSignal(const boost::system::error_code& error, int signalNumber);
    void Worker();
    bool StartServices();
    void PerformCheckKelvoCoreClients();
    void CheckKelvoCoreClients(const boost::system::error_code& error);

    std::unique_ptr<DaemonHost> ownHost_; // set when the daemon made its own host
    DaemonHost& host_;
    const boost::posix_time::time_duration clientCheckInterval_;

    boost::asio::io_service eventLoop_;
    boost::asio::io_service::work workGuard_;
    boost::asio::signal_set signals_;
    std::thread workerThread_;
    int32_t stopCount_ = 0;
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    std::shared_ptr<TovService> tovService_;
    std::shared_ptr<OrvexHID::Driver> hidDriver_;
    boost::asio::deadline_timer clientTimer_;
    int32_t lastClientCount_ = -1;

    // Serialises start-up with a stop: Run creates and starts the services
    // holding it, Stop stops them holding it. Once Stop has run, Run starts
    // nothing more, so no service outlives Run whatever the timing of a signal.
    std::mutex servicesMutex_;
    bool stopRequested_ = false;
};
