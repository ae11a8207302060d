#include "Daemon.h"

#include "BuildStamp.h"
#include "CommonConfig.h"
#include "SystemDaemonHost.h"

#include "Orvex/Logger.h"
#include "OrvexSystem/ThreadName.h"

#include <csignal>
#include <functional>

namespace {

constexpr const char* LogContext = "KelvoDaemon";

constexpr const char* StartBanner
    = "\n====================================================================================\n"
      "Orvex Kelvo Core Daemon (version %s, built '%s %s') started.\n"
      "====================================================================================";
constexpr const char* StopBanner
    = "\n====================================================================================\n"
      "Orvex Kelvo Core Daemon (version %s, built '%s %s') stopped.\n"
      "====================================================================================";

template <typename... Args> void Log(int32_t level, const char* format, Args... args)
{
    Orvex::Logger::Log(LogContext, level, format, args...);
}

} // namespace

Daemon::Daemon()
    : Daemon(
        std::make_unique<SystemDaemonHost>(), nullptr, boost::posix_time::microseconds(ClientCheckIntervalMicroseconds))
{
}

Daemon::Daemon(DaemonHost& host, boost::posix_time::time_duration clientCheckInterval)
    : Daemon(nullptr, &host, clientCheckInterval)
{
}

Daemon::Daemon(
    std::unique_ptr<DaemonHost> ownHost, DaemonHost* host, boost::posix_time::time_duration clientCheckInterval)
    : ownHost_(std::move(ownHost))
    , host_(host != nullptr ? *host : *ownHost_)
    , clientCheckInterval_(clientCheckInterval)
    , workGuard_(eventLoop_)
    , signals_(eventLoop_, SIGINT, SIGTERM, SIGQUIT)
    , clientTimer_(eventLoop_)
{
    // Armed once: signals after the first are held by the set, unhandled, while the daemon ends.
    signals_.async_wait(
        [this](const boost::system::error_code& error, int signalNumber) { OnSignal(error, signalNumber); });
}

Daemon::~Daemon()
{
    if (workerThread_.joinable())
        workerThread_.join();
}

int32_t Daemon::Run()
{
    Log(3, StartBanner, BuildStamp::Number, BuildStamp::Date, BuildStamp::Time);

    workerThread_ = std::thread(&Daemon::Worker, this);

    if (!StartServices())
        Stop();

    {
        std::unique_lock lock(stopMutex_);
        stopCondition_.wait(lock, [this] { return stopCount_ != 0; });
        --stopCount_;
    }

    // The event loop has been stopped; once its thread is gone nothing else
    // touches the timer, so cancelling it here cannot race a re-arm.
    if (workerThread_.joinable())
        workerThread_.join();
    clientTimer_.cancel();

    Log(3, StopBanner, BuildStamp::Number, BuildStamp::Date, BuildStamp::Time);
    return 0;
}

bool Daemon::StartServices()
{
    std::lock_guard lock(servicesMutex_);
    if (stopRequested_) // a signal came first: start nothing, Run goes on to its end
        return true;

    tovService_ = std::make_shared<TovService>();
    if (CommonConfig::IsHIDDriverDisabled())
        Log(4, "HID Driver is disabled.");
    else
        hidDriver_ = OrvexHID::Driver::Create();
    // The pens' samples reach the desktop through the HID driver's styluses.
    if (tovService_ && hidDriver_) {
        tovService_->SetSampleSink(hidDriver_);
        tovService_->SetMappingSink(hidDriver_);
    }

    // TOV first: the HID driver is not started when the TOV service failed.
    if (tovService_ && !tovService_->Start()) {
        Log(1, "Failed to start TOV.");
        return false;
    }
    if (hidDriver_ && !hidDriver_->Start()) {
        Log(1, "Failed to start HID Driver.");
        return false;
    }

    PerformCheckKelvoCoreClients();
    Log(4, "Daemon launched.");
    host_.NotifyReady();
    return true;
}

void Daemon::Stop()
{
    Log(4, "Stopping daemon...");
    host_.NotifyStopping();

    {
        // Waits for a start-up in progress to finish, then stops what it started.
        std::lock_guard lock(servicesMutex_);
        stopRequested_ = true;
        if (tovService_) {
            tovService_->Stop();
            tovService_.reset();
        }
        if (hidDriver_) {
            hidDriver_->Stop();
            hidDriver_.reset();
        }
    }

    eventLoop_.stop();

    {
        std::lock_guard lock(stopMutex_);
        ++stopCount_;
    }
    stopCondition_.notify_one();
}

void Daemon::OnSignal(const boost::system::error_code& /*error*/, int signalNumber)
{
    Log(4, "Got signal: %d", signalNumber);
    Stop();
}

void Daemon::Worker()
{
    OrvexSystem::NameThisThread("daemon-events");
    eventLoop_.run();
}

void Daemon::PerformCheckKelvoCoreClients()
{
    clientTimer_.expires_from_now(clientCheckInterval_);
    clientTimer_.async_wait([this](const boost::system::error_code& error) { CheckKelvoCoreClients(error); });
}

void Daemon::CheckKelvoCoreClients(const boost::system::error_code& error)
{
    if (error) // cancelled, or the loop is ending: the watch is over
        return;

    int32_t count = CountOfKelvoCoreClients();
    if (lastClientCount_ == 0 && count > 0)
        host_.PostNotification(ClientsAppeared);
    else if (count == 0)
        host_.PostNotification(ClientsDisappeared);

    lastClientCount_ = count;
    PerformCheckKelvoCoreClients();
}

int32_t Daemon::CountOfKelvoCoreClients()
{
    auto handlers = host_.CopyAllHandlersForURLScheme(ClientURLScheme);
    if (!handlers)
        return 0;

    int32_t total = 0;
    for (const std::string& handler : *handlers) {
        auto urls = host_.CopyApplicationURLsForHandler(handler);
        if (!urls)
            continue;
        // Counted while reachable: copies after the first missing one do not count.
        for (const std::string& url : *urls) {
            if (!host_.ResourceIsReachable(url))
                break;
            ++total;
        }
    }
    return total;
}
