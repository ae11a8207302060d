// An authority that grants, refuses or fails as a test says and runs the
// "privileged" shell unprivileged, with the fixed script paths mapped to
// scripts in a scratch directory, as children that die with the test process.
// Records every call.
#pragma once

#include "OrvexSystem/Authority.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeAuthority final : public OrvexSystem::Authority {
public:
    struct Launch {
        std::string tool;
        std::vector<std::string> arguments;
    };

    // Results to give, in order; Success once a queue is empty.
    std::deque<std::int32_t> createResults;
    std::deque<std::int32_t> copyRightsResults;
    std::deque<std::int32_t> freeResults;
    std::deque<std::int32_t> launchResults;
    // Command line as the application gives it -> the script to run instead.
    std::map<std::string, std::string> scripts;

    std::int32_t Create(OrvexSystem::AuthorizationRef* reference) override;
    std::int32_t CopyRights(OrvexSystem::AuthorizationRef reference) override;
    std::int32_t Free(OrvexSystem::AuthorizationRef reference) override;
    std::int32_t ExecuteWithPrivileges(OrvexSystem::AuthorizationRef reference, const std::string& tool,
        const std::vector<std::string>& arguments, pid_t* child) override;

    // Call names in order: "Create", "CopyRights", "Free", "Execute".
    std::vector<std::string> Calls() const;
    void ClearCalls();
    int CountOf(const std::string& call) const;
    std::vector<Launch> Launches() const;
    int LiveReferences() const;

private:
    static std::int32_t Next(std::deque<std::int32_t>& results);

    mutable std::mutex mutex_; // launches come from a worker thread
    std::vector<std::string> calls_;
    std::vector<Launch> launches_;
    int liveReferences_ = 0;
};
