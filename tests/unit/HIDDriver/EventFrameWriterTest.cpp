#include "OrvexHID/EventFrameWriter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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
