// The cell facade: open and close, dispatch to the three families, the named
// operations, test mode and the decoded status.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>

#include "cell/cell_records.h"
#include "cell_fixture.h"
#include "tests/support/cell_vocabulary_rows.h"
#include "tests/support/plc_type_rows.h"

namespace {

// The look-up by address comes before the type is judged: the same text gives PLC_ALREADY_OPEN for
// the cell's own type, for the other two kinds, and for the bare numbers 2 and -1. The caller gets
// the handle of the cell that is already open.
TEST_F(CellFixture, AnAddressOpenAsACellIsAlreadyOpenWhateverTypeIsAsked) {
    PlcHandle first = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    ASSERT_EQ(quelvoPlc_closeDoor(first), PLC_OK);  // the simulator has accepted the link
    // Counted only after an exchange, because the simulator may accept a connection later than the
    // open returns. An earlier count could miss the first link and make it look like a second one
    // below.
    size_t connections = fx5u_->connectionCount();
    for (PlcType type :
         std::initializer_list<PlcType>{PLC_TYPE_MITSUBISHI_FX5U, PLC_TYPE_SIEMENS, PLC_TYPE_MITSUBISHI, 2, -1}) {
        // Reset on each pass, so that a match with `first` proves that this very call wrote the
        // handle.
        PlcHandle again = -1;
        EXPECT_EQ(quelvoPlc_open(&again, type, fx5u_->address().c_str()), PLC_ALREADY_OPEN) << type;
        EXPECT_EQ(again, first);
    }
    expectNoConnection(PLC_TYPE_MITSUBISHI_FX5U);
    // expectNoConnection compares with a count it takes itself when it starts. This check against
    // the count from before the loop also covers connections made while the loop ran.
    EXPECT_EQ(fx5u_->connectionCount(), connections);
}

// A refused type leaves the caller's handle alone: -7 is a marker that must still be there
// afterwards. The count can be compared with a plain 0 because SetUp makes new simulators for each
// test and nothing is opened here.
TEST_F(CellFixture, TypesNoFamilyHasAreRefusedWithoutAConnection) {
    for (PlcType type : plctypes::typesNoFamilyHas()) {
        PlcHandle h = -7;
        EXPECT_EQ(quelvoPlc_open(&h, type, fx5u_->address().c_str()), PLC_INVALID_ARGUMENT) << type;
        EXPECT_EQ(h, -7);
    }
    expectNoConnection(PLC_TYPE_MITSUBISHI_FX5U);
    EXPECT_EQ(fx5u_->connectionCount(), 0u);
}

TEST_F(CellFixture, OpenRefusesMissingAndOverlongArguments) {
    PlcHandle h = -7;
    EXPECT_EQ(quelvoPlc_open(nullptr, PLC_TYPE_SIEMENS, siemens_->address().c_str()), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(quelvoPlc_open(&h, PLC_TYPE_SIEMENS, nullptr), PLC_INVALID_ARGUMENT);
    // The text still begins with the simulator's real address, so cutting or skipping the 32
    // spaces would lead to a connection. The count of 0 below shows that the text is refused
    // before one is tried.
    std::string padded = siemens_->address() + std::string(32, ' ');
    EXPECT_EQ(quelvoPlc_open(&h, PLC_TYPE_SIEMENS, padded.c_str()), PLC_INVALID_ARGUMENT);
    expectNoConnection(PLC_TYPE_SIEMENS);
    EXPECT_EQ(siemens_->connectionCount(), 0u);
}

// A link opened through the family has no cell record. The cell's open finds the address in use
// and hands back the family's handle, yet cell calls on that handle are refused, and only the
// family's close ends the link. The handle never enters opened_, so the test must close it itself.
TEST_F(CellFixture, AnAddressOpenInItsFamilyGivesTheFamilyHandleButNoCell) {
    PlcHandle family = -1;
    ASSERT_EQ(siemensPlc_open(&family, siemens_->address().c_str()), PLC_OK);
    PlcHandle h = -1;
    EXPECT_EQ(quelvoPlc_open(&h, PLC_TYPE_SIEMENS, siemens_->address().c_str()), PLC_ALREADY_OPEN);
    EXPECT_EQ(h, family);
    EXPECT_EQ(quelvoPlc_openDoor(h), PLC_INVALID_HANDLE);
    EXPECT_EQ(quelvoPlc_close(h), PLC_INVALID_HANDLE);
    EXPECT_EQ(siemensPlc_close(family), PLC_OK);
}

// Cell and family share one handle number but keep separate records. Closing the family link first
// leaves the cell's record without a link: operations and the cell's close both report
// PLC_INVALID_HANDLE, and the address still counts as open under the old handle.
TEST_F(CellFixture, AFamilyLinkClosedBehindTheCellsBackLeavesTheCellListed) {
    PlcHandle h = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    ASSERT_EQ(mitsubishiFX5UPlc_close(h), PLC_OK);
    EXPECT_EQ(quelvoPlc_openDoor(h), PLC_INVALID_HANDLE);  // the family's answer, forwarded
    EXPECT_EQ(quelvoPlc_close(h), PLC_INVALID_HANDLE);
    PlcHandle again = -1;
    EXPECT_EQ(quelvoPlc_open(&again, PLC_TYPE_MITSUBISHI_FX5U, fx5u_->address().c_str()), PLC_ALREADY_OPEN);
    EXPECT_EQ(again, h);
    // Taken off the list first, so that neither dropStaleCells nor TearDown tries again to close a
    // cell whose close has just been refused. The reload then removes the record.
    forget(h);
    dropStaleCells();
}

TEST_F(CellFixture, CloseThenOpenOfTheSameAddressMakesANewLink) {
    for (const CellKind& kind : kCellKinds) {
        PlcHandle h = openCell(kind.type);
        // An exchange makes sure the simulator has accepted the connection.
        ASSERT_EQ(quelvoPlc_closeDoor(h), PLC_OK) << kind.name;
        size_t connections = simFor(kind.type).connectionCount();
        EXPECT_EQ(quelvoPlc_close(h), PLC_OK) << kind.name;
        // TearDown closes what is left in opened_, so a handle closed by the test has to be taken
        // out.
        forget(h);
        // The old handle is tried before the address is opened again. Handles are made from the
        // socket, so the new link may get the same number, and the old handle would then be valid
        // again.
        EXPECT_EQ(quelvoPlc_close(h), PLC_INVALID_HANDLE) << kind.name;
        EXPECT_EQ(quelvoPlc_openDoor(h), PLC_INVALID_HANDLE) << kind.name;
        PlcHandle again = -1;
        ASSERT_EQ(quelvoPlc_open(&again, kind.type, simFor(kind.type).address().c_str()), PLC_OK) << kind.name;
        // This open bypasses openCell, so the handle is listed by hand for TearDown to close.
        opened_.push_back(again);
        // Besides checking the new link, this exchange makes sure that its connection has been
        // accepted before the count is read.
        EXPECT_EQ(quelvoPlc_openDoor(again), PLC_OK) << kind.name;
        // connectionCount does not go down when a link closes: with 1 before the close, the
        // reopened address must give 2.
        EXPECT_EQ(simFor(kind.type).connectionCount(), connections + 1) << kind.name;
    }
}

// One call of the cell interface with the write it must cause. The text of `name` up to the first
// space has to be the export's suffix, since the vocabulary test compares it with the list of
// commands.
struct NamedOperation {
    const char* name;
    // A std::function takes both the plain exports and the lambdas that fix a mode argument.
    std::function<PlcResult(PlcHandle)> call;
    // The M bit that is written. The Siemens request carries it in one byte, so a row must stay
    // below 256; the largest here is 117.
    int bit;
    // Only zero or non-zero matters to the checks: the 3 of setWeighMode is expected on the wire
    // as a plain "on".
    int value;
};

// The mode setters have a row for a non-zero value and one for 0, so that both directions of the
// write are checked; the commands always switch their bit on.
const NamedOperation kNamedOperations[] = {
    {"initialize", quelvoPlc_initialize, 6, 1},
    {"openDoor", quelvoPlc_openDoor, 15, 1},
    {"closeDoor", quelvoPlc_closeDoor, 16, 1},
    {"readTagsSuccess", quelvoPlc_readTagsSuccess, 91, 1},
    {"readTagsFailed", quelvoPlc_readTagsFailed, 93, 1},
    {"scanBarcodeSuccess", quelvoPlc_scanBarcodeSuccess, 4, 1},
    {"scanBarcodeFailed", quelvoPlc_scanBarcodeFailed, 5, 1},
    {"weighingCompleted", quelvoPlc_weighingCompleted, 10, 1},
    {"a_forward", quelvoPlc_a_forward, 22, 1},
    {"a_stop", quelvoPlc_a_stop, 23, 1},
    {"a_backOff", quelvoPlc_a_backOff, 24, 1},
    {"b_forward", quelvoPlc_b_forward, 20, 1},
    {"b_stop", quelvoPlc_b_stop, 17, 1},
    {"b_backOff", quelvoPlc_b_backOff, 21, 1},
    {"b_rollback", quelvoPlc_b_rollback, 2, 1},
    {"c_forward", quelvoPlc_c_forward, 25, 1},
    {"c_stop", quelvoPlc_c_stop, 26, 1},
    {"c_backOff", quelvoPlc_c_backOff, 27, 1},
    {"setTrafficMode 1", [](PlcHandle h) { return quelvoPlc_setTrafficMode(h, 1); }, 7, 1},
    {"setTrafficMode 0", [](PlcHandle h) { return quelvoPlc_setTrafficMode(h, 0); }, 7, 0},
    {"setBarcodeMode 1", [](PlcHandle h) { return quelvoPlc_setBarcodeMode(h, 1); }, 3, 1},
    {"setBarcodeMode 0", [](PlcHandle h) { return quelvoPlc_setBarcodeMode(h, 0); }, 3, 0},
    {"setWeighMode 3", [](PlcHandle h) { return quelvoPlc_setWeighMode(h, 3); }, 11, 3},
    {"setWeighMode 0", [](PlcHandle h) { return quelvoPlc_setWeighMode(h, 0); }, 11, 0},
    {"setNonClosedMode 1", [](PlcHandle h) { return quelvoPlc_setNonClosedMode(h, 1); }, 117, 1},
    {"setNonClosedMode 0", [](PlcHandle h) { return quelvoPlc_setNonClosedMode(h, 0); }, 117, 0},
};

// A command or mode setter of the vocabulary without a row above would go unchecked.
TEST(CellVocabulary, EveryCommandAndModeHasARowInTheNamedOperations) {
    // A set, because the two rows of a mode setter shorten to the same name.
    std::set<std::string> listed;
    for (const NamedOperation& op : kNamedOperations) {
        std::string name = op.name;
        // Without a space, find returns npos and substr takes the whole text, so "openDoor" stays
        // as it is.
        listed.insert(name.substr(0, name.find(' ')));  // "setWeighMode 3": the export's suffix
    }
    std::vector<std::string> missing = cellvocab::unlisted(listed);
    EXPECT_TRUE(missing.empty()) << "no row in kNamedOperations for " << cellvocab::exportNames(missing);
}

// All three cells are open at once, so a call sent to the wrong family would show up as a missing
// request on the right simulator. onlyRequest clears the records after each check, which keeps one
// row's request out of the next.
TEST_F(CellFixture, EveryNamedOperationWritesItsOwnBitOnEveryKind) {
    PlcHandle fx5u = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    PlcHandle fx = openCell(PLC_TYPE_MITSUBISHI);
    PlcHandle siemens = openCell(PLC_TYPE_SIEMENS);
    for (const NamedOperation& op : kNamedOperations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(fx5u), PLC_OK);
        // For openDoor, bit 15 and value 1, the request must hold 00 0F as the address and FF 00
        // as the value.
        expectCoilWrite(onlyRequest(PLC_TYPE_MITSUBISHI_FX5U), op.bit, op.value != 0);

        EXPECT_EQ(op.call(fx), PLC_OK);
        // For openDoor the frame is 82, then "7", "0F", "08", then 03 and the checksum. The sum
        // runs from "7" to 03 without the 82: 37+30+46+30+38+03 is 118 in hexadecimal, so the text
        // "18" ends the frame. Comparing hexadecimal text keeps a mismatch readable.
        EXPECT_EQ(plcsim::toHex(onlyRequest(PLC_TYPE_MITSUBISHI)), plcsim::toHex(fxForceFrame(op.bit, op.value != 0)));

        EXPECT_EQ(op.call(siemens), PLC_OK);
        // The Siemens request has no place for a value: "setTrafficMode 1" and "setTrafficMode 0"
        // both give 02 07.
        EXPECT_EQ(onlyRequest(PLC_TYPE_SIEMENS), (Bytes{0x02, static_cast<uint8_t>(op.bit)}));
    }
}

TEST_F(CellFixture, NamedOperationsReturnTheFamilyResultUnchanged) {
    PlcHandle h = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    // Bit 300 is beyond the family's range; an exception answer is a refusal.
    EXPECT_EQ(quelvoPlc_setM(h, 300, 1), PLC_OUT_OF_RANGE);
    // The cast is unchecked; it holds because SetUp builds fx5u_ with makeFx5uProtocol. The
    // simulator now answers with an exception, which must reach the caller as PLC_FAILED.
    static_cast<plcsim::Fx5uProtocol&>(fx5u_->protocol()).faults().exceptionCode = 2;
    EXPECT_EQ(quelvoPlc_openDoor(h), PLC_FAILED);
    EXPECT_EQ(quelvoPlc_openDoor(12345), PLC_INVALID_HANDLE);
}

// Test mode is bit 9 on the Mitsubishi kinds, written on or off. A Siemens request cannot carry
// "off", so there the two states are two different commands, 09 and 08. The case of 5 shows that a
// non-zero value other than 1 also means on.
TEST_F(CellFixture, TestModeOnEachKind) {
    PlcHandle fx5u = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    PlcHandle fx = openCell(PLC_TYPE_MITSUBISHI);
    PlcHandle siemens = openCell(PLC_TYPE_SIEMENS);
    struct Case {
        int32_t on;
        bool expectedOn;
    } cases[] = {{1, true}, {0, false}, {5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on);
        EXPECT_EQ(quelvoPlc_setTestMode(fx5u, c.on), PLC_OK);
        expectCoilWrite(onlyRequest(PLC_TYPE_MITSUBISHI_FX5U), 9, c.expectedOn);
        EXPECT_EQ(quelvoPlc_setTestMode(fx, c.on), PLC_OK);
        EXPECT_EQ(onlyRequest(PLC_TYPE_MITSUBISHI), fxForceFrame(9, c.expectedOn));
        EXPECT_EQ(quelvoPlc_setTestMode(siemens, c.on), PLC_OK);
        EXPECT_EQ(onlyRequest(PLC_TYPE_SIEMENS), (Bytes{0x02, static_cast<uint8_t>(c.expectedOn ? 0x09 : 0x08)}));
    }
    EXPECT_EQ(quelvoPlc_setTestMode(12345, 1), PLC_INVALID_HANDLE);
}

// The cell is still listed here, so the refusal comes from the closed family link, and nothing may
// be sent.
TEST_F(CellFixture, SiemensTestModeNeedsItsFamilyLink) {
    PlcHandle h = openCell(PLC_TYPE_SIEMENS);
    ASSERT_EQ(siemensPlc_close(h), PLC_OK);
    EXPECT_EQ(quelvoPlc_setTestMode(h, 1), PLC_INVALID_HANDLE);
    EXPECT_EQ(siemens_->requestCount(), 0u);
    forget(h);
    dropStaleCells();
}

TEST_F(CellFixture, SiemensSetMIgnoresTheValue) {
    PlcHandle h = openCell(PLC_TYPE_SIEMENS);
    EXPECT_EQ(quelvoPlc_setM(h, 7, 0), PLC_OK);
    // onlyRequest also clears the records, so the next call's request can be read alone and
    // compared with this one.
    Bytes off = onlyRequest(PLC_TYPE_SIEMENS);
    EXPECT_EQ(quelvoPlc_setM(h, 7, 1), PLC_OK);
    EXPECT_EQ(onlyRequest(PLC_TYPE_SIEMENS), off);
    EXPECT_EQ(off, (Bytes{0x02, 0x07}));
}

TEST_F(CellFixture, DataRegistersOnTheMitsubishiKindsOnly) {
    for (PlcType type : {PLC_TYPE_MITSUBISHI_FX5U, PLC_TYPE_MITSUBISHI}) {
        PlcHandle h = openCell(type);
        EXPECT_EQ(quelvoPlc_setData(h, 100, 4242), PLC_OK) << type;
        int32_t value = -1;
        EXPECT_EQ(quelvoPlc_getData(h, 100, &value), PLC_OK) << type;
        EXPECT_EQ(value, 4242) << type;
        // Read straight from the simulator's memory: setData and getData could agree with each
        // other and still both use a wrong register.
        EXPECT_EQ(simFor(type).memory().reg(100), 4242) << type;
    }
    PlcHandle siemens = openCell(PLC_TYPE_SIEMENS);
    // 77 is a marker: a refused read must not write to the caller's variable.
    int32_t untouched = 77;
    EXPECT_EQ(quelvoPlc_getData(siemens, 100, &untouched), PLC_NOT_SUPPORTED);
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(quelvoPlc_setData(siemens, 100, 1), PLC_NOT_SUPPORTED);
    EXPECT_EQ(siemens_->requestCount(), 0u);
}

TEST_F(CellFixture, SendCommandGoesToTheFamilysSendString) {
    PlcHandle fx5u = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    // The spaces only group the digits; the text gives 12 bytes. The 0006 counts the bytes after
    // it: 01, 05, 00 0A and FF 00.
    EXPECT_EQ(quelvoPlc_sendCommand(fx5u, "0000 0000 0006 01 05 000A FF00"), PLC_OK);
    EXPECT_EQ(plcsim::toHex(onlyRequest(PLC_TYPE_MITSUBISHI_FX5U)), "0000000000060105000AFF00");
    PlcHandle siemens = openCell(PLC_TYPE_SIEMENS);
    EXPECT_EQ(quelvoPlc_sendCommand(siemens, "02 0A"), PLC_OK);
    EXPECT_EQ(onlyRequest(PLC_TYPE_SIEMENS), (Bytes{0x02, 0x0A}));
    PlcHandle fx = openCell(PLC_TYPE_MITSUBISHI);
    EXPECT_EQ(quelvoPlc_sendCommand(fx, " 05 "), PLC_OK);
    EXPECT_EQ(onlyRequest(PLC_TYPE_MITSUBISHI), (Bytes{0x05}));
    EXPECT_EQ(quelvoPlc_sendCommand(fx, "0G"), PLC_INVALID_ARGUMENT);
}

// Pointers to members let the tests reach the sixteen separate fields by number. Entry k must be
// status k, because the expected lists below are indexed in the same way.
int32_t PlcStatus::*const kFlags[16] = {
    &PlcStatus::status0,  &PlcStatus::status1,  &PlcStatus::status2,  &PlcStatus::status3,
    &PlcStatus::status4,  &PlcStatus::status5,  &PlcStatus::status6,  &PlcStatus::status7,
    &PlcStatus::status8,  &PlcStatus::status9,  &PlcStatus::status10, &PlcStatus::status11,
    &PlcStatus::status12, &PlcStatus::status13, &PlcStatus::status14, &PlcStatus::status15,
};

std::vector<int> flagsOf(const PlcStatus& s) {
    std::vector<int> out;
    for (auto flag : kFlags) out.push_back(s.*flag);
    return out;
}

// The row of the family a cell of this type reaches.
const CellRoute& routeOf(PlcType type) {
    const PlcFamily* family = familyOfType(type);
    EXPECT_NE(family, nullptr) << type;
    return family->cell;
}

// Bits 39, 40, 43, 44 and 50 feed the first five flags, so those five are 1 and the other eleven
// 0. The text instead shows the bits at their own places, one character for each M bit from 0.
TEST_F(CellFixture, MitsubishiStatusComesFromItsOwnBitPositions) {
    for (PlcType type : {PLC_TYPE_MITSUBISHI_FX5U, PLC_TYPE_MITSUBISHI}) {
        SCOPED_TRACE(type);
        plcsim::PlcMemory& memory = simFor(type).memory();
        memory.clear();
        for (int bit : {39, 40, 43, 44, 50}) memory.setBit(bit, true);
        PlcHandle h = openCell(type);
        PlcStatus status;
        // Filled with a non-zero pattern, so that a flag or text byte the call fails to write
        // cannot pass for a 0.
        memset(&status, 0xAB, sizeof status);
        ASSERT_EQ(quelvoPlc_getPlcStatus(h, &status), PLC_OK);
        EXPECT_EQ(flagsOf(status), (std::vector<int>{1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        size_t length = routeOf(type).statusTextLength;
        std::string expected(length, '0');
        for (int bit : {39, 40, 43, 44, 50}) expected[bit] = '1';
        EXPECT_EQ(std::string(status.bitText), expected);
        // Starts one past the terminator, which the string comparison above has already placed at
        // `length`; the rest of the buffer must be zeroed too.
        for (size_t i = length + 1; i < sizeof status.bitText; ++i) EXPECT_EQ(status.bitText[i], 0) << i;
    }
}

// Each flag alone, set where its family's row says it is read: in an M bit,
// or in a bit of the Siemens status word (bytes 1 and 2, least significant first).
TEST_F(CellFixture, EveryFlagFollowsItsFamilysPositions) {
    for (PlcType type : {PLC_TYPE_MITSUBISHI_FX5U, PLC_TYPE_MITSUBISHI, PLC_TYPE_SIEMENS}) {
        SCOPED_TRACE(type);
        const CellRoute& route = routeOf(type);
        PlcHandle h = openCell(type);
        for (int k = 0; k < kCellStatusFlags; ++k) {
            int position = route.statusPositions.flag[k];
            if (type == PLC_TYPE_SIEMENS) {
                // The word is set whole, so the flag of the previous pass is gone. Position 15,
                // for example, gives 0x8000, which travels as the bytes 00 80.
                static_cast<plcsim::SiemensProtocol&>(siemens_->protocol()).setStatus(uint16_t(1u << position));
            } else {
                // Memory keeps its bits between passes; without the clear, earlier flags would
                // still read as 1.
                simFor(type).memory().clear();
                simFor(type).memory().setBit(position, true);
            }
            PlcStatus status;
            ASSERT_EQ(quelvoPlc_getPlcStatus(h, &status), PLC_OK);
            // Just one flag may be set, so two flags read from the same position, or from swapped
            // ones, are caught.
            std::vector<int> expected(kCellStatusFlags, 0);
            expected[k] = 1;
            EXPECT_EQ(flagsOf(status), expected) << "status" << k;
            EXPECT_EQ(strlen(status.bitText), route.statusTextLength);
        }
    }
}

// 0x8005 has bits 0, 2 and 15 set: 05 is the low byte and gives flags 0 and 2, and the top bit of
// 80 gives flag 15. The text runs the same way, with bit 0 as its leftmost character.
TEST_F(CellFixture, SiemensStatusBytesGiveTheirFlags) {
    static_cast<plcsim::SiemensProtocol&>(siemens_->protocol()).setStatus(0x8005);  // bytes 05 80
    PlcHandle h = openCell(PLC_TYPE_SIEMENS);
    PlcStatus status;
    ASSERT_EQ(quelvoPlc_getPlcStatus(h, &status), PLC_OK);
    EXPECT_EQ(flagsOf(status), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_STREQ(status.bitText, "1010000000000001");
    // Sixteen characters fill 0 to 15 and the terminator is at 16, so the zeroed rest begins at
    // 17.
    for (size_t i = 17; i < sizeof status.bitText; ++i) EXPECT_EQ(status.bitText[i], 0) << i;
    EXPECT_EQ(onlyRequest(PLC_TYPE_SIEMENS), (Bytes{0x01, 0x03}));
}

TEST_F(CellFixture, AFailedStatusReadLeavesTheRecordAsItWas) {
    PlcHandle h = openCell(PLC_TYPE_MITSUBISHI_FX5U);
    static_cast<plcsim::Fx5uProtocol&>(fx5u_->protocol()).faults().exceptionCode = 2;
    PlcStatus status, before;
    memset(&status, 0x5A, sizeof status);
    // Copied as raw bytes rather than assigned, because memcmp below also compares padding, which
    // an assignment need not copy.
    memcpy(&before, &status, sizeof status);
    EXPECT_EQ(quelvoPlc_getPlcStatus(h, &status), PLC_FAILED);
    EXPECT_EQ(memcmp(&status, &before, sizeof status), 0);
    EXPECT_EQ(quelvoPlc_getPlcStatus(h, nullptr), PLC_INVALID_ARGUMENT);
    EXPECT_EQ(quelvoPlc_getPlcStatus(12345, &status), PLC_INVALID_HANDLE);
    EXPECT_EQ(memcmp(&status, &before, sizeof status), 0);
}

// Two records are equal when their flags are, even if their texts differ as here. A null on either
// side compares as 0, the same answer as for different records.
TEST(CellStatus, CompareLooksAtTheSixteenFlagsOnly) {
    PlcStatus a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    // One flag is set on both sides, so the equal case is not only about zeros, and the loop below
    // changes a flag from 1 to 0 as well as from 0 to 1.
    a.status3 = b.status3 = 1;
    strcpy(a.bitText, "0101");
    strcpy(b.bitText, "1111");
    EXPECT_EQ(quelvoPlc_comparePlcStatus(&a, &b), 1);
    EXPECT_EQ(quelvoPlc_comparePlcStatus(&a, &a), 1);
    EXPECT_EQ(quelvoPlc_comparePlcStatus(&a, nullptr), 0);
    EXPECT_EQ(quelvoPlc_comparePlcStatus(nullptr, &b), 0);
    for (auto flag : kFlags) {
        // A fresh copy on each pass differs from `a` in a single flag, so each of the sixteen has
        // to be compared for this to give 0.
        PlcStatus c = a;
        c.*flag ^= 1;
        EXPECT_EQ(quelvoPlc_comparePlcStatus(&a, &c), 0);
    }
}

}  // namespace
