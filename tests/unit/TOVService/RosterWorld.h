// A roster with its store and access rules in a scratch directory, driven as
// the transport drives it: clients greet, ask the session answer a request
// reads, then are answered. Shared by the roster's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "Passwords.h"
#include "PenRoster.h"
#include "PenStore.h"
#include "Sandbox.h"

namespace OrvexTOV::Testing {

// Peer puts each user except Root in the access group. Of these users, just AtTheMachine gets a
// yes from the session question that Begin installs, so Creator and OtherMember differ from it
// only in uid and in that answer.
constexpr uid_t Creator = 1000, OtherMember = 1001, AtTheMachine = 2000, Root = 0;
constexpr gid_t AccessGid = 1; // "daemon" plays the access group

// Stands in for a connected client: what the roster sends it unasked is decoded into `events` in
// order of arrival. Replies do not come this way, as World::Ask gets them as Handle's return
// value.
class TestSession final : public PenClient {
public:
    void Send(std::string frame) override
    {
        // The decoder lives for one call, so a frame has to arrive whole in one Send; the rest of
        // a split one would not be joined to it. Several messages in one string are all kept.
        Wire::FrameDecoder decoder;
        decoder.Feed(frame.data(), frame.size());
        while (auto message = decoder.Next())
            events.push_back(*message);
    }
    std::vector<Wire::Message> events;

    size_t Count(Wire::Event event) const
    {
        size_t count = 0;
        for (const auto& message : events)
            count += message.code == static_cast<uint16_t>(event) ? 1 : 0;
        return count;
    }
    size_t Notifications() const { return Count(Wire::Event::Notification); }
};

inline PeerCredentials Peer(uid_t uid)
{
    PeerCredentials peer;
    peer.uid = uid;
    peer.gid = uid == Root ? 0 : 100;
    peer.pid = 1;
    if (uid != Root)
        peer.groups = { AccessGid };
    return peer;
}

struct Reply {
    Wire::Status status = Wire::Status::Ok;
    std::string details;
    std::string fields;
};

// Members are declared in the order they depend on each other: the sandbox holds the store's file
// and the roster is built on the store, so destruction runs the other way round.
class World {
public:
    World()
    {
        std::string error;
        EXPECT_TRUE(Passwords::Initialize());
        EXPECT_TRUE(store_.Open(StorePath(), error)) << error;
        Begin();
    }
    ~World() { End(); }

    // The service stopped and started again on the same store: every
    // client is gone, the roster is new and reads what was kept.
    void Restart()
    {
        // The roster goes before its store is closed. References from Connect dangle after this,
        // and pen clients have to connect again.
        End();
        store_.Close();
        std::string error;
        EXPECT_TRUE(store_.Open(StorePath(), error)) << error;
        Begin();
    }

    std::filesystem::path StorePath() const { return sandbox_.Root() / "pens.sqlite"; }
    std::filesystem::path KernelStreamingPath() const { return sandbox_.Root() / "kernel-streaming"; }

    // The peer is set before AddClient and the greeting is sent before the caller gets the
    // session, so it is ready for requests. The reference survives later Connects because the
    // vector holds pointers, not sessions.
    TestSession& Connect(uid_t uid, Wire::Role role)
    {
        clients_.push_back(std::make_unique<TestSession>());
        TestSession& session = *clients_.back();
        session.peer = Peer(uid);
        roster_->AddClient(&session);
        Wire::Writer hello;
        hello.U8(static_cast<uint8_t>(role)).Text("OwnershipTest");
        EXPECT_EQ(Ask(session, Wire::Op::Hello, hello.TakeFields()).status, Wire::Status::Ok);
        return session;
    }

    Reply Ask(TestSession& session, Wire::Op op, std::string body)
    {
        const Wire::Message request { Wire::Kind::Request, static_cast<uint16_t>(op), ++nextId_, std::move(body) };
        // The session answer has to be refreshed before Handle runs, since the request is decided
        // on what is known by then. Requests that need no answer give no uid and skip this.
        if (const auto uid = roster_->SessionQuestion(session, request))
            roster_->Access().Sessions().Refresh(*uid, nullptr);
        std::string why;
        const auto frame = roster_->Handle(session, request, why);
        Reply reply;
        // No frame means the roster wants the connection closed. The test is marked failed here,
        // and the Protocol status keeps callers that expect Ok from going on as if they were
        // answered.
        if (!frame) {
            ADD_FAILURE() << "closed: " << why;
            reply.status = Wire::Status::Protocol;
            return reply;
        }
        Wire::FrameDecoder decoder;
        decoder.Feed(frame->data(), frame->size());
        const auto message = decoder.Next();
        Wire::Reader in(message->body);
        // A reply's body is the status, then the details, then the request's own fields, which are
        // left undecoded for the caller to read.
        reply.status = static_cast<Wire::Status>(in.U32());
        reply.details = in.Bytes();
        reply.fields = std::string(in.Rest());
        return reply;
    }

    PenRoster& Roster() { return *roster_; }

    // An attached pen of `owner` holding object "o".
    uint32_t MakePen(uid_t owner, const std::string& serial)
    {
        TestSession& emulator = Connect(owner, Wire::Role::Emulator);
        Wire::Writer create;
        create.Text(serial).U16(1).U16(2);
        const Reply created = Ask(emulator, Wire::Op::CreatePen, create.TakeFields());
        EXPECT_EQ(created.status, Wire::Status::Ok) << created.details;
        Wire::Reader id(created.fields);
        const uint32_t pen = id.U32();
        Wire::Writer attach;
        attach.U32(pen).U8(Wire::ConnectionUSB);
        EXPECT_EQ(Ask(emulator, Wire::Op::Attach, attach.TakeFields()).status, Wire::Status::Ok);
        Wire::Writer put;
        put.U32(pen).Text("o").U8(static_cast<uint8_t>(Wire::ObjectKind::Binary)).Bytes("x");
        EXPECT_EQ(Ask(emulator, Wire::Op::PutObject, put.TakeFields()).status, Wire::Status::Ok);
        return pen;
    }

private:
    void Begin()
    {
        RosterSettings settings;
        // The lowest costs libsodium accepts for password hashing, so that tests setting passwords
        // stay quick.
        settings.passwordCost.operations = crypto_pwhash_OPSLIMIT_MIN;
        settings.passwordCost.memory = crypto_pwhash_MEMLIMIT_MIN;
        settings.transferDelays = false;
        settings.access.group = "daemon";
        // Answers within the call itself, so no test has to wait for logind: yes for uid 2000, no
        // for the others, with an empty second argument.
        settings.access.askActiveLocalSession
            = [](uid_t uid, const SessionAnswers::Reply& reply) { reply(uid == AtTheMachine, {}); };
        settings.kernelStreamingPath = KernelStreamingPath();
        roster_ = std::make_unique<PenRoster>(store_, settings);
        std::string error;
        EXPECT_TRUE(roster_->Load(error)) << error;
    }
    // Sessions are taken out of the roster while they still exist, because it was given plain
    // pointers to them; only then are they destroyed, and the roster last.
    void End()
    {
        for (auto& session : clients_)
            roster_->RemoveClient(session.get());
        clients_.clear();
        roster_.reset();
    }

    OrvexTest::Sandbox sandbox_ { false };
    PenStore store_;
    std::unique_ptr<PenRoster> roster_;
    std::vector<std::unique_ptr<TestSession>> clients_;
    // Raised before use, so the first request has id 1. It runs on across clients and restarts, so
    // ids do not repeat within a World.
    uint32_t nextId_ = 0;
};

} // namespace OrvexTOV::Testing
