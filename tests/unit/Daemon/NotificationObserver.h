// Observes the system notifications (the D-Bus signals of
// OrvexSystem/SystemNotification.h) on the bus DBUS_SYSTEM_BUS_ADDRESS names.
#pragma once

#include "OrvexSystem/SystemNotification.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

// Signals are taken in only while Next runs: it drives the bus, which calls OnSignal on the same
// thread, which appends to received_. There is no lock, so use an observer from one thread. Names
// that arrive together wait in order for later calls.
class NotificationObserver {
public:
    NotificationObserver()
    {
        // A constructor cannot use the fatal ASSERT checks, so a failure is recorded and
        // construction goes on.
        EXPECT_GE(sd_bus_open_system(&bus_), 0);
        // Synchronous: once constructed, no notification can slip past.
        EXPECT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, OrvexSystem::NotificationObjectPath,
                      OrvexSystem::NotificationInterface, OrvexSystem::NotificationMember,
                      &NotificationObserver::OnSignal, this),
            0);
    }
    ~NotificationObserver() { sd_bus_flush_close_unref(bus_); }
    NotificationObserver(const NotificationObserver&) = delete;
    NotificationObserver& operator=(const NotificationObserver&) = delete;

    // The name carried by the next notification, or nullopt after `timeout`.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // A name already queued is returned at once, even with a timeout of zero.
        while (received_.empty() && std::chrono::steady_clock::now() < deadline) {
            // A positive result means some work was done and there may be more, so the queue is
            // checked again before sleeping.
            if (sd_bus_process(bus_, nullptr) > 0)
                continue;
            auto left
                = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            // A negative remainder would turn into a huge unsigned wait.
            if (left.count() > 0)
                sd_bus_wait(bus_, uint64_t(left.count()));
        }
        if (received_.empty())
            return std::nullopt;
        std::string name = received_.front();
        received_.pop_front();
        return name;
    }

private:
    static int OnSignal(sd_bus_message* message, void* self, sd_bus_error*)
    {
        const char* name = nullptr;
        // The string belongs to the message, so it is copied into the queue before the handler
        // returns.
        if (sd_bus_message_read(message, "s", &name) >= 0)
            static_cast<NotificationObserver*>(self)->received_.emplace_back(name);
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::deque<std::string> received_;
};
