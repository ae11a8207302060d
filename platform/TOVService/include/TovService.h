// The TOV pen service: owns the pens and serves libOrvexTOVAPI clients on a
// Unix stream socket. The daemon constructs it, starts it and stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

// Where the service keeps its socket and its store, and its limits. The
// default construction takes the system's paths (under ORVEX_ROOT when set).
struct TovServiceSettings {
    std::filesystem::path socketPath;
    std::filesystem::path storePath;
    std::chrono::milliseconds blockDuration { 30000 }; // after 5 wrong passwords in a row
    size_t clientQueueFrames = 4096; // frames queued for one client before it is cut off
    size_t clientQueueBytes = 64u * 1024u * 1024u; // bytes queued for one client before it is cut off

    static TovServiceSettings Defaults();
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
