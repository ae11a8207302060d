// The streams of the pens that stream: each batch checked against its
// stream, handed to the managers subscribed for samples whose user may use
// the pen (one frame, encoded once, for all of them) and to the HID driver;
// and the stylus mapping of the person at the machine. Its lock guards the
// streams and the subscribers; under it a batch is handed to the managers
// that keep up with one non-blocking send each, so that a sample reaches
// them without waiting for another thread. The sinks (the HID driver) are
// called on the hub's own thread, one call at a time in the order the hub
// was told, never under a lock of the service and never on the loop that
// answers requests. Thread-safe.
//
// Samples from inside the daemon: a pen whose samples come from no client
// (a kernel stylus read with libevdev) streams through the same hub. Its
// reader opens the stream with Open(pen, Origin::Daemon), which keeps the pen
// away from the HID driver (the desktop has the kernel's device already and
// needs no twin), hands each batch to Feed from its own thread, and ends the
// stream with Close. Managers receive its samples as any pen's, by the
// ownership rule (AccessPolicy::MayUsePen).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvexTOVAPI.h"
#include "PenClient.h"
#include "TovService.h"

namespace OrvexTOV {

class AccessPolicy;

// What the hub needs of a pen whose stream it opens.
struct StreamedPen {
    uint32_t id = 0;
    std::string serial;
    std::string name;
    uid_t owner = 0; // 0: the machine's
};

class StreamHub {
public:
    enum class Origin {
        Client, // an emulator sends its samples (SendSamples); the HID driver gives it a stylus
        Daemon, // a reader inside the daemon feeds it (a kernel stylus); never given to the HID driver
    };

    explicit StreamHub(AccessPolicy& access);
    ~StreamHub(); // ends every stream; returns once the sinks were told of everything
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // Where the samples of the client pens' streams and the mapping go; set
    // before the first stream opens.
    void SetSampleSink(std::shared_ptr<PenSampleSink> sink);
    void SetMappingSink(std::shared_ptr<PenMappingSink> sink);

    // Opens the pen's stream (nothing when it is open already) or closes it
    // (nothing when it is not). Closing every stream tells the sink of each end.
    void Open(const StreamedPen& pen, Origin origin = Origin::Client);
    void Close(uint32_t pen);
    void CloseAll();

    enum class Fed { Taken, NotStreaming, Faulty };
    // A batch for the pen's open stream, `count` samples encoded as on the
    // wire (PenSamples.h): checked against the stream's last sample (`fault`
    // says why not), then handed on. Any thread.
    Fed Feed(uint32_t pen, std::string_view encoded, uint32_t count, std::string& fault);
    // The same for a source inside the daemon, which has the samples decoded.
    Fed Feed(uint32_t pen, const pen_sample_t* samples, uint32_t count, std::string& fault);

    // A manager's samples on or off; Leave when its connection goes (its
    // mapping, if in force, goes with it).
    void Subscribe(PenClient* client, bool on);
    void Leave(PenClient* client);

    // The mapping `from` sets (checked and allowed by the caller), or its
    // withdrawal (only its own).
    void SetMapping(const PenClient& from, const std::optional<pen_library_mapping_t>& mapping);

    // Returns once the sinks were handed everything the hub was told before.
    void Drain();

private:
    struct Stream {
        StreamedPen pen;
        Origin origin = Origin::Client;
        std::optional<pen_sample_t> last; // the last sample accepted, for its time and transitions
        bool stylus = false; // the sink was told the stream began (MayDriveStylus)
    };
    // What the sinks are told, in order, on the hub's thread.
    struct Job {
        enum Kind { Started, Samples, Stopped, Mapping, Mark } kind = Mark;
        uint32_t pen = 0;
        std::string serial;
        std::string name;
        uid_t owner = 0;
        std::vector<pen_sample_t> samples;
        std::vector<bool> transition; // of samples, for coalescing while the sink is behind
        std::optional<pen_library_mapping_t> mapping;
        std::function<void()> done; // Mark: Drain's
    };

    // Under mutex_.
    Fed FeedLocked(
        uint32_t pen, const pen_sample_t* samples, uint32_t count, std::string_view encoded, std::string& fault);
    void FollowStylusRight(Stream& stream);
    void FollowMappingRight();
    void EndLocked(std::map<uint32_t, Stream>::iterator it);
    void Queue(Job job);
    void QueueSamples(const Stream& stream, const pen_sample_t* samples, const bool* transition, uint32_t count);
    void Run(); // the hub's thread

    AccessPolicy& access_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Stream> streams_;
    std::set<PenClient*> subscribers_; // managers subscribed for samples
    const PenClient* mappingFrom_ = nullptr; // whose mapping is in force, if any
    std::vector<pen_sample_t> decoded_; // a batch decoded, reused
    std::unique_ptr<bool[]> transition_; // its transitions, reused
    size_t transitionRoom_ = 0;

    std::shared_ptr<PenSampleSink> sink_;
    std::shared_ptr<PenMappingSink> mappingSink_;
    std::deque<Job> jobs_; // under mutex_
    std::map<uint32_t, Job*> openBatch_; // per pen: its last batch, while nothing for it or a mapping followed
    std::map<uint32_t, size_t> waiting_; // per pen: samples queued, not yet taken by the thread
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_; // started with the first job
};

} // namespace OrvexTOV
