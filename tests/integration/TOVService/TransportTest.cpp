// The pen service's transport: thousands of connections on a few threads,
// requests answered in their order, and the limits on connections, queues
// and time, tried by floods from other users against a service process.
#include "PenWorld.h"
#include "RawClient.h"

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "AsRoot.h"
#include "Process.h"

using namespace PenWorld;
using namespace OrvexTOV;

namespace {

// Drives the pen service over its local socket with hand-built frames from raw clients, beside
// clients made through the emulator and manager libraries. The tests on TheTransport talk to a
// service inside the test process, so the thread count and resident memory read from /proc/self
// include the service's own. Some restart it first with short timeouts or small queues, before a
// client connects. AFlood stops that service and, for each row, runs a host process instead. There
// the floods connect one after another, root's clients are served next, and the floods then report
// how many connections they kept.
size_t ThreadsOf(const std::string& pid)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task"))
        ++count;
    return count;
}

// Takes the number from the VmRSS line of the process status: stoul skips the blanks before it and
// stops at the unit, so "VmRSS:   10240 kB" gives 10240. Without such a line the result is 0.
size_t ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// Frames fields that were encoded beforehand with a Writer's TakeFields. The bytes are returned,
// not sent, so that a test can join many requests into a single write.
std::string Request(Wire::Op op, uint32_t id, const std::string& fields)
{
    Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), id);
    writer.Raw(fields);
    return writer.Finish();
}

class TheTransport : public HostedService {
protected:
    std::filesystem::path Socket() const { return sandbox_.Under("/var/run/orvex/tov.sock"); }
};

TEST_F(TheTransport, ServesANormalClientWhileFiveThousandConnectionsAreOpen)
{
    // Counted before the first connection, so that threads the test process already has are not
    // charged to the connections.
    const size_t threads = ThreadsOf("self");
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 5000; ++i) {
        // Client and service share this process, so each connection takes two descriptors here:
        // the 5,000 need about 10,000 under the limit on open files.
        idle.push_back(std::make_unique<RawClient>(Socket()));
        idle.back()->Hello(Wire::Role::Manager);
    }
    // The connections cost the service no thread: beyond the loop there are
    // only the pool's workers, started as the greetings needed them.
    EXPECT_LE(ThreadsOf("self"), threads + TovServiceSettings {}.workerThreads);

    Emulator emulator;
    const auto pen = emulator.CreatePen("AMONG-MANY");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    Manager manager;
    EXPECT_EQ(manager.Pens().size(), 1u);
    // The first and the last of them are still answered.
    for (auto* client : { idle.front().get(), idle.back().get() }) {
        // These clients never subscribed, so attaching the pen sends them nothing and the next
        // frame they get must be the reply with id 2.
        client->Request(Wire::Op::EnumeratePens, "", 2);
        const auto reply = client->Next();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->id, 2u);
    }
}

TEST_F(TheTransport, AnswersPipelinedRequestsInTheirOrder)
{
    Emulator emulator;
    emulator.CreatePen("IN-ORDER"); // pen 1 of a fresh store
    RawClient client(Socket());
    client.Hello(Wire::Role::Emulator);
    // Quick requests, answered on the loop, between ones that go to the pool.
    std::string burst;
    // The ids 2 to 201 make 200 requests, 50 of each kind. The cycle starts with GetConnections
    // for id 2, ObjectsInfo for 3, GetOption for 4 and PutObject for 5.
    for (uint32_t id = 2; id < 202; ++id) {
        Wire::Writer fields;
        switch (id % 4) {
        case 0:
            fields.U32(1).U8(0);
            burst += Request(Wire::Op::GetOption, id, fields.TakeFields());
            break;
        case 1:
            // The id is part of the object's name, so no two requests of the burst write the same
            // object.
            fields.U32(1).Text("object-" + std::to_string(id)).U8(2).Bytes("x");
            burst += Request(Wire::Op::PutObject, id, fields.TakeFields());
            break;
        case 2:
            fields.U32(1);
            burst += Request(Wire::Op::GetConnections, id, fields.TakeFields());
            break;
        default:
            fields.U32(1);
            burst += Request(Wire::Op::ObjectsInfo, id, fields.TakeFields());
            break;
        }
    }
    // The whole burst goes out before a reply is read, so later requests are already waiting while
    // earlier ones are worked on. Sent one by one, they could not overtake each other and the test
    // would prove nothing.
    client.Write(burst);
    client.GiveUpAfter(30s);
    for (uint32_t id = 2; id < 202; ++id) {
        const auto reply = client.Next();
        ASSERT_TRUE(reply.has_value()) << id;
        EXPECT_EQ(reply->kind, Wire::Kind::Reply);
        // A quick reply that overtook a slower one would show here as a wrong id. The contents of
        // the replies are not checked, just their kind and order.
        EXPECT_EQ(reply->id, id);
    }
}

TEST_F(TheTransport, ClosesConnectionsThatNeverGreetOrLeaveAFrameHalfSent)
{
    // Both limits are shortened, since the rows below stall at different stages: some before the
    // greeting is complete, one after it with a request left unfinished.
    Restart([](TovServiceSettings& settings) {
        settings.greetingTimeout = 300ms;
        settings.frameTimeout = 300ms;
    });
    Wire::Writer hello(Wire::Kind::Request, static_cast<uint16_t>(Wire::Op::Hello), 1);
    hello.U8(0).Text("slow");
    const std::string greeting = hello.Finish();
    Wire::Writer query(Wire::Kind::Request, static_cast<uint16_t>(Wire::Op::EnumeratePens), 2);
    const std::string request = query.Finish();

    struct Row {
        const char* what;
        std::function<void(RawClient&)> act;
    };
    // The length prefix is 4 bytes, so cutting at 7 leaves the prefix and three bytes of the body.
    // The last row holds back just the final byte of its request, after a complete greeting.
    const Row rows[] = {
        { "never greets", [](RawClient&) {} },
        { "sends half a greeting", [&](RawClient& c) { c.Write(greeting.substr(0, 7)); } },
        { "sends only a length prefix", [&](RawClient& c) { c.Write(greeting.substr(0, 4)); } },
        { "greets, then sends half a request",
            [&](RawClient& c) {
                c.Hello(Wire::Role::Manager);
                c.Write(request.substr(0, request.size() - 1));
            } },
    };
    for (const auto& row : rows) {
        RawClient client(Socket());
        // Next returns nothing both when the service closes the connection and when the client
        // gives up. Giving up takes 30 s, so an end within 20 s must come from the service; keep
        // the first number above the second.
        client.GiveUpAfter(30s);
        row.act(client);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Next().has_value()) << row.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << row.what << ": not closed by the service";
    }

    // A greeted connection may stay idle as long as it likes.
    RawClient idle(Socket());
    idle.GiveUpAfter(30s);
    idle.Hello(Wire::Role::Manager);
    // More than three times either timeout. If one of them also ran between complete frames, this
    // connection would be gone before its request is written.
    std::this_thread::sleep_for(1s);
    idle.Write(request);
    const auto reply = idle.Next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 2u);
}

TEST_F(TheTransport, CutsOffSubscribersThatDoNotReadAtTheByteLimitsWithoutGrowing)
{
    Restart([](TovServiceSettings& settings) {
        settings.clientQueueBytes = 2u * 1024 * 1024;
        settings.totalQueueBytes = 8u * 1024 * 1024;
    });
    Emulator emulator;
    const auto pen = emulator.CreatePen("LOUD");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    Manager reader;
    ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(reader.Pens().at(0), true), 0);

    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 20; ++i) {
        auto client = std::make_unique<RawClient>(Socket());
        int size = 4096;
        ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        client->Hello(Wire::Role::Manager);
        Wire::Writer subscribe;
        subscribe.Bool(true);
        client->Request(Wire::Op::Subscribe, subscribe.TakeFields(), 2);
        Wire::Writer posting;
        posting.U32(1).Bool(true);
        client->Request(Wire::Op::SetPosting, posting.TakeFields(), 3);
        stuck.push_back(std::move(client));
    }
    // Unbounded, these 20 queues would hold 20 x 25 MiB.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    const size_t before = ResidentKiB();
#endif
    const std::string payload(256 * 1024, 'n');
    constexpr int Sends = 100;
    for (int i = 0; i < Sends; ++i) {
        ASSERT_EQ(OrvexPenEmulatorPenSendNotification(pen, payload.data(), uint32_t(payload.size())), 0) << i;
        ASSERT_GE(reader.events.WaitFor(size_t(i + 1), 20s).size(), size_t(i + 1)) << i;
    }
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // ThreadSanitizer's shadow grows with every byte touched, and
    // AddressSanitizer keeps freed memory in quarantine (256 MiB).
    EXPECT_LT(ResidentKiB(), before + 128 * 1024);
#endif
    for (auto& client : stuck) {
        client->GiveUpAfter(30s);
        int frames = 0;
        while (client->Next())
            ++frames;
        EXPECT_LT(frames, Sends);
    }
    EXPECT_EQ(reader.events.WaitFor(Sends, 20s).size(), size_t(Sends));
}

// Floods from other users against the service in a process of its own, whose
// descriptors and limits the rows set.
class AFlood : public TheTransport {
protected:
    void SetUp() override
    {
        // Run starts a service on the same socket path, so the fixture's own has to be gone first.
        StopService();
        // Others reach the socket through the sandbox.
        std::filesystem::permissions(sandbox_.Root(), std::filesystem::perms(0755));
    }

    struct Flood {
        uid_t uid;
        int connections;
        bool member = false; // of the access group ("users" here)
    };

    // Starts the service as `prefix` + host with `env`; returns each flood's kept connections.
    std::vector<int> Run(const std::vector<std::string>& prefix, const std::map<std::string, std::string>& env,
        const std::vector<Flood>& floods)
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(ORVEX_BIN_DIR "/../tests/tov_service_host");
        OrvexTest::ProcessOptions options;
        for (const auto& [name, value] : env)
            options.env[name] = value;
        options.env["ORVEX_TOV_GREETING_TIMEOUT_MS"] = "120000"; // the floods never greet
        options.env["ORVEX_TOV_ACCESS_GROUP"] = "users";
        OrvexTest::Background service(argv, options);
        EXPECT_TRUE(service.WaitForOutput("ready", 10s)) << service.Err();

        std::vector<std::unique_ptr<OrvexTest::Background>> flooders;
        for (const auto& flood : floods) {
            const std::string id = std::to_string(flood.uid);
            flooders.push_back(std::make_unique<OrvexTest::Background>(std::vector<std::string> { "/usr/bin/setpriv",
                "--reuid=" + id, "--regid=" + id, flood.member ? "--groups=100" : "--clear-groups", "/usr/bin/python3",
                ORVEX_TOV_TEST_DIR "/flood.py", Socket().string(), std::to_string(flood.connections) }));
            EXPECT_TRUE(flooders.back()->WaitForOutput("connected " + std::to_string(flood.connections), 60s))
                << flooders.back()->Out() << flooders.back()->Err();
        }
        // Root is served beside the floods; the service took every flood connection before it.
        {
            Manager manager;
            EXPECT_TRUE(manager.Pens().empty());
            Emulator emulator;
            const std::string serial = "ROOT-SERVED-" + std::to_string(++rounds_);
            EXPECT_NE(emulator.CreatePen(serial.c_str()), OrvexPenEmulatorInvalidHandle);
        }
        std::vector<int> kept;
        for (auto& flooder : flooders) {
            flooder->WriteInput("count\n");
            EXPECT_TRUE(flooder->WaitForOutput("kept ", 60s)) << flooder->Err();
            const std::string out = flooder->Out();
            kept.push_back(std::stoi(out.substr(out.find("kept ") + 5)));
        }
        EXPECT_FALSE(service.Wait(0ms).has_value()) << "the service ended: " << service.Err();
        return kept;
    }

    int rounds_ = 0;
};

TEST_F(AFlood, GetsNoMoreConnectionsThanItsCapsWhileRootIsServed)
{
    ORVEX_TEST_NEEDS_ROOT("the floods come from other users, while root is served");
    const std::vector<std::string> fewDescriptors { "/usr/bin/prlimit", "--nofile=1024:1024" };
    struct Row {
        const char* what;
        std::vector<std::string> prefix;
        std::map<std::string, std::string> env;
        std::vector<Flood> floods;
        std::vector<int> kept; // -1: fewer than the descriptors, more than none
    };
    // Members of the group count among the connections of users with access
    // from the start; anyone else's among those not greeted, which have caps
    // of their own and never spend the others'.
    const Row rows[] = {
        { "one member over its cap", {}, { { "ORVEX_TOV_MAX_CONNECTIONS_PER_USER", "20" } }, { { 65534, 50, true } },
            { 20 } },
        { "two members over the total", {},
            { { "ORVEX_TOV_MAX_CONNECTIONS", "30" }, { "ORVEX_TOV_MAX_CONNECTIONS_PER_USER", "100" } },
            { { 65534, 25, true }, { 65533, 25, true } }, { 25, 5 } },
        { "one outsider over its cap", {}, { { "ORVEX_TOV_UNGREETED_CONNECTIONS_PER_USER", "20" } }, { { 65534, 50 } },
            { 20 } },
        { "two outsiders over the total, a member beside them", {},
            { { "ORVEX_TOV_UNGREETED_CONNECTIONS", "30" }, { "ORVEX_TOV_UNGREETED_CONNECTIONS_PER_USER", "100" },
                { "ORVEX_TOV_MAX_CONNECTIONS", "30" } },
            { { 65534, 25 }, { 65533, 25 }, { 65532, 30, true } }, { 25, 5, 30 } },
        { "2,000 under 1,024 descriptors", fewDescriptors, {}, { { 65534, 2000, true } }, { 256 } },
        { "2,000 under 1,024 descriptors, no cap per user", fewDescriptors,
            { { "ORVEX_TOV_MAX_CONNECTIONS_PER_USER", "5000" } }, { { 65534, 2000, true } }, { -1 } },
        { "2,000 outsiders under 1,024 descriptors", fewDescriptors,
            { { "ORVEX_TOV_UNGREETED_CONNECTIONS_PER_USER", "5000" } }, { { 65534, 2000 } }, { -1 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto kept = Run(row.prefix, row.env, row.floods);
        ASSERT_EQ(kept.size(), row.kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            if (row.kept[i] >= 0) {
                EXPECT_EQ(kept[i], row.kept[i]) << "flood " << i;
            } else {
                EXPECT_GT(kept[i], 0);
                EXPECT_LT(kept[i], 1024);
            }
        }
    }
}

} // namespace
