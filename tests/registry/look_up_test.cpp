// Each family's exports with a handle that no link has: which checks come
// before the look-up and which after it, and what the caller's text or value
// holds afterwards. The families differ here, each as its own rules say.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "tests/support/library_records.h"

namespace {

const PlcHandle kNoLink = 2147480000;  // no test opens this many descriptors

typedef PlcResult(QUELVO_CALL* GetM)(PlcHandle handle, char* text);

// What getM leaves in the text when the handle is no link's.
struct TextCase {
    const char* kindName;  // the family's row
    GetM getM;
    bool emptied;  // the terminator written before the look-up
};

const TextCase kTextCases[] = {
    {"fx", mitsubishiPlc_getM, false},
    {"fx5u", mitsubishiFX5UPlc_getM, false},
    {"siemens", siemensPlc_getM, true},
};

const TextCase* textCaseOf(const PlcFamily& family) {
    for (const TextCase& c : kTextCases) {
        if (strcmp(c.kindName, family.kindName) == 0) return &c;
    }
    return nullptr;
}

TEST(LookUp, ABadHandleLeavesEachFamilysTextAsItsRulesSay) {
    for (size_t i = 0; i < kPlcFamilyCount; ++i) {
        const PlcFamily& family = *kPlcFamilies[i];
        const TextCase* c = textCaseOf(family);
        ASSERT_NE(c, nullptr) << "family " << family.kindName << " has no row in kTextCases";
        SCOPED_TRACE(c->kindName);
        // The cell's status read goes through the same getM.
        EXPECT_EQ(family.cell.getM, c->getM);
        char text[kLongestStatusText + 8];
        memset(text, 'x', sizeof text);
        EXPECT_EQ(c->getM(kNoLink, text), PLC_INVALID_HANDLE);
        std::string expected(sizeof text, 'x');
        if (c->emptied) expected[0] = 0;
        EXPECT_EQ(std::string(text, sizeof text), expected);
        EXPECT_EQ(c->getM(kNoLink, nullptr), PLC_INVALID_ARGUMENT);
    }
}

// Pointer and count checks come before the look-up, range checks after it,
// except the FX5U's register of getD.
TEST(LookUp, ABadHandleIsFoundOutBeforeTheRangesButAfterThePointers) {
    int32_t value = 77;
    const uint8_t bytes[] = {0x05};
    struct Case {
        const char* what;
        std::function<PlcResult()> call;
        PlcResult expected;
    } cases[] = {
        {"fx setM bit 300", [] { return mitsubishiPlc_setM(kNoLink, 300, 1); }, PLC_INVALID_HANDLE},
        {"fx setM bit -1", [] { return mitsubishiPlc_setM(kNoLink, -1, 1); }, PLC_INVALID_HANDLE},
        {"fx setD value 65536", [] { return mitsubishiPlc_setD(kNoLink, 0, 65536); }, PLC_INVALID_HANDLE},
        {"fx setD register 7800 hex", [] { return mitsubishiPlc_setD(kNoLink, 0x7800, 1); }, PLC_INVALID_HANDLE},
        {"fx getD register 7800 hex", [&] { return mitsubishiPlc_getD(kNoLink, 0x7800, &value); }, PLC_INVALID_HANDLE},
        {"fx getD without its out", [] { return mitsubishiPlc_getD(kNoLink, 0x7800, nullptr); }, PLC_INVALID_ARGUMENT},
        {"fx sendString bad text", [] { return mitsubishiPlc_sendString(kNoLink, "0G"); }, PLC_INVALID_HANDLE},
        {"fx sendBytes count 0", [&] { return mitsubishiPlc_sendBytes(kNoLink, bytes, 0); }, PLC_INVALID_ARGUMENT},
        {"fx5u setM bit 300", [] { return mitsubishiFX5UPlc_setM(kNoLink, 300, 1); }, PLC_INVALID_HANDLE},
        {"fx5u setD register 65536", [] { return mitsubishiFX5UPlc_setD(kNoLink, 65536, 1); }, PLC_INVALID_HANDLE},
        {"fx5u getD register 65536", [&] { return mitsubishiFX5UPlc_getD(kNoLink, 65536, &value); }, PLC_OUT_OF_RANGE},
        {"fx5u getD register 0", [&] { return mitsubishiFX5UPlc_getD(kNoLink, 0, &value); }, PLC_INVALID_HANDLE},
        {"fx5u sendString bad text", [] { return mitsubishiFX5UPlc_sendString(kNoLink, "0G"); }, PLC_INVALID_HANDLE},
        {"siemens setM bit 300", [] { return siemensPlc_setM(kNoLink, 300); }, PLC_INVALID_HANDLE},
        {"siemens sendString bad text", [] { return siemensPlc_sendString(kNoLink, "0G"); }, PLC_INVALID_HANDLE},
        {"siemens sendBytes null", [] { return siemensPlc_sendBytes(kNoLink, nullptr, 1); }, PLC_INVALID_ARGUMENT},
        {"cell setM bit 300", [] { return quelvoPlc_setM(kNoLink, 300, 1); }, PLC_INVALID_HANDLE},
        {"cell getData", [&] { return quelvoPlc_getData(kNoLink, 65536, &value); }, PLC_INVALID_HANDLE},
        {"cell getPlcStatus without its record", [] { return quelvoPlc_getPlcStatus(kNoLink, nullptr); },
         PLC_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(value, 77);
}

}  // namespace
