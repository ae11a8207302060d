// The TOV pen service: owns the pens and serves libOrvexTOVAPI clients on a
// Unix stream socket. The daemon constructs it, starts it and stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// Where the service keeps its socket and its store, who may use it, and its
// limits. Defaults() takes the system's paths (under ORVEX_ROOT when set) and
// then the overrides an administrator set in the environment, each named
// ORVEX_TOV_ and the setting's name in capitals (given beside it below); an
// invalid value is ignored with a log line.
struct TovServiceSettings {
    std::filesystem::path socketPath;
    std::filesystem::path storePath;
    std::chrono::milliseconds blockDuration { 30000 }; // after 5 wrong passwords in a row
    size_t clientQueueFrames = 4096; // frames queued for one client before it is cut off
    size_t clientQueueBytes = 64u * 1024u * 1024u; // bytes queued for one client before it is cut off

    std::string accessGroup = "orvex"; // ACCESS_GROUP: its members use both halves
    size_t maxPensPerUser = 32; // MAX_PENS_PER_USER: emulated pens one user may own
    size_t maxPens = 1024; // MAX_PENS: emulated pens in all
    uint64_t maxObjectBytesPerUser = 64ull << 20; // MAX_OBJECT_BYTES_PER_USER: on the pens one user owns
    uint64_t maxObjectBytes = 512ull << 20; // MAX_OBJECT_BYTES: on all pens
    unsigned passwordChecksAtOnce = 2; // PASSWORD_CHECKS: 1 or 2, each takes 64 MiB while it runs

    static TovServiceSettings Defaults();
    // Applies the ORVEX_TOV_* overrides of the environment (part of Defaults).
    void ApplyEnvironment();
};

class TovService {
public:
    TovService();
    explicit TovService(TovServiceSettings settings);
    ~TovService();
    TovService(const TovService&) = delete;
    TovService& operator=(const TovService&) = delete;

    // Creates the socket and serves clients on the service's own threads.
    // False when the service cannot run (another live service owns the socket,
    // the store cannot be opened, ...); the reason is logged.
    bool Start();

    // Closes every client and the socket; returns when no thread of the
    // service runs. Harmless after a failed or missing Start.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
