#include "PenEmulatorAPI.h"

#include "FakeEmulatorLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Orvex::PenEmulatorAPI;
using FakeEmulatorLibrary::Fake;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Calls = std::vector<std::string>;

namespace {

// The fake is global to the process, so it is reset on both sides of a test. The leak count is
// read before the second reset, which would set it to 0.
class PenEmulatorAPITest : public testing::Test {
protected:
    void SetUp() override { FakeEmulatorLibrary::Reset(); }
    void TearDown() override
    {
        // Every buffer and array the library handed out went back.
        EXPECT_EQ(Fake().outstanding, 0);
        FakeEmulatorLibrary::Reset();
    }

    // The calls made by `action` alone.
    static Calls CallsOf(const std::function<void()>& action)
    {
        // Drops what was logged during preparation. The log is returned as a copy, since later
        // calls keep changing the original. Objects destroyed inside the action are included, so
        // their releases appear too. If the action throws, nothing is returned and the caller has
        // to read Fake().calls.
        Fake().calls.clear();
        action();
        return Fake().calls;
    }
};

TEST_F(PenEmulatorAPITest, InvalidHandleIsTheLibrarysConstant)
{
    EXPECT_EQ(InvalidHandle, FakeEmulatorLibrary::InvalidHandleValue);
}

TEST_F(PenEmulatorAPITest, ExceptionNamesTheStatusAndAddsDetailsOnlyWhenGiven)
{
    struct Row {
        int status;
        const char* details;
        const char* message;
    };
    const Row rows[] = {
        { 1, "", "Invalid handle" },
        { 2, "", "Bad argument" },
        { 3, "no service at /x", "Connection failure (no service at /x)" },
        { 4, "", "General failure" },
        { 5, "", "Not supported" },
        { 6, "after 5 s", "Timed out (after 5 s)" },
        { 7, "", "General failure" },
        { 7, "raised by a newer service", "General failure (raised by a newer service)" },
    };
    for (const Row& row : rows) {
        const Exception e(static_cast<_OrvexPenEmulatorStatus>(row.status), row.details);
        EXPECT_EQ(static_cast<int>(e.status), row.status) << row.message;
        EXPECT_EQ(e.details, row.details) << row.message;
        EXPECT_STREQ(e.what(), row.message);
    }
}

TEST_F(PenEmulatorAPITest, FindMatchesWholeNamesExactlyAndElseReturnsTheFallbackItself)
{
    using Item = EnumItem<_OrvexPenEmulatorPenConnectionType>;
    struct Row {
        const char* key;
        const Item* expected;
    };
    const Row rows[] = {
        { "USB", &PenConnectionTypes::All[0] },
        { "Bluetooth", &PenConnectionTypes::All[1] },
        { "bluetooth", &PenConnectionTypes::Default },
        { "usb", &PenConnectionTypes::Default },
        { "BT", &PenConnectionTypes::Default },
        { "Blue", &PenConnectionTypes::Default },
        { "Bluetooth ", &PenConnectionTypes::Default },
        { "", &PenConnectionTypes::Default },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(&Item::Find(row.key, PenConnectionTypes::All, PenConnectionTypes::Default), row.expected)
            << '"' << row.key << '"';
        EXPECT_EQ(&Item::Find(std::string(row.key), PenConnectionTypes::All, PenConnectionTypes::Default), row.expected)
            << '"' << row.key << '"';
    }
    EXPECT_EQ(PenConnectionTypes::Default.value, OrvexPenEmulatorPenConnectionTypeUSB);
    EXPECT_EQ(Errors::Default.value, OrvexPenEmulatorStatusFailure);
}

TEST_F(PenEmulatorAPITest, AnEmulatorIsCreatedFromAnInvalidHandleAndReleasedOnce)
{
    const Calls calls = CallsOf([] { IEmulator::Create("PenEmulatorControl"); });
    EXPECT_THAT(calls,
        ElementsAre("OrvexPenEmulatorCreate(\"PenEmulatorControl\", InvalidHandle)", "OrvexPenEmulatorRelease(5)"));
}

TEST_F(PenEmulatorAPITest, AFailedCreationThrowsAndReleasesNothing)
{
    Fake().failing["OrvexPenEmulatorCreate"] = OrvexPenEmulatorStatusConnectionFailure;
    Fake().lastErrorDetails = "cannot reach the pen service";
    Calls calls;
    try {
        calls = CallsOf([] { IEmulator::Create("PenEmulatorControl"); });
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.status, OrvexPenEmulatorStatusConnectionFailure);
        EXPECT_STREQ(e.what(), "Connection failure (cannot reach the pen service)");
    }
    EXPECT_THAT(Fake().calls,
        ElementsAre(
            "OrvexPenEmulatorCreate(\"PenEmulatorControl\", InvalidHandle)", "OrvexPenEmulatorGetLastErrorDetails()"));
}

TEST_F(PenEmulatorAPITest, HandlesEqualToInvalidHandleAreNeverReleased)
{
    Fake().createLeavesHandle = true;
    Fake().penHandle = InvalidHandle;
    const Calls calls = CallsOf([] {
        auto emulator = IEmulator::Create("e");
        emulator->CreatePen("S", 1, 2);
        emulator->GetPen("S");
    });
    EXPECT_THAT(calls,
        ElementsAre("OrvexPenEmulatorCreate(\"e\", InvalidHandle)",
            "OrvexPenEmulatorCreatePen(4294967295, \"S\", 1, 2)", "OrvexPenEmulatorGetPen(4294967295, \"S\")"));
}

// One operation of a pen: what it calls when the library succeeds. When the
// first of those calls fails instead, the operation throws after asking for
// the details, and nothing else is called.
struct PenRow {
    // Also becomes the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void(IPen&)> operation;
    // The first entry must be the main library call, because the failure run derives the function
    // to fail from it. Calls that free memory follow.
    Calls onSuccess;
    // Sets the fake's answers before the emulator is created; rows that can use the defaults leave
    // it out.
    std::function<void(FakeEmulatorLibrary::State&)> setUp = nullptr;
};

void PrintTo(const PenRow& row, std::ostream* out) { *out << row.name; }

class PenOperation : public PenEmulatorAPITest, public testing::WithParamInterface<PenRow> { };

TEST_P(PenOperation, MakesOneLibraryCallPlusItsFreeCallsAndNothingAfterAFailure)
{
    const PenRow& row = GetParam();
    if (row.setUp)
        row.setUp(Fake());
    // Created outside CallsOf, so the log compared below holds the operation's calls alone.
    auto emulator = IEmulator::Create("e");
    auto pen = emulator->GetPen("S");

    EXPECT_THAT(CallsOf([&] { row.operation(*pen); }), ElementsAreArray(row.onSuccess));

    // Cuts the logged call at the bracket: "OrvexPenEmulatorPenAttach(21, 1)" gives
    // "OrvexPenEmulatorPenAttach", the key the fake looks up.
    const std::string function = row.onSuccess.front().substr(0, row.onSuccess.front().find('('));
    // 7 is a status without a text of its own, so this also shows that the number reaches the
    // exception unchanged.
    Fake().failing[function] = static_cast<_OrvexPenEmulatorStatus>(7);
    // Null details must turn into an empty string and add no brackets.
    Fake().lastErrorDetails = nullptr;
    Fake().calls.clear();
    try {
        // The getter throws before a row's own expectation on the value is evaluated.
        row.operation(*pen);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(static_cast<int>(e.status), 7);
        EXPECT_STREQ(e.what(), "General failure");
        EXPECT_TRUE(e.details.empty());
    }
    // After a failure there is nothing to free, so the free calls of the success log must be
    // missing.
    EXPECT_THAT(Fake().calls, ElementsAre(row.onSuccess.front(), "OrvexPenEmulatorGetLastErrorDetails()"));
}

const std::vector<char> Bytes { 'a', '\0', 'b' };

INSTANTIATE_TEST_SUITE_P(PenEmulatorAPI, PenOperation,
    testing::Values(PenRow { "GetSerial", [](IPen& p) { EXPECT_EQ(p.GetSerial(), "SER-1"); },
                        { "OrvexPenEmulatorPenGetSerial(21)", "OrvexPenEmulatorFree()" } },
        PenRow { "GetPID", [](IPen& p) { EXPECT_EQ(p.GetPID(), 0x1234); }, { "OrvexPenEmulatorPenGetPID(21)" } },
        PenRow { "GetVID", [](IPen& p) { EXPECT_EQ(p.GetVID(), 0x5678); }, { "OrvexPenEmulatorPenGetVID(21)" } },
        PenRow { "GetConnections",
            [](IPen& p) {
                EXPECT_THAT(p.GetConnections(),
                    ElementsAre(OrvexPenEmulatorPenConnectionTypeUSB, OrvexPenEmulatorPenConnectionTypeBluetooth));
            },
            { "OrvexPenEmulatorPenGetConnections(21)", "OrvexPenEmulatorPenConnectionsFree(&array)" },
            [](FakeEmulatorLibrary::State& s) {
                s.connections = { OrvexPenEmulatorPenConnectionTypeBluetooth, OrvexPenEmulatorPenConnectionTypeUSB,
                    OrvexPenEmulatorPenConnectionTypeBluetooth };
            } },
        PenRow { "GetConnectionsEmpty", [](IPen& p) { EXPECT_TRUE(p.GetConnections().empty()); },
            { "OrvexPenEmulatorPenGetConnections(21)", "OrvexPenEmulatorPenConnectionsFree(&array)" } },
        PenRow { "Attach", [](IPen& p) { p.Attach(OrvexPenEmulatorPenConnectionTypeBluetooth); },
            { "OrvexPenEmulatorPenAttach(21, 1)" } },
        PenRow { "Detach", [](IPen& p) { p.Detach(OrvexPenEmulatorPenConnectionTypeUSB); },
            { "OrvexPenEmulatorPenDetach(21, 0)" } },
        PenRow { "Forget", [](IPen& p) { p.Forget(); }, { "OrvexPenEmulatorPenForget(21)" } },
        PenRow { "GetObjectsInfo",
            [](IPen& p) {
                const auto infos = p.GetObjectsInfo();
                ASSERT_EQ(infos.size(), 2u);
                EXPECT_EQ(infos[0].name, "zeta");
                EXPECT_EQ(infos[0].size, 4000000000u);
                EXPECT_EQ(infos[1].name, "alpha");
                EXPECT_EQ(infos[1].size, 0u);
            },
            { "OrvexPenEmulatorPenGetObjectsInfo(21)", "OrvexPenEmulatorPenObjectsInfoFree(&array)" },
            [](FakeEmulatorLibrary::State& s) {
                s.objects = { { "zeta", 4000000000u }, { "alpha", 0 } };
            } },
        PenRow { "GetObjectsInfoEmpty", [](IPen& p) { EXPECT_TRUE(p.GetObjectsInfo().empty()); },
            { "OrvexPenEmulatorPenGetObjectsInfo(21)", "OrvexPenEmulatorPenObjectsInfoFree(&array)" } },
        PenRow { "GetJsonObject", [](IPen& p) { EXPECT_EQ(p.GetJsonObject("cfg"), "{\"a\":1}"); },
            { "OrvexPenEmulatorPenGetJsonObject(21, \"cfg\")", "OrvexPenEmulatorFree()" } },
        PenRow { "PutJsonObject", [](IPen& p) { p.PutJsonObject("cfg", "{}"); },
            { "OrvexPenEmulatorPenPutJsonObject(21, \"cfg\", \"{}\")" } },
        PenRow { "GetBinaryObject", [](IPen& p) { EXPECT_EQ(p.GetBinaryObject("blob"), Bytes); },
            { "OrvexPenEmulatorPenGetBinaryObject(21, \"blob\")", "OrvexPenEmulatorFree()" },
            [](FakeEmulatorLibrary::State& s) { s.binary = Bytes; } },
        PenRow { "GetBinaryObjectEmpty", [](IPen& p) { EXPECT_TRUE(p.GetBinaryObject("blob").empty()); },
            { "OrvexPenEmulatorPenGetBinaryObject(21, \"blob\")" } },
        PenRow { "PutBinaryObject", [](IPen& p) { p.PutBinaryObject("blob", Bytes); },
            { "OrvexPenEmulatorPenPutBinaryObject(21, \"blob\", " + std::string(Bytes.data(), 3) + ", 3)" } },
        PenRow { "PutBinaryObjectEmpty", [](IPen& p) { p.PutBinaryObject("blob", {}); },
            { "OrvexPenEmulatorPenPutBinaryObject(21, \"blob\", null, 0)" } },
        PenRow { "DeleteObject", [](IPen& p) { p.DeleteObject("blob"); },
            { "OrvexPenEmulatorPenDeleteObject(21, \"blob\")" } },
        PenRow { "GetObjectWithPath", [](IPen& p) { p.GetObjectWithPath("blob", "/tmp/out"); },
            { "OrvexPenEmulatorPenGetObjectWithPath(21, \"blob\", \"/tmp/out\")" } },
        PenRow { "PutObjectWithPath", [](IPen& p) { p.PutObjectWithPath("blob", "/tmp/in"); },
            { "OrvexPenEmulatorPenPutObjectWithPath(21, \"blob\", \"/tmp/in\")" } },
        PenRow { "GetObjectPermission",
            [](IPen& p) { EXPECT_TRUE(p.GetObjectPermission("blob", OrvexPenEmulatorPenObjectPermissionRemove)); },
            { "OrvexPenEmulatorPenGetObjectPermission(21, \"blob\", 2, false)" },
            [](FakeEmulatorLibrary::State& s) { s.flag = true; } },
        PenRow { "SetObjectPermission",
            [](IPen& p) { p.SetObjectPermission("blob", OrvexPenEmulatorPenObjectPermissionWrite, true); },
            { "OrvexPenEmulatorPenSetObjectPermission(21, \"blob\", 1, true)" } },
        PenRow { "GetOption", [](IPen& p) { EXPECT_TRUE(p.GetOption(OrvexPenEmulatorPenOptionNoReattach)); },
            { "OrvexPenEmulatorPenGetOption(21, 3, false)" }, [](FakeEmulatorLibrary::State& s) { s.flag = true; } },
        PenRow { "SetOption",
            [](IPen& p) { p.SetOption(OrvexPenEmulatorPenOptionFailFirmwareBootVerification, false); },
            { "OrvexPenEmulatorPenSetOption(21, 8, false)" } },
        PenRow { "SendNotification", [](IPen& p) { p.SendNotification(Bytes); },
            { "OrvexPenEmulatorPenSendNotification(21, " + std::string(Bytes.data(), 3) + ", 3)" } },
        PenRow { "SendNotificationEmpty", [](IPen& p) { p.SendNotification({}); },
            { "OrvexPenEmulatorPenSendNotification(21, null, 0)" } }),
    [](const testing::TestParamInfo<PenRow>& info) { return std::string(info.param.name); });

TEST_F(PenEmulatorAPITest, EmulatorOperationsMakeOneCallAndOwnTheReferencesTheyAreGiven)
{
    auto emulator = IEmulator::Create("e");
    EXPECT_THAT(CallsOf([&] { emulator->CreatePen("S", 4464, 65535); }),
        ElementsAre("OrvexPenEmulatorCreatePen(5, \"S\", 4464, 65535)", "OrvexPenEmulatorPenRelease(21)"));
    EXPECT_THAT(CallsOf([&] { emulator->GetPen("S"); }),
        ElementsAre("OrvexPenEmulatorGetPen(5, \"S\")", "OrvexPenEmulatorPenRelease(21)"));

    Fake().failing["OrvexPenEmulatorGetPen"] = OrvexPenEmulatorStatusBadArgument;
    Fake().lastErrorDetails = "";
    EXPECT_THROW(
        try { emulator->GetPen("T"); } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Bad argument");
            throw;
        },
        Exception);
}

TEST_F(PenEmulatorAPITest, GetPensRetainsEachPenInOrderAndGivesTheArrayBack)
{
    auto emulator = IEmulator::Create("e");
    Fake().pens = { 31, 32, 33 };
    std::vector<std::shared_ptr<IPen>> pens;
    EXPECT_THAT(CallsOf([&] { pens = emulator->GetPens(); }),
        ElementsAre("OrvexPenEmulatorGetPens(5)", "OrvexPenEmulatorPenRetain(31)", "OrvexPenEmulatorPenRetain(32)",
            "OrvexPenEmulatorPenRetain(33)", "OrvexPenEmulatorPensFree(&array)"));
    ASSERT_EQ(pens.size(), 3u);
    EXPECT_THAT(CallsOf([&] { pens[1]->Forget(); }), ElementsAre("OrvexPenEmulatorPenForget(32)"));
    EXPECT_THAT(CallsOf([&] { pens.clear(); }),
        ElementsAre(
            "OrvexPenEmulatorPenRelease(31)", "OrvexPenEmulatorPenRelease(32)", "OrvexPenEmulatorPenRelease(33)"));

    Fake().pens.clear();
    EXPECT_THAT(CallsOf([&] { EXPECT_TRUE(emulator->GetPens().empty()); }),
        ElementsAre("OrvexPenEmulatorGetPens(5)", "OrvexPenEmulatorPensFree(&array)"));

    Fake().failing["OrvexPenEmulatorGetPens"] = OrvexPenEmulatorStatusTimeout;
    Fake().lastErrorDetails = "no answer";
    Fake().calls.clear();
    EXPECT_THROW(emulator->GetPens(), Exception);
    EXPECT_THAT(Fake().calls, ElementsAre("OrvexPenEmulatorGetPens(5)", "OrvexPenEmulatorGetLastErrorDetails()"));
}

TEST_F(PenEmulatorAPITest, EventHandlersRunThroughTheTrampolinesAndEmptyOnesRegisterNull)
{
    auto emulator = IEmulator::Create("e");
    std::vector<std::string> created;
    std::vector<std::string> forgotten;

    EXPECT_THAT(CallsOf([&] { emulator->SetEventHandlers({}, {}); }),
        ElementsAre("OrvexPenEmulatorSetEventHandlers(5, null, null, context)"));
    EXPECT_THAT(CallsOf([&] { emulator->SetEventHandlers([&](const std::string& s) { created.push_back(s); }, {}); }),
        ElementsAre("OrvexPenEmulatorSetEventHandlers(5, callback, null, context)"));
    EXPECT_EQ(Fake().penCreated, &EntryOf::PenCreated);
    EXPECT_EQ(Fake().context, emulator.get());

    emulator->SetEventHandlers(
        [&](const std::string& s) { created.push_back(s); }, [&](const std::string& s) { forgotten.push_back(s); });
    EXPECT_EQ(Fake().penForgotten, &EntryOf::PenForgotten);
    Fake().penCreated("PEN-1", Fake().context);
    Fake().penForgotten("PEN-2", Fake().context);
    EXPECT_THAT(created, ElementsAre("PEN-1"));
    EXPECT_THAT(forgotten, ElementsAre("PEN-2"));
}

TEST_F(PenEmulatorAPITest, AFailedRegistrationLeavesNoHandlerToRun)
{
    auto emulator = IEmulator::Create("e");
    int runs = 0;
    emulator->SetEventHandlers([&](const std::string&) { ++runs; }, [&](const std::string&) { ++runs; });
    const auto earlierCreated = Fake().penCreated;
    const auto earlierForgotten = Fake().penForgotten;
    void* const earlierContext = Fake().context;

    Fake().failing["OrvexPenEmulatorSetEventHandlers"] = OrvexPenEmulatorStatusInvalidHandle;
    EXPECT_THROW(emulator->SetEventHandlers([&](const std::string&) { ++runs; }, [&](const std::string&) { ++runs; }),
        Exception);

    // The library may still hold the earlier registration.
    earlierCreated("PEN-1", earlierContext);
    earlierForgotten("PEN-1", earlierContext);
    EXPECT_EQ(runs, 0);
}

} // namespace
