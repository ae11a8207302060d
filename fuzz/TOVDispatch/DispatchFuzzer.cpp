// Drives whole sequences of requests from several clients through the pen
// service's dispatch, as the transport hands them over: root, a member of the
// access group, a user at the machine and a stranger, each as pen manager or
// emulator, connecting, greeting, asking, leaving. Nothing may crash, throw,
// hang or read out of bounds, and every answer must be a well-formed reply to
// the request it answers.
//
// Input: records of [client][op][length, 2 bytes LE][body]. The client byte
// picks the client (low 2 bits), the half it greets as (bit 4), a raw,
// ungreeted start (bit 5), a frame of another kind than a request (bit 6) and
// a new connection (bit 7). An op byte below 64 picks a known operation
// (sample subscriptions and batches among them),
// anything else is sent as the code itself.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <vector>

#include "Frame.h"
#include "Passwords.h"
#include "PenSamples.h"
#include "PenRoster.h"
#include "PenStore.h"

using namespace OrvexTOV;

namespace {

constexpr Wire::Op KnownOps[] = {
    Wire::Op::Hello,
    Wire::Op::Subscribe,
    Wire::Op::EnumeratePens,
    Wire::Op::GetText,
    Wire::Op::GetNumber,
    Wire::Op::SetPosting,
    Wire::Op::SetStreaming,
    Wire::Op::SetPassword,
    Wire::Op::ClearPassword,
    Wire::Op::Unlock,
    Wire::Op::ChangePassword,
    Wire::Op::CreatePen,
    Wire::Op::FindPen,
    Wire::Op::GetConnections,
    Wire::Op::Attach,
    Wire::Op::Detach,
    Wire::Op::Forget,
    Wire::Op::ObjectsInfo,
    Wire::Op::GetObject,
    Wire::Op::PutObject,
    Wire::Op::DeleteObject,
    Wire::Op::GetPermission,
    Wire::Op::SetPermission,
    Wire::Op::GetOption,
    Wire::Op::SetOption,
    Wire::Op::SendNotification,
    Wire::Op::SubscribeSamples,
    Wire::Op::SendSamples,
};

// Every frame the roster pushes must decode as one event; a batch of
// samples only as one that passes the checks, with every field in range.
class FuzzClient final : public PenClient {
public:
    void Send(std::string frame) override
    {
        Wire::FrameDecoder decoder;
        decoder.Feed(frame.data(), frame.size());
        const auto message = decoder.Next();
        if (!message || message->kind != Wire::Kind::Event || decoder.Buffered() != 0)
            __builtin_trap();
        if (message->code == static_cast<uint16_t>(Wire::Event::Samples)) {
            Wire::Reader in(message->body);
            in.U32();
            in.U32();
            const uint32_t count = in.U32();
            const std::string_view bytes = in.Rest();
            if (!in.Ok() || count == 0 || count > Wire::MaxSamplesPerBatch || bytes.size() != count * Wire::SampleSize)
                __builtin_trap();
            std::vector<pen_sample_t> samples(count);
            Wire::ReadSamples(bytes, samples.data(), count);
            if (Wire::BatchFault(samples.data(), count, std::nullopt))
                __builtin_trap();
        }
    }
};

constexpr uid_t MemberUid = 1000, AtTheMachineUid = 2000, StrangerUid = 3000;
constexpr gid_t AccessGid = 1; // the group "daemon" stands for the access group

PeerCredentials PeerOf(unsigned client)
{
    PeerCredentials peer;
    peer.pid = static_cast<pid_t>(100 + client);
    switch (client) {
    case 0:
        peer.uid = 0;
        peer.gid = 0;
        break;
    case 1:
        peer.uid = MemberUid;
        peer.gid = 100;
        peer.groups = { 100, AccessGid };
        break;
    case 2:
        peer.uid = peer.gid = AtTheMachineUid;
        break;
    default:
        peer.uid = peer.gid = StrangerUid;
        break;
    }
    return peer;
}

struct World {
    std::filesystem::path dir;
    PenStore store;
    std::unique_ptr<PenRoster> roster;
    std::array<std::unique_ptr<FuzzClient>, 4> sessions;
    uint32_t nextId = 1;

    World()
    {
        char pattern[] = "/dev/shm/orvex-dispatch-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        dir = made != nullptr ? made : std::filesystem::temp_directory_path() / "orvex-dispatch-fuzz";
        std::atexit([] { std::filesystem::remove_all(Instance().dir); });
    }

    static World& Instance()
    {
        static World* world = new World;
        return *world;
    }

    void Reset()
    {
        for (auto& session : sessions)
            if (session && roster)
                roster->RemoveClient(session.get());
        roster.reset();
        store.Close();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::string error;
        if (!store.Open(dir / "pens.sqlite", error))
            __builtin_trap();
        RosterSettings settings;
        settings.maxPensPerUser = 3;
        settings.maxPens = 6;
        settings.maxObjectBytesPerUser = 4096;
        settings.maxObjectBytes = 8192;
        settings.passwordCost.operations = crypto_pwhash_OPSLIMIT_MIN;
        settings.passwordCost.memory = crypto_pwhash_MEMLIMIT_MIN;
        settings.transferDelays = false;
        settings.access.group = "daemon";
        settings.access.askActiveLocalSession
            = [](uid_t uid, const SessionAnswers::Reply& reply) { reply(uid == AtTheMachineUid, {}); };
        roster = std::make_unique<PenRoster>(store, settings);
        if (!roster->Load(error))
            __builtin_trap();
        for (auto& session : sessions)
            session.reset();
        nextId = 1;
    }

    FuzzClient& Connect(unsigned client, bool emulator, bool raw)
    {
        if (sessions[client])
            roster->RemoveClient(sessions[client].get());
        sessions[client] = std::make_unique<FuzzClient>();
        FuzzClient& session = *sessions[client];
        session.peer = PeerOf(client);
        roster->AddClient(&session);
        if (!raw) {
            Wire::Writer hello;
            hello.U8(emulator ? 1 : 0).Text("fuzz");
            Ask(client, Wire::Kind::Request, static_cast<uint16_t>(Wire::Op::Hello), hello.TakeFields());
        }
        return session;
    }

    void Ask(unsigned client, Wire::Kind kind, uint16_t code, std::string body)
    {
        FuzzClient& session = *sessions[client];
        const uint32_t id = nextId++;
        Wire::Message request { kind, code, id, std::move(body) };
        std::string why;
        // As the transport does: the session answer the decision reads, first.
        if (const auto uid = roster->SessionQuestion(session, request))
            roster->Access().Sessions().Refresh(*uid, nullptr);
        const auto reply = roster->Handle(session, request, why);
        if (!reply) {
            if (why.empty())
                __builtin_trap(); // a closed connection always says why
            roster->RemoveClient(&session);
            sessions[client].reset(); // the transport closes it
            return;
        }
        Wire::FrameDecoder decoder;
        decoder.Feed(reply->data(), reply->size());
        const auto message = decoder.Next();
        if (!message || message->kind != Wire::Kind::Reply || message->code != code || message->id != id
            || decoder.Buffered() != 0)
            __builtin_trap();
        Wire::Reader in(message->body);
        const uint32_t status = in.U32();
        in.Bytes();
        if (!in.Ok() || status > static_cast<uint32_t>(Wire::Status::Protocol))
            __builtin_trap();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!Passwords::Initialize())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = World::Instance();
    world.Reset();
    size_t at = 0;
    for (int requests = 0; requests < 64 && size - at >= 4; ++requests) {
        const uint8_t selector = data[at];
        const uint8_t opByte = data[at + 1];
        size_t length = data[at + 2] | (size_t(data[at + 3]) << 8);
        at += 4;
        length = std::min(length, size - at);
        std::string body(reinterpret_cast<const char*>(data + at), length);
        at += length;

        const unsigned client = selector & 3;
        if (!world.sessions[client] || (selector & 0x80) != 0)
            world.Connect(client, (selector & 0x10) != 0, (selector & 0x20) != 0);
        if (!world.sessions[client])
            continue; // the greeting closed it
        const uint16_t code = opByte < 64 ? static_cast<uint16_t>(KnownOps[opByte % std::size(KnownOps)]) : opByte;
        const Wire::Kind kind = (selector & 0x40) != 0 ? Wire::Kind::Event : Wire::Kind::Request;
        world.Ask(client, kind, code, std::move(body));
    }
    return 0;
}
