// Every request the pen service answers, one row each: the half of the
// library that offers it, whether only the pen's owners may use it, where it
// runs, whether deciding it reads logind's answer, and the member of the
// roster that answers it. The access rules, the transport's choice of thread
// and the roster's dispatch all read their facts here, and a request of
// Wire::Op without a row fails the build. Private to the service.
#pragma once

#include <array>
#include <cstddef> // size_t
#include <cstdint>
#include <string_view>
#include <utility> // index_sequence

#include "PenRoster.h"
#include "Protocol.h"

namespace OrvexTOV::Requests {

// Which half of the library may send the request.
enum class Half : uint8_t { Both, Manager, Emulator };

// Where the transport answers it, one request of a connection at a time.
enum class RunsOn : uint8_t {
    Loop, // memory and non-blocking sends only, under the roster's or the hub's lock: on the loop thread
    LoopWhenSmall, // on the loop while its body is at most InlineBodyBytes, else the workers
    Workers, // may wait for the store or check a large content
    PasswordChecks, // hashes or checks a password: on workers of their own, so a flood never holds the store's
};

// Whether the rule that decides it reads whether the caller has an active
// local session (logind's answer, asked before the request is answered).
enum class SessionAnswer : uint8_t {
    None,
    AtGreeting, // a manager outside the access group is let in by it
    Always, // for every user but root
    ForTheMachinesPens, // when the pen it names is root's (AccessPolicy::MayUsePen)
};

using Handler = PenRoster::Result (PenRoster::*)(PenClient&, Wire::Reader&, Wire::Writer&);

// Every field must be given: a row without its handler does not compile.
struct Row {
    constexpr Row(Wire::Op op_, Half half_, bool ownersOnly_, RunsOn runs_, SessionAnswer session_, Handler serve_)
        : op(op_)
        , half(half_)
        , ownersOnly(ownersOnly_)
        , runs(runs_)
        , session(session_)
        , serve(serve_)
    {
    }

    Wire::Op op;
    Half half;
    bool ownersOnly; // its pen's data or controls: MayUsePen decides; its first field is the pen
    RunsOn runs;
    SessionAnswer session;
    Handler serve; // decodes the fields and answers
};

// A notification body up to this size is checked and fanned out on the loop.
inline constexpr size_t InlineBodyBytes = 64 * 1024;

using Wire::Op;
using enum Half;
using enum RunsOn;
using enum SessionAnswer;

// To add a request: its number and fields in Protocol.h, one row here, one
// handler in the roster (RequestHandlers.cpp).
// clang-format off
inline constexpr Row Rows[] = {
    // op                  half      owners  runs on         session answer      handler
    { Op::Hello,            Both,     false, Loop,           AtGreeting,         &PenRoster::ServeHello },
    { Op::Subscribe,        Both,     false, Loop,           None,               &PenRoster::ServeSubscribe },
    { Op::EnumeratePens,    Both,     false, Loop,           None,               &PenRoster::ServeEnumeratePens },
    { Op::GetText,          Both,     false, Loop,           None,               &PenRoster::ServeGetText },
    { Op::GetNumber,        Both,     false, Loop,           None,               &PenRoster::ServeGetNumber },
    { Op::SetPosting,       Manager,  true,  Loop,           ForTheMachinesPens, &PenRoster::ServeSetPosting },
    { Op::SetStreaming,     Manager,  true,  Workers,        ForTheMachinesPens, &PenRoster::ServeSetStreaming },
    { Op::SetPassword,      Manager,  true,  PasswordChecks, ForTheMachinesPens, &PenRoster::ServeSetPassword },
    { Op::ClearPassword,    Manager,  true,  PasswordChecks, ForTheMachinesPens, &PenRoster::ServeClearPassword },
    { Op::Unlock,           Manager,  true,  PasswordChecks, ForTheMachinesPens, &PenRoster::ServeUnlock },
    { Op::ChangePassword,   Manager,  true,  PasswordChecks, ForTheMachinesPens, &PenRoster::ServeChangePassword },
    { Op::Sync,             Both,     false, Loop,           None,               &PenRoster::ServeSync },
    // Which of the machine's pens' samples a member at the machine receives
    // reads the answer: asked when it subscribes, so the first batch comes.
    { Op::SubscribeSamples, Manager,  false, Loop,           Always,             &PenRoster::ServeSubscribeSamples },
    { Op::SetMapping,       Manager,  false, Loop,           Always,             &PenRoster::ServeSetMapping },
    { Op::CreatePen,        Emulator, false, Workers,        None,               &PenRoster::ServeCreatePen },
    { Op::FindPen,          Emulator, false, Loop,           None,               &PenRoster::ServeFindPen },
    { Op::GetConnections,   Emulator, true,  Loop,           ForTheMachinesPens, &PenRoster::ServeGetConnections },
    { Op::Attach,           Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeAttach },
    { Op::Detach,           Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeDetach },
    { Op::Forget,           Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeForget },
    { Op::ObjectsInfo,      Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeObjectsInfo },
    { Op::GetObject,        Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeGetObject },
    { Op::PutObject,        Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServePutObject },
    { Op::DeleteObject,     Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeDeleteObject },
    { Op::GetPermission,    Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeGetPermission },
    { Op::SetPermission,    Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeSetPermission },
    { Op::GetOption,        Emulator, true,  Loop,           ForTheMachinesPens, &PenRoster::ServeGetOption },
    { Op::SetOption,        Emulator, true,  Workers,        ForTheMachinesPens, &PenRoster::ServeSetOption },
    { Op::SendNotification, Emulator, true,  LoopWhenSmall,  ForTheMachinesPens, &PenRoster::ServeSendNotification },
    // At most MaxSamplesPerBatch; the HID driver is fed from the streams' own thread.
    { Op::SendSamples,      Emulator, true,  Loop,           ForTheMachinesPens, &PenRoster::ServeSendSamples },
};
// clang-format on

// Request numbers below this are checked for a row; Protocol.h's are far below.
inline constexpr size_t OpLimit = 256;

namespace Detail {

constexpr std::array<int16_t, OpLimit> MakeIndex()
{
    std::array<int16_t, OpLimit> index {};
    index.fill(-1);
    for (size_t i = 0; i < std::size(Rows); ++i)
        if (static_cast<size_t>(Rows[i].op) < OpLimit)
            index[static_cast<size_t>(Rows[i].op)] = static_cast<int16_t>(i);
    return index;
}

inline constexpr std::array<int16_t, OpLimit> Index = MakeIndex();

constexpr size_t RowsOf(Op op)
{
    size_t count = 0;
    for (const Row& row : Rows)
        count += row.op == op ? 1 : 0;
    return count;
}

// Whether V is one of Wire::Op's named values: the compiler spells a named
// one by its name ("V = OrvexTOV::Wire::Op::Hello"), any other as a cast
// ("V = (OrvexTOV::Wire::Op)36").
template <Op V> constexpr bool IsNamed()
{
    constexpr std::string_view name = __PRETTY_FUNCTION__;
    constexpr size_t at = name.rfind("V = ");
    static_assert(at != std::string_view::npos, "this compiler names template arguments otherwise");
    return name[at + 4] != '(';
}

// Instantiated for every number below OpLimit: the failing one names the request.
template <Op V> struct RowFor {
    static_assert(!IsNamed<V>() || RowsOf(V) == 1, "this request has no row (or more than one) in Requests::Rows");
    static constexpr bool Listed = true;
};

template <size_t... N> constexpr bool EveryRequestHasARow(std::index_sequence<N...>)
{
    return (RowFor<static_cast<Op>(N)>::Listed && ...);
}

constexpr bool RowsAreConsistent()
{
    for (const Row& row : Rows) {
        if (static_cast<size_t>(row.op) >= OpLimit || RowsOf(row.op) != 1)
            return false;
        // What MayUsePen decides reads the answer exactly for the machine's pens.
        if (row.ownersOnly != (row.session == ForTheMachinesPens))
            return false;
    }
    return true;
}

} // namespace Detail

static_assert(Detail::EveryRequestHasARow(std::make_index_sequence<OpLimit> {}));
static_assert(Detail::RowsAreConsistent(), "a row of Requests::Rows contradicts itself");
static_assert(Detail::IsNamed<Op::Hello>() && !Detail::IsNamed<static_cast<Op>(OpLimit - 1)>());

// The request's row, or null for a number no request has.
constexpr const Row* Find(uint16_t code)
{
    if (code >= OpLimit || Detail::Index[code] < 0)
        return nullptr;
    return &Rows[static_cast<size_t>(Detail::Index[code])];
}
constexpr const Row* Find(Op op) { return Find(static_cast<uint16_t>(op)); }

constexpr bool ManagerOnly(Op op)
{
    const Row* row = Find(op);
    return row != nullptr && row->half == Manager;
}

constexpr bool EmulatorOnly(Op op)
{
    const Row* row = Find(op);
    return row != nullptr && row->half == Emulator;
}

constexpr bool IsOwnersOnly(Op op)
{
    const Row* row = Find(op);
    return row != nullptr && row->ownersOnly;
}

// A number no request has is refused at once, on the loop.
constexpr bool AnsweredOnTheLoop(uint16_t code, size_t bodyBytes)
{
    const Row* row = Find(code);
    return row == nullptr || row->runs == Loop || (row->runs == LoopWhenSmall && bodyBytes <= InlineBodyBytes);
}

constexpr bool HashesAPassword(uint16_t code)
{
    const Row* row = Find(code);
    return row != nullptr && row->runs == PasswordChecks;
}

} // namespace OrvexTOV::Requests
