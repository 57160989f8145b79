// Expected results of failed platform calls, as the library documents them:
// the open sequences, the exchange's error mapping and the close sequences.
#include "sweep_expectations.h"

#include <gtest/gtest.h>

namespace sweep {

using fault_sweep::Call;
using fault_sweep::ExpectedResults;

const char* opName(Op op) {
    switch (op) {
        case Op::Open:
            return "open";
        case Op::OpenFifth:
            return "openFifth";
        case Op::SetM:
            return "setM";
        case Op::GetM:
            return "getM";
        case Op::SetD:
            return "setD";
        case Op::GetD:
            return "getD";
        case Op::SendString:
            return "sendString";
        case Op::Close:
            break;
    }
    return "close";
}

std::string profileSuffix(Profile profile) {
    switch (profile) {
        case Profile::Unlisted:
            return "_unlistedErrors";
        case Profile::TimedOut:
            return "_timedOut";
        case Profile::Default:
            break;
    }
    return "";
}

void applyProfile(fault_sweep::Injector& injector, Profile profile) {
    const Call socketCalls[] = {Call::SocketSend, Call::SocketReceive, Call::SocketWaitReadable,
                                Call::SocketReceiveNoWait};
    const Call serialCalls[] = {Call::SerialWrite, Call::SerialRead, Call::SerialPurge};
    if (profile == Profile::Default) return;
    for (Call call : socketCalls) {
        injector.setError(call, profile == Profile::Unlisted ? PLATFORM_WSAENOBUFS : PLATFORM_WSAETIMEDOUT);
    }
    for (Call call : serialCalls) {
        injector.setError(call, profile == Profile::Unlisted ? PLATFORM_ERROR_ACCESS_DENIED : PLATFORM_ERROR_TIMEOUT);
    }
}

ExpectedResults exchangeResults(const plc_links::LinkType& type, Op op, Profile profile, int completed) {
    ExpectedResults expected{completed, {}, {}};
    // The mapping of a failed send, receive or wait for the link's kind.
    int mapped = profile == Profile::Default ? PLC_DISCONNECTED : PLC_SYSTEM_ERROR;
    if (type.serial) {
        // Purges are not looked at.
        expected.byCall[Call::SerialPurge] = completed;
        // ERROR_TIMEOUT is no device failure: it maps to PLC_SYSTEM_ERROR after a write.
        expected.byCall[Call::SerialWrite] = mapped;
        // A read that timed out counts what it read, and the exchange reads on.
        expected.byCall[Call::SerialRead] = profile == Profile::TimedOut ? completed : mapped;
    } else {
        if (profile == Profile::TimedOut) mapped = PLC_TIMEOUT;
        // The drain's outcome is not looked at.
        expected.byCall[Call::SocketReceiveNoWait] = completed;
        expected.byCall[Call::SocketSend] = mapped;
        expected.byCall[Call::SocketWaitReadable] = mapped;
        // A receive that timed out leaves the decision to the answer deadline.
        expected.byCall[Call::SocketReceive] = profile == Profile::TimedOut ? completed : mapped;
    }
    // Only the hex text is allocated: its copy and its bytes.
    if (op == Op::SendString) expected.byCall[Call::Allocate] = PLC_SYSTEM_ERROR;
    return expected;
}

ExpectedResults openResults(const plc_links::LinkType& type) {
    ExpectedResults expected{PLC_OK, {}, {}};
    if (type.peer == plc_links::PeerKind::Fx) {
        // The greeting is an exchange; its failure is the open's result.
        expected = exchangeResults(type, Op::SetM, Profile::Default);
    }
    // The record (the cell record too), its lock, and the growth of the registry.
    expected.byCall[Call::Allocate] = PLC_SYSTEM_ERROR;
    expected.byCall[Call::LockInit] = PLC_SYSTEM_ERROR;
    expected.byCall[Call::Reallocate] = PLC_SYSTEM_ERROR;
    if (type.serial) {
        expected.byCall[Call::SerialOpen] = PLC_FAILED;
        expected.byCall[Call::SerialSetupQueues] = PLC_FAILED;
        expected.byCall[Call::SerialPurge] = PLC_OK;
        expected.byCall[Call::SerialSetLine] = PLC_SYSTEM_ERROR;
        expected.byCall[Call::SerialSetTimeouts] = PLC_SYSTEM_ERROR;
    } else {
        expected.byCall[Call::ParseIPv4] = PLC_FAILED;
        expected.byCall[Call::SocketCreateStream] = PLC_FAILED;
        // A refused TCP_NODELAY is only reported.
        expected.byCall[Call::SocketSetNoDelay] = PLC_OK;
        expected.byCall[Call::SocketConnect] = PLC_FAILED;
        expected.byCall[Call::SocketSetTimeout] = PLC_SYSTEM_ERROR;
    }
    return expected;
}

ExpectedResults closeResults(const plc_links::LinkType& type) {
    ExpectedResults expected{PLC_OK, {}, {}};
    if (type.serial) {
        // Purge and cancel are not looked at; only the close of the handle counts.
        expected.byCall[Call::SerialPurge] = PLC_OK;
        expected.byCall[Call::SerialCancelIo] = PLC_OK;
        expected.byCall[Call::SerialClose] = PLC_SYSTEM_ERROR;
    } else {
        expected.byCall[Call::SocketClose] = PLC_SYSTEM_ERROR;
    }
    return expected;
}

void expectNoLeakReported() {
    bool leaks = false;
    if (fault_sweep::leakSanitizerCheck(&leaks)) {
        EXPECT_FALSE(leaks) << "LeakSanitizer found leaks";
    }
}

}  // namespace sweep
