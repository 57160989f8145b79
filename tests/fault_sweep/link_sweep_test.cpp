// Fault sweeps over the paths of every kind of link: open, each exchange and
// close, with every failable platform call of the path failing in turn. Each
// run must end with the result that failure maps to, hold nothing, leave the registries
// as they should be, and leave the library and the link usable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "lifecycle.h"
#include "log.h"
#include "platform_override.h"
#include "plc_links.h"
#include "sweep_expectations.h"
#include "tests/support/library_records.h"

namespace {

using fault_sweep::Call;
using fault_sweep::ExpectedResults;
using fault_sweep::Fault;
using plc_links::LinkType;
using plc_links::PeerPlc;
using sweep::Op;
using sweep::Profile;

struct SweepCase {
    LinkType type;
    Op op;
    Profile profile;
};

const int kPeerCatchUpMs = 3000;

std::string caseName(const ::testing::TestParamInfo<SweepCase>& info) {
    return std::string(info.param.type.name) + "_" + sweep::opName(info.param.op) +
           sweep::profileSuffix(info.param.profile);
}

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.type.name << " " << sweep::opName(c.op) << sweep::profileSuffix(c.profile);
}

bool hasOp(const LinkType& type, Op op) {
    switch (op) {
        case Op::SetD:
        case Op::GetD:
            return type.setD != nullptr;
        case Op::OpenFifth:
            // A serial line is opened once: five links need five endpoints of one peer.
            return !type.serial;
        default:
            return true;
    }
}

std::vector<SweepCase> allCases() {
    std::vector<SweepCase> cases;
    const Op ops[] = {Op::Open, Op::OpenFifth, Op::SetM, Op::GetM, Op::SetD, Op::GetD, Op::SendString, Op::Close};
    for (const LinkType& type : plc_links::allLinkTypes()) {
        for (Op op : ops) {
            if (!hasOp(type, op)) continue;
            cases.push_back({type, op, Profile::Default});
            if (op == Op::SetM) {
                cases.push_back({type, op, Profile::Unlisted});
                cases.push_back({type, op, Profile::TimedOut});
            }
        }
    }
    return cases;
}

const int kUntouched = -77;

class LinkSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        peer_ = std::make_unique<PeerPlc>(type());
        std::string whyNot;
        if (!peer_->start(&whyNot)) GTEST_SKIP() << whyNot;
        // The log keeps its daily file open between lines: open it before the runs count what is held.
        logMessage("fault sweep of %s", type().name);
    }
    void TearDown() override {
        if (peer_) peer_->stop();
    }
    const LinkType& type() const { return GetParam().type; }

    PlcHandle openOk(int variant = 0) {
        PlcHandle handle = -1;
        EXPECT_EQ(type().open(&handle, peer_->address(variant).c_str()), PLC_OK);
        return handle;
    }

    void expectAtRest() {
        std::string why;
        EXPECT_TRUE(plc_links::registryAtRest(type().registry, &why)) << why;
        EXPECT_TRUE(plc_links::registryAtRest(type().familyRegistry, &why)) << why;
    }

    // An exchange that must succeed: the link and the library still work.
    void expectUsable(PlcHandle handle) { EXPECT_EQ(type().setM(handle, 12, 1), PLC_OK) << "link no longer usable"; }

    // The answer to a failed exchange may still be on its way; once the peer
    // has handled every byte the library sent, its answers are out, and the
    // next exchange's drain discards what arrived late.
    void letLateAnswersArrive(const SentBytes& sent, size_t handledBefore) {
        size_t expected = handledBefore + sent.total();
        EXPECT_TRUE(peer_->sim().waitForBytesHandled(expected, kPeerCatchUpMs))
            << "the peer handled " << peer_->sim().bytesHandled() - handledBefore << " of " << sent.total() << " bytes";
    }

    int runOp(Op op, PlcHandle handle) {
        text_[0] = 'x';
        text_[1] = 0;
        value_ = kUntouched;
        switch (op) {
            case Op::SetM:
                return type().setM(handle, 10, 1);
            case Op::GetM:
                return type().getM(handle, text_);
            case Op::SetD:
                return type().setD(handle, 100, 171);
            case Op::GetD:
                return type().getD(handle, 100, &value_);
            case Op::SendString:
                return type().sendString(handle, type().rawText);
            default:
                ADD_FAILURE() << "not an exchange";
                return -1;
        }
    }

    void checkOutputs(Op op, int result) {
        if (result == PLC_OK) return;
        // getM leaves an empty text after a failure (the cell leaves its record alone);
        // getD leaves the value as it was.
        if (op == Op::GetM && !type().cell) {
            EXPECT_STREQ(text_, "");
        }
        if (op == Op::GetD) {
            EXPECT_EQ(value_, kUntouched);
        }
    }

    fault_sweep::SweepSummary sweepOpen(int variant, int alreadyOpen);
    fault_sweep::SweepSummary sweepExchange(Op op, Profile profile);
    fault_sweep::SweepSummary sweepClose();

    std::unique_ptr<PeerPlc> peer_;
    char text_[plc_links::kTextSize] = {};
    int32_t value_ = kUntouched;
};

fault_sweep::SweepSummary LinkSweep::sweepOpen(int variant, int alreadyOpen) {
    fault_sweep::Injector injector;
    ExpectedResults expected = sweep::openResults(type());
    PlcHandle handle = -1;
    std::vector<PlcHandle> others;
    size_t before = 0;
    size_t familyBefore = 0;
    fault_sweep::Scenario scenario;
    scenario.name = std::string(type().name) + " " + (alreadyOpen ? "fifth open" : "open");
    if (alreadyOpen > 0) {
        // Fresh registries each run, so that the fifth registration grows the array every time.
        scenario.setUp = [this] {
            libraryDetach();
            libraryAttach();
            logMessage("fault sweep of %s", type().name);
        };
    }
    scenario.prepare = [&] {
        others.clear();
        for (int i = 1; i <= alreadyOpen; ++i) others.push_back(openOk(variant + i));
        before = plc_links::registeredCount(type().registry);
        familyBefore = plc_links::registeredCount(type().familyRegistry);
        handle = -1;
    };
    scenario.act = [&] { return type().open(&handle, peer_->address(variant).c_str()); };
    scenario.verify = [&](const Fault* fault, int result) {
        fault_sweep::expectResult(expected, fault, result);
        expectAtRest();
        if (result == PLC_OK) {
            EXPECT_EQ(plc_links::registeredCount(type().registry), before + 1);
            EXPECT_EQ(plc_links::registeredCount(type().familyRegistry), familyBefore + 1);
            expectUsable(handle);
            return;
        }
        EXPECT_EQ(plc_links::registeredCount(type().registry), before);
        EXPECT_EQ(plc_links::registeredCount(type().familyRegistry), familyBefore);
        // A cell whose record could not be had keeps the handle its family wrote.
        if (!type().cell) {
            EXPECT_EQ(handle, -1) << "handle written by a failed open";
        }
        // The address is free again: an open now succeeds.
        handle = openOk(variant);
        expectUsable(handle);
    };
    scenario.cleanUp = [&] {
        EXPECT_EQ(type().close(handle), PLC_OK);
        for (PlcHandle other : others) EXPECT_EQ(type().close(other), PLC_OK);
    };
    return fault_sweep::runSweep(injector, scenario);
}

fault_sweep::SweepSummary LinkSweep::sweepExchange(Op op, Profile profile) {
    fault_sweep::Injector injector;
    sweep::applyProfile(injector, profile);
    ExpectedResults expected = sweep::exchangeResults(type(), op, profile);
    // Made after the injector, so gone before it.
    SentBytes sent;
    size_t handledBefore = peer_->sim().bytesHandled();
    PlcHandle handle = -1;
    fault_sweep::Scenario scenario;
    scenario.name = std::string(type().name) + " " + sweep::opName(op) + sweep::profileSuffix(profile);
    scenario.prepare = [&] { handle = openOk(); };
    scenario.act = [&] { return runOp(op, handle); };
    scenario.verify = [&](const Fault* fault, int result) {
        fault_sweep::expectResult(expected, fault, result);
        checkOutputs(op, result);
        EXPECT_NE(plc_links::recordOf(type().registry, handle), nullptr) << "an exchange closed the link";
        expectAtRest();
        if (fault) letLateAnswersArrive(sent, handledBefore);
        EXPECT_EQ(runOp(op, handle), PLC_OK) << "the same exchange again";
    };
    scenario.cleanUp = [&] { EXPECT_EQ(type().close(handle), PLC_OK); };
    return fault_sweep::runSweep(injector, scenario);
}

fault_sweep::SweepSummary LinkSweep::sweepClose() {
    fault_sweep::Injector injector;
    ExpectedResults expected = sweep::closeResults(type());
    PlcHandle handle = -1;
    size_t before = 0;
    fault_sweep::Scenario scenario;
    scenario.name = std::string(type().name) + " close";
    scenario.prepare = [&] {
        before = plc_links::registeredCount(type().registry);
        handle = openOk();
    };
    scenario.act = [&] { return type().close(handle); };
    scenario.verify = [&](const Fault* fault, int result) {
        fault_sweep::expectResult(expected, fault, result);
        expectAtRest();
        if (result == PLC_OK) {
            EXPECT_EQ(plc_links::recordOf(type().registry, handle), nullptr);
            EXPECT_EQ(plc_links::registeredCount(type().registry), before);
            EXPECT_EQ(type().close(handle), PLC_INVALID_HANDLE);
            return;
        }
        // A failed close leaves the link registered and usable; a later close tries again.
        EXPECT_NE(plc_links::recordOf(type().registry, handle), nullptr);
        EXPECT_NE(plc_links::recordOf(type().familyRegistry, handle), nullptr);
        expectUsable(handle);
        EXPECT_EQ(type().close(handle), PLC_OK);
    };
    return fault_sweep::runSweep(injector, scenario);
}

TEST_P(LinkSweep, EveryFailureEndsWithItsDocumentedResult) {
    const SweepCase& c = GetParam();
    fault_sweep::SweepSummary summary;
    switch (c.op) {
        case Op::Open:
            summary = sweepOpen(0, 0);
            break;
        case Op::OpenFifth:
            summary = sweepOpen(0, 4);
            break;
        case Op::Close:
            summary = sweepClose();
            break;
        default:
            summary = sweepExchange(c.op, c.profile);
            break;
    }
    EXPECT_GT(summary.injectionPoints, 0);
    if (c.op == Op::OpenFifth) {
        EXPECT_GE(summary.pointsPerCall[Call::Reallocate], 1) << "the registry never grew";
    }
    sweep::expectNoLeakReported();
}

INSTANTIATE_TEST_SUITE_P(EveryLink, LinkSweep, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
