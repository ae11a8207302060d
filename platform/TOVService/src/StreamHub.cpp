#include "StreamHub.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "AccessPolicy.h"
#include "Frame.h"
#include "PenSamples.h"
#include "Protocol.h"

namespace OrvexTOV {

namespace {

// Samples of one pen waiting for a sink that is behind; past this, motion
// samples between two transitions are coalesced to the latest.
constexpr size_t MaxWaitingSamples = 16 * Wire::MaxSamplesPerBatch;

} // namespace

StreamHub::StreamHub(AccessPolicy& access)
    : access_(access)
{
}

StreamHub::~StreamHub()
{
    CloseAll();
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_one();
    if (thread.joinable())
        thread.join();
}

void StreamHub::SetSampleSink(std::shared_ptr<PenSampleSink> sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void StreamHub::SetMappingSink(std::shared_ptr<PenMappingSink> sink)
{
    std::lock_guard lock(mutex_);
    mappingSink_ = std::move(sink);
}

void StreamHub::Open(const StreamedPen& pen, Origin origin)
{
    std::lock_guard lock(mutex_);
    auto [it, opened] = streams_.try_emplace(pen.id);
    if (!opened)
        return;
    it->second.pen = pen;
    it->second.origin = origin;
    FollowMappingRight();
    FollowStylusRight(it->second);
}

void StreamHub::Close(uint32_t pen)
{
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(pen);
    if (it != streams_.end())
        EndLocked(it);
}

void StreamHub::CloseAll()
{
    std::lock_guard lock(mutex_);
    while (!streams_.empty())
        EndLocked(streams_.begin());
}

void StreamHub::EndLocked(std::map<uint32_t, Stream>::iterator it)
{
    if (it->second.stylus) {
        Job job;
        job.kind = Job::Stopped;
        job.pen = it->first;
        job.serial = it->second.pen.serial;
        Queue(std::move(job));
    }
    streams_.erase(it);
}

StreamHub::Fed StreamHub::Feed(uint32_t pen, std::string_view encoded, uint32_t count, std::string& fault)
{
    std::lock_guard lock(mutex_);
    if (decoded_.size() < count)
        decoded_.resize(count);
    Wire::ReadSamples(encoded, decoded_.data(), count);
    return FeedLocked(pen, decoded_.data(), count, encoded, fault);
}

StreamHub::Fed StreamHub::Feed(uint32_t pen, const pen_sample_t* samples, uint32_t count, std::string& fault)
{
    // Encoded by the caller's thread before the lock, into a buffer that thread keeps.
    static thread_local std::string encoded;
    encoded.clear();
    Wire::AppendSamples(encoded, samples, count);
    std::lock_guard lock(mutex_);
    return FeedLocked(pen, samples, count, encoded, fault);
}

StreamHub::Fed StreamHub::FeedLocked(
    uint32_t penId, const pen_sample_t* samples, uint32_t count, std::string_view encoded, std::string& fault)
{
    const auto it = streams_.find(penId);
    if (it == streams_.end())
        return Fed::NotStreaming;
    Stream& stream = it->second;
    const std::optional<pen_sample_t>& last = stream.last;
    if (auto why = Wire::BatchFault(samples, count, last ? std::optional(last->T) : std::nullopt)) {
        fault = std::move(*why);
        return Fed::Faulty;
    }
    if (count == 0)
        return Fed::Taken;

    // Transitions are what a manager or a sink that falls behind must still receive.
    if (transitionRoom_ < count) {
        transition_.reset(new bool[Wire::MaxSamplesPerBatch > count ? Wire::MaxSamplesPerBatch : count]);
        transitionRoom_ = Wire::MaxSamplesPerBatch > count ? Wire::MaxSamplesPerBatch : count;
    }
    bool* const transition = transition_.get();
    for (uint32_t i = 0; i < count; ++i) {
        const pen_sample_t* before = i > 0 ? &samples[i - 1] : last ? &*last : nullptr;
        transition[i] = before == nullptr || Wire::IsTransition(*before, samples[i]);
    }
    stream.last = samples[count - 1];

    // One frame for every manager that keeps up: the samples' bytes as they came.
    std::string frame;
    for (PenClient* listener : subscribers_) {
        if (!access_.MayUsePenOf(listener->peer, stream.pen.owner))
            continue;
        if (frame.empty()) {
            Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(Wire::Event::Samples), 0);
            writer.U32(penId).U32(0).U32(count).Raw(encoded);
            frame = writer.Finish();
        }
        listener->SendSamples(penId, frame, samples, transition, count);
    }
    FollowMappingRight();
    FollowStylusRight(stream);
    if (stream.stylus)
        QueueSamples(stream, samples, transition, count);
    return Fed::Taken;
}

void StreamHub::FollowStylusRight(Stream& stream)
{
    // Asked at the stream's start and again with every batch, so that a pen
    // whose owner's session stops being the active one loses its stylus. A
    // pen of the daemon's own has its device on the desktop already.
    if (!sink_ || stream.origin == Origin::Daemon)
        return;
    const bool may = access_.MayDriveStylus(stream.pen.owner);
    if (may == stream.stylus)
        return;
    stream.stylus = may;
    Job job;
    job.kind = may ? Job::Started : Job::Stopped;
    job.pen = stream.pen.id;
    job.serial = stream.pen.serial;
    job.name = stream.pen.name;
    job.owner = stream.pen.owner;
    Queue(std::move(job));
}

void StreamHub::FollowMappingRight()
{
    // The mapping is that of the person at the machine: once its sender's
    // user no longer is (another user's session became the active one), the
    // default applies, though the sender stays connected and the new user's
    // agent sets none. Asked before each batch is mapped, as the stylus right.
    if (mappingFrom_ == nullptr || access_.MaySetMapping(mappingFrom_->peer))
        return;
    mappingFrom_ = nullptr;
    if (mappingSink_) {
        Job job;
        job.kind = Job::Mapping;
        Queue(std::move(job));
    }
}

void StreamHub::Subscribe(PenClient* client, bool on)
{
    std::lock_guard lock(mutex_);
    if (on)
        subscribers_.insert(client);
    else
        subscribers_.erase(client);
}

void StreamHub::Leave(PenClient* client)
{
    std::lock_guard lock(mutex_);
    subscribers_.erase(client);
    if (mappingFrom_ == client) { // its mapping ends with its connection
        mappingFrom_ = nullptr;
        if (mappingSink_) {
            Job job;
            job.kind = Job::Mapping;
            Queue(std::move(job));
        }
    }
}

void StreamHub::SetMapping(const PenClient& from, const std::optional<pen_library_mapping_t>& mapping)
{
    std::lock_guard lock(mutex_);
    // A withdrawal withdraws only the caller's own mapping: another client's stays.
    if (!mapping && mappingFrom_ != &from)
        return;
    mappingFrom_ = mapping ? &from : nullptr;
    if (mappingSink_) {
        Job job;
        job.kind = Job::Mapping;
        job.mapping = mapping;
        Queue(std::move(job));
    }
}

void StreamHub::Drain()
{
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return; // nothing was ever queued
        Job job;
        job.kind = Job::Mark;
        job.done = [&] {
            std::lock_guard doneLock(doneMutex);
            done = true;
            doneWake.notify_one();
        };
        Queue(std::move(job));
    }
    std::unique_lock doneLock(doneMutex);
    doneWake.wait(doneLock, [&] { return done; });
}

void StreamHub::QueueSamples(const Stream& stream, const pen_sample_t* samples, const bool* transition, uint32_t count)
{
    // Each batch goes as it came while the sink keeps up; once a pen's
    // samples waiting for it pass the bound, a batch joins the pen's batch at
    // the end of the queue, its motion samples between two transitions
    // coalesced to the latest, so the wait and the memory stay bounded.
    size_t& waiting = waiting_[stream.pen.id];
    const auto open = openBatch_.find(stream.pen.id);
    Job* job = open != openBatch_.end() ? open->second : nullptr;
    if (job == nullptr || waiting < MaxWaitingSamples) {
        Job fresh;
        fresh.kind = Job::Samples;
        fresh.pen = stream.pen.id;
        fresh.serial = stream.pen.serial;
        fresh.samples.assign(samples, samples + count);
        fresh.transition.assign(transition, transition + count);
        waiting += count;
        Queue(std::move(fresh));
        openBatch_[stream.pen.id] = &jobs_.back();
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!transition[i] && !job->transition.back()) {
            job->samples.back() = samples[i];
            continue;
        }
        job->samples.push_back(samples[i]);
        job->transition.push_back(transition[i]);
        ++waiting;
    }
}

// Under mutex_.
void StreamHub::Queue(Job job)
{
    // What comes after a pen's batch, or after a new mapping, must follow it:
    // no later samples join the batches queued before.
    if (job.kind == Job::Mapping || job.kind == Job::Mark)
        openBatch_.clear();
    else
        openBatch_.erase(job.pen);
    jobs_.push_back(std::move(job)); // a deque keeps the other jobs where they are
    if (!thread_.joinable())
        thread_ = std::thread([this] { Run(); });
    else
        wake_.notify_one();
}

void StreamHub::Run()
{
    ::pthread_setname_np(::pthread_self(), "tov-streams");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
            return; // stopping, and nothing is left to tell
        Job job = std::move(jobs_.front());
        if (const auto open = openBatch_.find(job.pen); open != openBatch_.end() && open->second == &jobs_.front())
            openBatch_.erase(open);
        if (job.kind == Job::Samples) {
            const auto waiting = waiting_.find(job.pen);
            if (waiting != waiting_.end() && (waiting->second -= std::min(waiting->second, job.samples.size())) == 0)
                waiting_.erase(waiting);
        }
        jobs_.pop_front();
        const std::shared_ptr<PenSampleSink> sink = sink_;
        const std::shared_ptr<PenMappingSink> mappingSink = mappingSink_;
        lock.unlock();
        // No lock of the service is held here: the driver may write, create
        // and remove devices as long as it needs.
        switch (job.kind) {
        case Job::Started:
            if (sink)
                sink->StreamStarted(job.serial, job.name, job.owner);
            break;
        case Job::Samples:
            if (sink)
                sink->Samples(job.serial, job.samples.data(), job.samples.size());
            break;
        case Job::Stopped:
            if (sink)
                sink->StreamStopped(job.serial);
            break;
        case Job::Mapping:
            if (mappingSink)
                mappingSink->MappingChanged(job.mapping ? &*job.mapping : nullptr);
            break;
        case Job::Mark:
            job.done();
            break;
        }
        lock.lock();
    }
}

} // namespace OrvexTOV
