#include "OrvexHID/EventFrameWriter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Each message of the socket (it keeps their bounds): the events one write(2) carried.
std::vector<std::vector<input_event>> Writes(int fd)
{
    std::vector<std::vector<input_event>> writes;
    input_event buffer[128];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        writes.emplace_back(buffer, buffer + n / ssize_t(sizeof(input_event)));
    return writes;
}

} // namespace

// uinput takes a frame's events from one write: each SYN_REPORT sends what
// came before it, and nothing goes out before.
TEST(AnEventFrameWriter, WritesEachFrameWholeInOneWriteAtItsSynReport)
{
    int fds[2]; // [0] reads what [1] is written
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    OrvexHID::EventFrameWriter writer(fds[1]);
    writer.Write(EV_ABS, ABS_X, 100);
    writer.Write(EV_ABS, ABS_Y, 200);
    writer.Write(EV_KEY, BTN_TOOL_PEN, 1);
    EXPECT_TRUE(Writes(fds[0]).empty()) << "nothing before the frame ends";
    writer.Write(EV_SYN, SYN_REPORT, 0);
    writer.Write(EV_KEY, BTN_TOOL_PEN, 0);
    writer.Write(EV_SYN, SYN_REPORT, 0);
    const auto writes = Writes(fds[0]);
    ASSERT_EQ(writes.size(), 2u);
    ASSERT_EQ(writes[0].size(), 4u);
    EXPECT_EQ(writes[0][0].code, ABS_X);
    EXPECT_EQ(writes[0][0].value, 100);
    EXPECT_EQ(writes[0][1].value, 200);
    EXPECT_EQ(writes[0][2].code, BTN_TOOL_PEN);
    EXPECT_EQ(writes[0][3].type, EV_SYN);
    ASSERT_EQ(writes[1].size(), 2u);
    EXPECT_EQ(writes[1][0].value, 0);
    EXPECT_EQ(writes[0][0].input_event_sec, 0) << "the kernel stamps the time";
    ::close(fds[0]);
    ::close(fds[1]);
}

// libinput takes a tablet tool out of proximity after 50 ms without events;
// a pen's batches come further apart. While a tool is in proximity the
// writer repeats the last timestamp in a frame of its own whenever the
// keep-alive passes without a frame, and stops once the tool has left.
TEST(AnEventFrameWriter, KeepsAToolInProximityAliveBetweenFramesAndOnlyThen)
{
    using namespace std::chrono_literals;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    {
        OrvexHID::EventFrameWriter writer(fds[1], 10ms);
        writer.Write(EV_ABS, ABS_X, 100);
        writer.Write(EV_SYN, SYN_REPORT, 0);
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(Writes(fds[0]).size(), 1u) << "nothing while no tool is in proximity";

        writer.Write(EV_KEY, BTN_TOOL_PEN, 1);
        writer.Write(EV_MSC, MSC_TIMESTAMP, 77);
        writer.Write(EV_SYN, SYN_REPORT, 0);
        std::vector<std::vector<input_event>> writes;
        for (auto end = std::chrono::steady_clock::now() + 5s;
             writes.size() < 3 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(10ms);
            for (auto& write : Writes(fds[0]))
                writes.push_back(std::move(write));
        }
        ASSERT_GE(writes.size(), 3u) << "no frames kept the tool alive";
        EXPECT_EQ(writes[0].size(), 3u);
        for (size_t i = 1; i < writes.size(); ++i) {
            ASSERT_EQ(writes[i].size(), 2u) << "write " << i;
            EXPECT_EQ(writes[i][0].type, EV_MSC);
            EXPECT_EQ(writes[i][0].code, MSC_TIMESTAMP);
            EXPECT_EQ(writes[i][0].value, 77) << "the last timestamp again";
            EXPECT_EQ(writes[i][1].type, EV_SYN);
            EXPECT_EQ(writes[i][1].code, SYN_REPORT);
        }

        writer.Write(EV_KEY, BTN_TOOL_PEN, 0);
        writer.Write(EV_SYN, SYN_REPORT, 0);
        std::this_thread::sleep_for(60ms);
        writes = Writes(fds[0]);
        ASSERT_FALSE(writes.empty());
        ASSERT_EQ(writes.back().size(), 2u) << "nothing after the tool left";
        EXPECT_EQ(writes.back()[0].code, BTN_TOOL_PEN);
        EXPECT_EQ(writes.back()[0].value, 0);

        writer.Write(EV_KEY, BTN_TOOL_RUBBER, 1);
        writer.Write(EV_SYN, SYN_REPORT, 0);
    } // stops its keep-alive with the eraser still in proximity
    std::this_thread::sleep_for(30ms);
    Writes(fds[0]);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(Writes(fds[0]).empty()) << "a keep-alive after the writer went";
    ::close(fds[0]);
    ::close(fds[1]);
}
