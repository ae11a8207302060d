// Whether a user sits at the machine: one of the user's login sessions is
// active and local, as systemd-logind tells over its D-Bus API, asked
// without waiting for the answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace OrvexSystem {

class LocalSessions {
public:
    // The answer (true when a session of the user has Active true and Remote
    // false), or nullopt and why logind could not be asked.
    using Answer = std::function<void(std::optional<bool> active, const std::string& error)>;

    // Each question is answered within `timeout`, whatever logind does.
    explicit LocalSessions(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~LocalSessions(); // Stop()
    LocalSessions(const LocalSessions&) = delete;
    LocalSessions& operator=(const LocalSessions&) = delete;

    // Asks logind on the system bus about `uid`; `answer` is called once, on
    // the object's own thread (started at the first question), or from
    // within this call when the question cannot be asked. Any thread.
    void Ask(uid_t uid, Answer answer);

    // Answers every open question with an error and ends the thread; later
    // questions are answered with an error at once. Any thread but its own.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace OrvexSystem
