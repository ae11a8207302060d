// The TOV pen service: owns the pens and serves libOrvexTOVAPI clients on a
// Unix stream socket. The daemon constructs it, starts it and stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

#include "OrvexTOVAPI.h"

// What the library exports: this header and nothing else.
#define ORVEX_TOV_SERVICE_EXPORT __attribute__((visibility("default")))

// Where the service keeps its socket and its store, who may use it, and its
// limits. Defaults() takes the system's paths (under ORVEX_ROOT when set) and
// then the overrides an administrator set in the environment, each named
// ORVEX_TOV_ and the setting's name in capitals (given beside it below); an
// invalid value is ignored with a log line.
struct ORVEX_TOV_SERVICE_EXPORT TovServiceSettings {
    std::filesystem::path socketPath;
    std::filesystem::path storePath;
    std::chrono::milliseconds blockDuration { 30000 }; // after 5 wrong passwords in a row

    // Transport limits. Defaults() lets ORVEX_TOV_<NAME> override each (the
    // name in the comment); a value that does not parse is ignored with a log line.
    size_t clientQueueFrames = 4096; // CLIENT_QUEUE_FRAMES: frames queued for one client before it is cut off
    size_t clientQueueBytes = 32u * 1024u * 1024u; // CLIENT_QUEUE_BYTES: bytes queued for one client, likewise
    size_t totalQueueBytes = 256u * 1024u * 1024u; // TOTAL_QUEUE_BYTES: for all clients; who would pass it is cut off
    size_t totalRequestBytes = 256u * 1024u * 1024u; // TOTAL_REQUEST_BYTES: requests of all clients but root's,
                                                     // received in part or whole and not answered yet
    size_t requestBytesPerUser = 64u * 1024u * 1024u; // REQUEST_BYTES_PER_USER: the same, of one user
    size_t maxConnections = 16384; // MAX_CONNECTIONS: open connections of all users but root
    size_t maxConnectionsPerUser = 256; // MAX_CONNECTIONS_PER_USER: open connections of one user but root
    // Connections of users outside the access group that have not greeted
    // (or were refused at their greeting) count against a budget of their
    // own, so that users without access never spend what users with access
    // may open; each may send one greeting only.
    size_t ungreetedConnections = 1024; // UNGREETED_CONNECTIONS: of users outside the group
    size_t ungreetedConnectionsPerUser = 64; // UNGREETED_CONNECTIONS_PER_USER: of one user outside the group
    std::chrono::milliseconds greetingTimeout { 10000 }; // GREETING_TIMEOUT_MS: from accept to a greeting
    std::chrono::milliseconds frameTimeout { 30000 }; // FRAME_TIMEOUT_MS: a frame begun, either way, must be done
    unsigned workerThreads = 4; // WORKER_THREADS: the pool for requests that may block (store, slow I/O, hashing)

    std::string accessGroup = "orvex"; // ACCESS_GROUP: its members use both halves
    size_t maxPensPerUser = 32; // MAX_PENS_PER_USER: emulated pens one user may own
    size_t maxPens = 1024; // MAX_PENS: emulated pens in all
    uint64_t maxObjectBytesPerUser = 64ull << 20; // MAX_OBJECT_BYTES_PER_USER: on the pens one user owns
    uint64_t maxObjectBytes = 512ull << 20; // MAX_OBJECT_BYTES: on all pens
    // PASSWORD_CHECKS: 1 or 2, each takes 64 MiB while it runs; Defaults() takes one less than the CPUs
    unsigned passwordChecksAtOnce = 2;
    // KERNEL_PENS: 1 or 0, whether the kernel's styluses (followed with udev)
    // are pens of the service; their streaming switches are kept in the
    // file "kernel-streaming" beside the store.
    bool kernelPens = true;

    static TovServiceSettings Defaults();
    // Applies the ORVEX_TOV_* overrides of the environment (part of Defaults).
    void ApplyEnvironment();
};

// Receives the samples of streaming pens inside the daemon, for the stylus
// on the desktop. The service calls it from a thread of its own for the
// streams, one call at a time and in order, holding none of its locks and
// never from the thread that answers requests: a call may write to devices
// and make them anew. While it is behind, a pen's samples wait for it, the
// motion between transitions coalesced past a bound.
class ORVEX_TOV_SERVICE_EXPORT PenSampleSink {
public:
    virtual ~PenSampleSink() = default;
    // A pen began streaming while attached: its serial, its name and the uid
    // of its owner (0 for the machine's pens).
    virtual void StreamStarted(const std::string& serial, const std::string& name, uid_t owner) = 0;
    // A batch of an accepted pen's samples, in order.
    virtual void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) = 0;
    // The pen stopped streaming, was detached or forgotten, or the service stops.
    virtual void StreamStopped(const std::string& serial) = 0;
};

// Receives the stylus mapping of the person at the machine inside the daemon
// (PenLibrarySetMapping), on the same thread as the samples and in order
// with them, holding none of the service's locks.
class ORVEX_TOV_SERVICE_EXPORT PenMappingSink {
public:
    virtual ~PenMappingSink() = default;
    // The mapping now in force (checked), or null: withdrawn, the default applies.
    virtual void MappingChanged(const pen_library_mapping_t* mapping) = 0;
};

class ORVEX_TOV_SERVICE_EXPORT TovService {
public:
    TovService();
    explicit TovService(TovServiceSettings settings);
    ~TovService();
    TovService(const TovService&) = delete;
    TovService& operator=(const TovService&) = delete;

    // Where the samples of streaming pens go besides the subscribed managers;
    // set before Start.
    void SetSampleSink(std::shared_ptr<PenSampleSink> sink);
    // Where the mapping that the session's mapping manager sets goes; set
    // before Start.
    void SetMappingSink(std::shared_ptr<PenMappingSink> sink);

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
