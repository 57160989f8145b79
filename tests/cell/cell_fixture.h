// Three simulated PLCs, one of each kind, for the cell suites.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/quelvo.h"
#include "runtime/lifecycle.h"
#include "tools/plcsim/protocol_fx.h"
#include "tools/plcsim/protocol_fx5u.h"
#include "tools/plcsim/protocol_siemens.h"
#include "tools/plcsim/simulator.h"

using plcsim::Bytes;

struct CellKind {
    const char* name;
    PlcType type;
};

const CellKind kCellKinds[] = {
    {"fx5u", PLC_TYPE_MITSUBISHI_FX5U},
    {"fx", PLC_TYPE_MITSUBISHI},
    {"siemens", PLC_TYPE_SIEMENS},
};

inline void PrintTo(const CellKind& kind, std::ostream* out) { *out << kind.name; }

class CellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fx5u_.reset(new plcsim::Simulator(plcsim::makeFx5uProtocol()));
        fx_.reset(new plcsim::Simulator(plcsim::makeFxProtocol()));
        siemens_.reset(new plcsim::Simulator(plcsim::makeSiemensProtocol()));
        ASSERT_TRUE(fx5u_->startTcp());
        ASSERT_TRUE(fx_->startTcp());
        ASSERT_TRUE(siemens_->startTcp());
    }

    void TearDown() override {
        for (PlcHandle h : opened_) quelvoPlc_close(h);
        fx5u_->stop();
        fx_->stop();
        siemens_->stop();
    }

    plcsim::Simulator& simFor(PlcType type) {
        if (type == PLC_TYPE_MITSUBISHI_FX5U) return *fx5u_;
        if (type == PLC_TYPE_MITSUBISHI) return *fx_;
        return *siemens_;
    }

    // Opens a cell on the simulator of its kind; the records start afterwards.
    PlcHandle openCell(PlcType type) {
        PlcHandle h = -1;
        PlcResult r = quelvoPlc_open(&h, type, simFor(type).address().c_str());
        EXPECT_EQ(r, PLC_OK);
        if (r == PLC_OK) opened_.push_back(h);
        simFor(type).clearRecords();
        return h;
    }

    void forget(PlcHandle h) {
        for (size_t i = 0; i < opened_.size(); ++i) {
            if (opened_[i] == h) {
                opened_.erase(opened_.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    // A cell whose family link was closed directly stays listed until unload;
    // unload and load again so that later tests start clean.
    void dropStaleCells() {
        for (PlcHandle h : opened_) quelvoPlc_close(h);
        opened_.clear();
        libraryDetach();
        libraryAttach();
    }

    // No connection may come; give a late accept the time to show.
    void expectNoConnection(PlcType type) {
        plcsim::Simulator& sim = simFor(type);
        size_t before = sim.connectionCount();
        peer::sleepMs(100);
        EXPECT_EQ(sim.connectionCount(), before);
    }

    // The one request the simulator got since the records were cleared.
    Bytes onlyRequest(PlcType type) {
        plcsim::Simulator& sim = simFor(type);
        sim.waitForRequests(1, 1000);
        std::vector<Bytes> requests = sim.requests();
        EXPECT_EQ(requests.size(), 1u);
        sim.clearRecords();
        return requests.empty() ? Bytes() : requests[0];
    }

    std::unique_ptr<plcsim::Simulator> fx5u_, fx_, siemens_;
    std::vector<PlcHandle> opened_;
};

// The FX force frame over TCP: 0x82, '7' on / '8' off, the bit, "08", ETX, checksum.
inline Bytes fxForceFrame(int bit, bool on) {
    char body[8];
    snprintf(body, sizeof body, "%c%02X08", on ? '7' : '8', bit);
    Bytes frame = {0x82};
    unsigned sum = 0;
    for (const char* c = body; *c; ++c) {
        frame.push_back(static_cast<uint8_t>(*c));
        sum += static_cast<uint8_t>(*c);
    }
    frame.push_back(0x03);
    sum += 0x03;
    char check[3];
    snprintf(check, sizeof check, "%02X", sum & 0xFF);
    frame.push_back(static_cast<uint8_t>(check[0]));
    frame.push_back(static_cast<uint8_t>(check[1]));
    return frame;
}

// The Write Single Coil request an FX5U cell sends, whatever its identifier.
inline void expectCoilWrite(const Bytes& request, int bit, bool on) {
    ASSERT_EQ(request.size(), 12u);
    EXPECT_EQ(request[7], 0x05);
    EXPECT_EQ(request[8] * 256 + request[9], bit);
    EXPECT_EQ(request[10] * 256 + request[11], on ? 0xFF00 : 0x0000);
}
