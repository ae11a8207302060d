// The stream hub: the sinks (the HID driver) are told on the hub's own
// thread, in order, while the callers go on, and a pen fed from inside the
// daemon reaches the managers but never the HID driver.
#include "StreamHub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AccessPolicy.h"
#include "PenSamples.h"
#include "RosterWorld.h"

using namespace OrvexTOV;
using namespace std::chrono_literals;

namespace {

// What the HID driver would be told, and on which thread; `hold` keeps a
// batch of samples waiting in the sink until released.
class RecordingSink final : public PenSampleSink, public PenMappingSink {
public:
    void StreamStarted(const std::string& serial, const std::string&, uid_t owner) override
    {
        Add("started " + serial + " " + std::to_string(owner));
    }
    void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) override
    {
        {
            // This block ends before Add is called, because Add locks the same mutex and it is not
            // recursive. While the wait lasts the mutex is free, so Hold, Release and Events still
            // work.
            std::unique_lock lock(mutex_);
            inSamples_ = true;
            // One condition variable serves two waits: this wakes WaitUntilHeld, and Release wakes
            // the sink below. Hence notify_all, and a predicate on both sides.
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
            inSamples_ = false;
        }
        std::string text = "samples " + serial;
        for (size_t i = 0; i < count; ++i)
            text += " " + std::to_string(samples[i].T);
        Add(text);
    }
    void StreamStopped(const std::string& serial) override { Add("stopped " + serial); }
    void MappingChanged(const pen_library_mapping_t* mapping) override
    {
        // A null mapping is how the sink hears that the mapping was withdrawn.
        Add(mapping != nullptr ? "mapping " + std::to_string(mapping->rotation) : "mapping withdrawn");
    }

    // Takes effect at the next batch to reach Samples, so it has to be called before that batch is
    // fed. Other events are not held themselves; they wait only because the hub's thread is stuck.
    void Hold()
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Meant for use after Hold: without it the sink may enter and leave Samples before the waiter
    // looks, and the wait would run its five seconds and return false.
    bool WaitUntilHeld()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return inSamples_; });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The thread of each event, at the same index as in `events_`. Written under the mutex but
    // read without it, so read it only after Drain.
    std::vector<std::thread::id> threads;

private:
    void Add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool inSamples_ = false;
    std::vector<std::string> events_;
};

// T tells the samples apart in the recorded events. X moves with it, so that neighbours differ: t
// = 1 gives X = 101, t = 2 gives 102.
pen_sample_t At(uint64_t t)
{
    pen_sample_t sample {};
    sample.T = t;
    sample.X = static_cast<int32_t>(100 + t % 20000);
    sample.proximity = 1;
    return sample;
}

// A hub with one sink in both roles and one subscribed manager. `hub_` is declared last, so it is
// built after the access policy it needs and destroyed before the sink and the manager it was
// given.
class AStreamHub : public ::testing::Test {
protected:
    AStreamHub()
    {
        manager_.peer = Testing::Peer(Testing::Root);
        manager_.role = Wire::Role::Manager;
        hub_.SetSampleSink(sink_);
        hub_.SetMappingSink(sink_);
        hub_.Subscribe(&manager_, true);
    }
    ~AStreamHub() override { hub_.Leave(&manager_); }

    // Feeds a batch encoded as a client would send it, and fails the test if the hub reports a
    // fault. The hub's verdict is returned for the caller to check.
    StreamHub::Fed Feed(uint32_t pen, std::vector<pen_sample_t> samples)
    {
        std::string encoded;
        Wire::AppendSamples(encoded, samples.data(), samples.size());
        std::string fault;
        const auto fed = hub_.Feed(pen, encoded, static_cast<uint32_t>(samples.size()), fault);
        EXPECT_TRUE(fault.empty()) << fault;
        return fed;
    }

    AccessPolicy access_ { AccessSettings { "daemon", {} } };
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    Testing::TestSession manager_;
    StreamHub hub_ { access_ };
};

TEST_F(AStreamHub, KeepsAPenFedFromInsideTheDaemonAwayFromTheHIDDriverButNotFromTheManagers)
{
    hub_.Open({ 1, "KERNEL", "Tablet", 0 }, StreamHub::Origin::Daemon);
    hub_.Open({ 2, "EMU", "Emulated", 0 });
    const pen_sample_t kernel[] = { At(1), At(2) };
    std::string fault;
    // This overload takes plain samples rather than encoded ones, as for a pen whose samples arise
    // inside the daemon.
    EXPECT_EQ(hub_.Feed(1, kernel, 2, fault), StreamHub::Fed::Taken) << fault;
    EXPECT_EQ(Feed(2, { At(5) }), StreamHub::Fed::Taken);
    // Pen 3 was never opened, which is a verdict of its own and not a fault.
    EXPECT_EQ(Feed(3, { At(5) }), StreamHub::Fed::NotStreaming);
    hub_.Close(1);
    hub_.Close(2);
    // The sinks are told on another thread, so the events are complete only once Drain has
    // returned.
    hub_.Drain();
    EXPECT_EQ(sink_->Events(), (std::vector<std::string> { "started EMU 0", "samples EMU 5", "stopped EMU" }));
    EXPECT_EQ(manager_.Count(Wire::Event::Samples), 2u) << "the managers hear both pens";
}

TEST_F(AStreamHub, TellsTheSinksOnItsOwnThreadInOrderWhileTheCallersGoOn)
{
    hub_.Open({ 7, "PEN", "Pen", 0 });
    sink_->Hold();
    // The sink gets stuck in the first batch: the callers do not. What comes
    // meanwhile waits for it, in order.
    auto callers = std::async(std::launch::async, [this] {
        EXPECT_EQ(Feed(7, { At(1) }), StreamHub::Fed::Taken);
        // Makes sure the first batch is already inside the sink, so that everything fed from here
        // on really has to queue behind it.
        EXPECT_TRUE(sink_->WaitUntilHeld());
        EXPECT_EQ(Feed(7, { At(2) }), StreamHub::Fed::Taken);
        EXPECT_EQ(Feed(7, { At(3), At(4) }), StreamHub::Fed::Taken);
        pen_library_mapping_t mapping {};
        mapping.rotation = 90;
        hub_.SetMapping(manager_, mapping);
        EXPECT_EQ(Feed(7, { At(5) }), StreamHub::Fed::Taken);
        hub_.Close(7);
    });
    // The sink is still held here, so the callers can be done only if none of them waits for it.
    // Release follows even when this fails, or the wait after it would never end.
    EXPECT_EQ(callers.wait_for(5s), std::future_status::ready) << "a caller waited for the sink";
    sink_->Release();
    callers.wait();
    hub_.Drain();
    EXPECT_EQ(sink_->Events(),
        (std::vector<std::string> { "started PEN 0", "samples PEN 1", "samples PEN 2", "samples PEN 3 4", "mapping 90",
            "samples PEN 5", "stopped PEN" }));
    for (const std::thread::id thread : sink_->threads)
        EXPECT_NE(thread, std::this_thread::get_id());
    // Counts batches, not samples: the four feeds carry T 1, 2, 3 with 4, and 5.
    EXPECT_EQ(manager_.Count(Wire::Event::Samples), 4u) << "the managers are not held up either";
}

TEST_F(AStreamHub, BoundsWhatWaitsForASinkThatIsBehindAndKeepsEveryTransition)
{
    hub_.Open({ 7, "PEN", "Pen", 0 });
    sink_->Hold();
    // T runs on through the whole test. The batch that holds the sink takes 1, so the first of the
    // 40 starts at 2.
    uint64_t t = 1;
    EXPECT_EQ(Feed(7, { At(t++) }), StreamHub::Fed::Taken);
    ASSERT_TRUE(sink_->WaitUntilHeld());
    // 40 batches of 4,096 motion samples, each batch's last with the tip down
    // and the next batch's first with it up again: 80 transitions.
    size_t transitions = 0;
    for (int batch = 0; batch < 40; ++batch) {
        std::vector<pen_sample_t> samples;
        for (uint32_t i = 0; i < Wire::MaxSamplesPerBatch; ++i) {
            pen_sample_t sample = At(t++);
            sample.S = i + 1 == Wire::MaxSamplesPerBatch ? 1 : 0;
            samples.push_back(sample);
        }
        transitions += 2;
        EXPECT_EQ(Feed(7, samples), StreamHub::Fed::Taken);
    }
    sink_->Release();
    hub_.Drain();
    // Samples are found again by their T, read from the recorded text after the 12 characters of
    // "samples PEN ". How the hub groups them into batches therefore does not matter.
    std::set<uint64_t> delivered;
    for (const std::string& event : sink_->Events()) {
        if (event.rfind("samples PEN ", 0) != 0)
            continue;
        std::istringstream times(event.substr(12));
        for (uint64_t time = 0; times >> time;)
            delivered.insert(time);
    }
    // With 4,096 samples a batch, 163,840 are fed after the first; between 65,536 and 81,919
    // distinct ones may arrive. The range leaves the hub's exact bound open.
    EXPECT_LT(delivered.size(), 20u * Wire::MaxSamplesPerBatch)
        << "motion waiting for the sink is coalesced past a bound";
    EXPECT_GE(delivered.size(), 16u * Wire::MaxSamplesPerBatch) << "up to the bound nothing is";
    for (uint64_t batch = 0; batch < 40; ++batch) {
        // Batch 0 spans T 2 to 4,097 and batch 1 starts at 4,098. These edge samples carry the
        // changes of the tip, so they must survive however much motion between them is dropped.
        const uint64_t first = 2 + batch * Wire::MaxSamplesPerBatch, last = first + Wire::MaxSamplesPerBatch - 1;
        EXPECT_EQ(delivered.count(first), 1u) << "the tip up at the start of batch " << batch;
        EXPECT_EQ(delivered.count(last), 1u) << "the tip down at the end of batch " << batch;
    }
}

} // namespace
