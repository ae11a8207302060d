// The TOV pen service: owns the pens and serves libOrvexTOVAPI clients on a
// Unix stream socket. The daemon constructs it, starts it and stops it.
#pragma once

#include <memory>

class TovService {
public:
    TovService();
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
