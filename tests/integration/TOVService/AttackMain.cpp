// What a hostile local user does to the pen service, and what a victim user
// measures meanwhile; run under each user's credentials (setpriv) by the
// hostile tests and bench/TOVAPI. The socket is the one under ORVEX_ROOT.
//
//   tov_attack changepw SERIAL PASSWORD CONNECTIONS SECONDS
//       CONNECTIONS managers change the pen's password to itself, in a loop
//   tov_attack greet CONNECTIONS SECONDS
//       CONNECTIONS clients greet as managers, are refused and greet again
//   tov_attack halfframes CONNECTIONS SECONDS
//       CONNECTIONS clients send half of a 16 MiB frame instead of a greeting and hold it
//   tov_attack heldframes CONNECTIONS SECONDS
//       CONNECTIONS managers greet, each sends a 16 MiB frame but its last
//       byte and holds it; prints "held N", the frames the service took
//   tov_attack createforget COUNT
//       an emulator creates and forgets COUNT pens
//   tov_attack subscribers CONNECTIONS SECONDS
//       CONNECTIONS managers post a pen of the user's that an emulator floods
//       with notifications, and never read
//   tov_attack connections CONNECTIONS SECONDS
//       CONNECTIONS managers greet, list their pens and hold their
//       connections open
//   tov_attack bigputs SERIAL CONNECTIONS MIB
//       CONNECTIONS emulators each put a MIB MiB object on the pen, in
//       parallel, then delete it
//   tov_attack checks SERIAL PASSWORD COUNT PAUSE_MS
//       a manager changes the pen's password to itself COUNT times, PAUSE_MS
//       apart; prints "checks N failed F p50_us A p99_us B"
//   tov_attack victim SERIAL OBJECT SECONDS
//       a pen manager made, its pens listed and the pen's object read, in a
//       loop; prints "calls N failed F p50_us A p99_us B"
//
// An attack prints "done" when it ends; every connection it made ends with it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"
#include "OrvexSystem/Paths.h"
#include "OrvexTOVAPI.h"
#include "Protocol.h"

namespace Wire = OrvexTOV::Wire;
using Clock = std::chrono::steady_clock;

namespace {

int Connect()
{
    const std::string path = OrvexSystem::TovSocketPath().string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// One raw connection speaking the wire format, request by request.
class Raw {
public:
    Raw()
        : fd_(Connect())
    {
        if (fd_ >= 0) {
            timeval limit { 60, 0 };
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
    }
    ~Raw()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool Open() const { return fd_ >= 0; }
    // Replies not come by `end` count as none: the attack ends on time.
    void Until(Clock::time_point end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
        timeval limit { time_t(std::max<long>(left, 1000) / 1000000),
            suseconds_t(std::max<long>(left, 1000) % 1000000) };
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    bool Send(Wire::Op op, const std::string& fields)
    {
        Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), ++id_);
        writer.Raw(fields);
        return fd_ >= 0 && SendAll(fd_, writer.Finish());
    }
    // The reply's status and fields, events skipped; nullopt when the connection ended.
    std::optional<std::pair<Wire::Status, std::string>> Reply()
    {
        char buffer[65536];
        for (;;) {
            while (auto message = decoder_.Next()) {
                if (message->kind != Wire::Kind::Reply)
                    continue;
                Wire::Reader in(message->body);
                const auto status = static_cast<Wire::Status>(in.U32());
                in.Bytes();
                return std::make_pair(status, std::string(in.Rest()));
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            decoder_.Feed(buffer, size_t(n));
        }
    }
    std::optional<std::pair<Wire::Status, std::string>> Call(Wire::Op op, const std::string& fields)
    {
        if (!Send(op, fields))
            return std::nullopt;
        return Reply();
    }
    bool Hello(Wire::Role role, uint8_t flags = 0)
    {
        Wire::Writer fields;
        fields.U8(static_cast<uint8_t>(role)).Text("tov_attack");
        if (flags != 0)
            fields.U8(flags);
        const auto reply = Call(Wire::Op::Hello, fields.TakeFields());
        return reply && reply->first == Wire::Status::Ok;
    }
    int fd() const { return fd_; }

private:
    int fd_;
    uint32_t id_ = 0;
    Wire::FrameDecoder decoder_;
};

// The manager-side id of the pen with `serial`, from a manager connection.
std::optional<uint32_t> PenNamed(Raw& manager, const std::string& serial)
{
    const auto pens = manager.Call(Wire::Op::EnumeratePens, {});
    if (!pens || pens->first != Wire::Status::Ok)
        return std::nullopt;
    Wire::Reader in(pens->second);
    const uint32_t count = in.U32();
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        const uint32_t id = in.U32();
        Wire::Writer field;
        field.U32(id).U8(static_cast<uint8_t>(Wire::TextField::Serial));
        const auto text = manager.Call(Wire::Op::GetText, field.TakeFields());
        if (text && text->first == Wire::Status::Ok && Wire::Reader(text->second).Text() == serial)
            return id;
    }
    return std::nullopt;
}

void RunThreads(int count, const std::function<void()>& body)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(body);
    for (auto& thread : threads)
        thread.join();
}

int ChangePasswords(const std::string& serial, const std::string& password, int connections, int seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    RunThreads(connections, [&] {
        Raw manager;
        if (!manager.Hello(Wire::Role::Manager))
            return;
        const auto pen = PenNamed(manager, serial);
        if (!pen)
            return;
        manager.Until(end);
        while (Clock::now() < end) {
            Wire::Writer fields;
            fields.U32(*pen).Text(password).Text(password).Text("hint");
            if (!manager.Call(Wire::Op::ChangePassword, fields.TakeFields()))
                return;
        }
    });
    return 0;
}

int Greet(int connections, int seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    RunThreads(connections, [&] {
        while (Clock::now() < end) {
            Raw client;
            if (!client.Open()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            client.Until(end);
            client.Hello(Wire::Role::Manager);
        }
    });
    return 0;
}

int HalfFrames(int connections, int seconds)
{
    std::vector<int> fds;
    const std::string half(8u << 20, 'x');
    for (int i = 0; i < connections; ++i) {
        const int fd = Connect();
        if (fd < 0)
            continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // A 16 MiB frame's prefix and as much of its first half as the socket takes.
        std::string frame(4, '\0');
        const uint32_t length = Wire::MaxPayloadSize;
        std::memcpy(frame.data(), &length, 4);
        frame += half;
        [[maybe_unused]] const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds)
        ::close(fd);
    return 0;
}

int HeldFrames(int connections, int seconds)
{
    std::vector<std::unique_ptr<Raw>> managers(size_t(std::max(connections, 0)));
    std::atomic<int> held { 0 };
    std::vector<std::thread> threads;
    for (auto& manager : managers)
        threads.emplace_back([&manager, &held] {
            manager = std::make_unique<Raw>();
            if (!manager->Hello(Wire::Role::Manager))
                return;
            const uint32_t length = Wire::MaxPayloadSize;
            std::string frame(4, '\0');
            std::memcpy(frame.data(), &length, 4);
            frame.append(length - 1, 'h');
            if (!SendAll(manager->fd(), frame))
                return;
            // The service took it; it holds it unless it closed the connection.
            pollfd events { manager->fd(), POLLRDHUP, 0 };
            if (::poll(&events, 1, 200) == 0)
                ++held;
        });
    for (auto& thread : threads)
        thread.join();
    std::printf("held %d\n", held.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int CreateForget(int count)
{
    Raw emulator;
    if (!emulator.Hello(Wire::Role::Emulator))
        return 1;
    const std::string prefix = "CF-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < count; ++i) {
        Wire::Writer create;
        create.Text(prefix + std::to_string(i)).U16(1).U16(1);
        const auto created = emulator.Call(Wire::Op::CreatePen, create.TakeFields());
        if (!created || created->first != Wire::Status::Ok)
            return 1;
        Wire::Writer forget;
        forget.U32(Wire::Reader(created->second).U32());
        if (!emulator.Call(Wire::Op::Forget, forget.TakeFields()))
            return 1;
    }
    return 0;
}

int Subscribers(int connections, int seconds)
{
    Raw emulator;
    if (!emulator.Hello(Wire::Role::Emulator))
        return 1;
    const std::string serial = "SUB-" + std::to_string(::getpid());
    Wire::Writer create;
    create.Text(serial).U16(1).U16(1);
    const auto created = emulator.Call(Wire::Op::CreatePen, create.TakeFields());
    if (!created || created->first != Wire::Status::Ok)
        return 1;
    const uint32_t pen = Wire::Reader(created->second).U32();
    Wire::Writer attach;
    attach.U32(pen).U8(Wire::ConnectionUSB);
    emulator.Call(Wire::Op::Attach, attach.TakeFields());
    std::vector<std::unique_ptr<Raw>> managers;
    for (int i = 0; i < connections; ++i) {
        auto manager = std::make_unique<Raw>();
        if (!manager->Hello(Wire::Role::Manager, Wire::HelloReplica))
            continue;
        Wire::Writer posting;
        posting.U32(pen).Bool(true);
        manager->Call(Wire::Op::SetPosting, posting.TakeFields());
        int small = 4096; // it reads as little as it can
        ::setsockopt(manager->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        managers.push_back(std::move(manager));
    }
    // The managers never read again: their queues fill until the service cuts them off.
    const std::string data(60000, 'n');
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        Wire::Writer notify;
        notify.U32(pen).Bytes(data);
        if (!emulator.Call(Wire::Op::SendNotification, notify.TakeFields()))
            break;
    }
    managers.clear();
    Wire::Writer forget;
    forget.U32(pen);
    emulator.Call(Wire::Op::Forget, forget.TakeFields());
    return 0;
}

int Connections(int connections, int seconds)
{
    std::vector<std::unique_ptr<Raw>> managers;
    for (int i = 0; i < connections; ++i) {
        auto manager = std::make_unique<Raw>();
        if (manager->Hello(Wire::Role::Manager, Wire::HelloReplica) && manager->Call(Wire::Op::EnumeratePens, {}))
            managers.push_back(std::move(manager));
    }
    std::printf("open %zu\n", managers.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int BigPuts(const std::string& serial, int connections, int mib)
{
    const std::string data(size_t(mib) << 20, 'p');
    std::atomic<int> failed { 0 };
    RunThreads(connections, [&] {
        static std::atomic<int> next { 0 };
        const std::string id = "big" + std::to_string(next++);
        OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
        OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
        if (OrvexPenEmulatorCreate("tov_attack bigputs", &emulator) != OrvexPenEmulatorStatusSuccess
            || OrvexPenEmulatorGetPen(emulator, serial.c_str(), &pen) != OrvexPenEmulatorStatusSuccess
            || OrvexPenEmulatorPenPutBinaryObject(pen, id.c_str(), data.data(), uint32_t(data.size()))
                != OrvexPenEmulatorStatusSuccess
            || OrvexPenEmulatorPenDeleteObject(pen, id.c_str()) != OrvexPenEmulatorStatusSuccess)
            ++failed;
        OrvexPenEmulatorPenRelease(pen);
        OrvexPenEmulatorRelease(emulator);
    });
    std::printf("failed %d\n", failed.load());
    return 0;
}

int Checks(const std::string& serial, const std::string& password, int count, int pauseMs)
{
    std::vector<double> times;
    size_t failed = 0;
    Raw manager;
    const auto pen = manager.Hello(Wire::Role::Manager) ? PenNamed(manager, serial) : std::nullopt;
    for (int i = 0; pen && i < count; ++i) {
        const auto start = Clock::now();
        Wire::Writer fields;
        fields.U32(*pen).Text(password).Text(password).Text("hint");
        const auto reply = manager.Call(Wire::Op::ChangePassword, fields.TakeFields());
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        failed += reply && reply->first == Wire::Status::Ok ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (!pen)
        failed = 1;
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times.empty() ? 0.0 : times[size_t(q * double(times.size() - 1))]; };
    std::printf("checks %zu failed %zu p50_us %.0f p99_us %.0f\n", times.size(), failed, at(0.5), at(0.99));
    return failed == 0 ? 0 : 1;
}

int Victim(const std::string& serial, const std::string& object, int seconds)
{
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    if (OrvexPenEmulatorCreate("tov_attack victim", &emulator) != OrvexPenEmulatorStatusSuccess
        || OrvexPenEmulatorGetPen(emulator, serial.c_str(), &pen) != OrvexPenEmulatorStatusSuccess) {
        std::printf("calls 0 failed 1 p50_us 0 p99_us 0\n");
        return 1;
    }
    std::vector<double> times;
    size_t failed = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        bool ok = false;
        unsigned int manager = 0;
        if (PenLibraryCreatePenManager(&manager) == 0) {
            unsigned int* pens = nullptr;
            unsigned int count = 0;
            ok = PenLibrarySetApplicationIdentity(manager, "victim") == 0 && PenLibraryInitPenManager(manager) == 0
                && PenLibraryEnumeratePens(manager, &pens, &count) == 0;
            PenLibraryFreeArray(pens);
            PenLibraryDestroyPenManager(manager);
        }
        char* json = nullptr;
        ok = ok && OrvexPenEmulatorPenGetJsonObject(pen, object.c_str(), &json) == OrvexPenEmulatorStatusSuccess;
        OrvexPenEmulatorFree(json);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        failed += ok ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times.empty() ? 0.0 : times[size_t(q * double(times.size() - 1))]; };
    std::printf("calls %zu failed %zu p50_us %.0f p99_us %.0f\n", times.size(), failed, at(0.5), at(0.99));
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto number = [&](size_t i) { return i < args.size() ? std::atoi(args[i].c_str()) : 0; };
    int rc = 2;
    if (!args.empty() && args[0] == "changepw" && args.size() == 5)
        rc = ChangePasswords(args[1], args[2], number(3), number(4));
    else if (!args.empty() && args[0] == "greet" && args.size() == 3)
        rc = Greet(number(1), number(2));
    else if (!args.empty() && args[0] == "halfframes" && args.size() == 3)
        rc = HalfFrames(number(1), number(2));
    else if (!args.empty() && args[0] == "heldframes" && args.size() == 3)
        rc = HeldFrames(number(1), number(2));
    else if (!args.empty() && args[0] == "createforget" && args.size() == 2)
        rc = CreateForget(number(1));
    else if (!args.empty() && args[0] == "subscribers" && args.size() == 3)
        rc = Subscribers(number(1), number(2));
    else if (!args.empty() && args[0] == "connections" && args.size() == 3)
        rc = Connections(number(1), number(2));
    else if (!args.empty() && args[0] == "bigputs" && args.size() == 4)
        rc = BigPuts(args[1], number(2), number(3));
    else if (!args.empty() && args[0] == "checks" && args.size() == 5)
        return Checks(args[1], args[2], number(3), number(4));
    else if (!args.empty() && args[0] == "victim" && args.size() == 4)
        return Victim(args[1], args[2], number(3));
    else
        std::fprintf(stderr, "usage: see the head of AttackMain.cpp\n");
    if (rc != 2)
        std::printf("done\n");
    return rc;
}
