#include "InkRecorder.h"

#include "Orvex/Logger.h"

#include <chrono>
#include <ctime>
#include <malloc.h>

namespace OrvexInkRouter {
namespace {

constexpr const char* LogContext = "KelvoInkRouter";
// Strokes that end close together are saved together.
constexpr auto Gather = std::chrono::milliseconds(100);
// Once this many samples were saved since it last did, the writer gives the
// memory freed since back to the system when it has nothing left to do, so
// that a burst (pens replayed fast, a slow disk) does not stay in the router
// for the rest of the day.
constexpr size_t Burst = 16384;

} // namespace

std::string InkRecorder::LocalDay()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    return day;
}

InkRecorder::InkRecorder(std::filesystem::path root, Today today)
    : shelf_(
        std::move(root), [](const std::string& line) { Orvex::Logger::Log(LogContext, 3, "Ink: %s.", line.c_str()); })
    , today_(std::move(today))
{
}

InkRecorder::~InkRecorder() { Stop(); }

void InkRecorder::Start()
{
    std::lock_guard lock(mutex_);
    if (running_)
        return;
    // Repair runs before the writer thread exists, so the two never use shelf_ at once.
    for (const std::string& line : shelf_.Repair())
        Orvex::Logger::Log(LogContext, 3, "Ink: %s.", line.c_str());
    running_ = true;
    stopping_ = false;
    failed_ = false;
    writer_ = std::thread(&InkRecorder::Writer, this);
}

void InkRecorder::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        const std::string day = today_();
        // Strokes still open are ended and queued under the same lock that sets stopping_, so the
        // writer's last batch includes them.
        for (auto& [serial, assembler] : pens_) {
            std::vector<EndedStroke> ended;
            assembler.Finish(ended);
            for (EndedStroke& e : ended)
                pending_.push_back({ serial, day, std::move(e) });
        }
        pens_.clear();
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, which the writer needs to finish.
    writer_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool InkRecorder::Recording() const
{
    std::lock_guard lock(mutex_);
    return running_ && !failed_;
}

void InkRecorder::OnSamples(const std::string& serial, const pen_sample_t* samples, size_t count)
{
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stopping_ || failed_)
            return;
        StrokeAssembler& assembler = pens_[serial];
        std::vector<EndedStroke> strokes;
        for (size_t i = 0; i < count; ++i)
            assembler.Feed(samples[i], strokes);
        if (!strokes.empty()) {
            const std::string day = today_();
            for (EndedStroke& e : strokes)
                pending_.push_back({ serial, day, std::move(e) });
            ended = true;
        }
    }
    if (ended)
        wake_.notify_all();
}

void InkRecorder::Writer()
{
    std::unique_lock lock(mutex_);
    size_t saved = 0; // samples since the memory was last given back
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (!stopping_)
            wake_.wait_for(lock, Gather, [this] { return stopping_; });
        std::vector<Pending> batch = std::move(pending_);
        pending_.clear();
        const bool last = stopping_;
        if (!failed_ && !batch.empty()) {
            lock.unlock();
            std::string failure;
            size_t samples = 0;
            try {
                for (const Pending& p : batch) {
                    shelf_.Add(p.serial, p.ended.page, p.day, p.ended.stroke);
                    samples += p.ended.stroke.samples.size();
                }
                shelf_.Save();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            batch.clear();
            batch.shrink_to_fit();
            saved += samples;
            lock.lock();
            if (!failure.empty()) {
                // A full disk (or a folder taken away) ends the recording,
                // said once; the agent and the other services go on.
                failed_ = true;
                pens_.clear();
                pending_.clear();
                Orvex::Logger::Log(LogContext, 1, "Ink recording stopped: %s.", failure.c_str());
            }
        }
        if (last)
            return;
        if (saved >= Burst && pending_.empty()) {
            saved = 0;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        }
    }
}

} // namespace OrvexInkRouter
