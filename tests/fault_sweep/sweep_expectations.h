// The result each failed platform call ends the operation with, per path and kind of
// link, and the error profiles the exchanges are swept with.
#pragma once

#include "fault_sweep.h"
#include "plc_links.h"

namespace sweep {

enum class Op { Open, OpenFifth, SetM, GetM, SetD, GetD, SendString, Close };
const char* opName(Op op);

// Which errors the socket and serial calls of an exchange fail with:
// Default: the connection was reset / the device is gone (PLC_DISCONNECTED);
// Unlisted: an error the mapping does not name (PLC_SYSTEM_ERROR);
// TimedOut: the call timed out.
enum class Profile { Default, Unlisted, TimedOut };
std::string profileSuffix(Profile profile);
void applyProfile(fault_sweep::Injector& injector, Profile profile);

fault_sweep::ExpectedResults openResults(const plc_links::LinkType& type);
// completed: the result of the exchange when it runs to its end (the PLC's answer judged).
fault_sweep::ExpectedResults exchangeResults(const plc_links::LinkType& type, Op op, Profile profile,
                                             int completed = PLC_OK);
fault_sweep::ExpectedResults closeResults(const plc_links::LinkType& type);

// Asks LeakSanitizer where the build has it.
void expectNoLeakReported();

}  // namespace sweep
