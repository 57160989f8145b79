// quelvoctl serve over plain HTTP, no browser: the token, the origin, bad
// input and read-only refuse a command before it reaches the PLC, and any
// number of pages share one status read per interval.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "serve_fixture.h"
#include "tests/support/cell_vocabulary_rows.h"

namespace {

using namespace servetest;

// Two kinds of evidence are taken for a command: serve's own JSON answer, and the simulator's
// memory, which serve cannot fill in by itself. The memory is read as soon as the answer is in,
// with no wait, so a 200 has to mean that the write has already landed.
TEST_F(Serve, ACommandWithTheTokenReachesThePlc) {
    startServe({});
    // Taken once startServe has seen the first status read. At its default interval of 60000 ms no
    // further read falls into the test, so from here on the counter moves by commands alone and
    // can be compared exactly.
    size_t before = sim_->requestCount();
    Answer res = post(R"({"command":"open-door"})", withToken());
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(nlohmann::json::parse(res.body)["result"]["name"], "PLC_OK");
    EXPECT_TRUE(sim_->memory().bit(15));
    // From the page itself, as a browser sends it.
    Fields fromPage = withToken();
    // The token stays in place and an Origin joins it. A browser adds that header to a POST, so a
    // server that refused every Origin would pass the first command and still lock out its own
    // page.
    fromPage.push_back({"Origin", serve_.origin()});
    res = post(R"({"command":"set-d","register":100,"value":4242})", fromPage);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sim_->memory().reg(100), 4242);
    // The read goes through serve again and not through the simulator's memory, so the value 4242
    // has to survive both directions: written by set-d, then fetched and put into the answer's
    // value field.
    res = post(R"({"command":"get-d","register":100})", withToken());
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(nlohmann::json::parse(res.body)["value"], 4242) << res.body;
    res = post(R"({"command":"test-mode-on"})", withToken());
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_TRUE(sim_->memory().bit(9));
    // Every mode has its on and its off, each writing its own bit with the value.
    struct Mode {
        const char* command;
        int bit;
        bool value;
    };
    // The order matters for the off rows. Bits 117 and 11 are set by their on rows first, so an
    // off command that wrote nothing would leave true behind and fail. In a fresh memory the same
    // fault could hide behind a bit that was clear anyway.
    for (const Mode& m : {Mode{"traffic-mode-on", 7, true}, Mode{"barcode-mode-on", 3, true},
                          Mode{"weigh-mode-on", 11, true}, Mode{"non-closed-mode-on", 117, true},
                          Mode{"non-closed-mode-off", 117, false}, Mode{"weigh-mode-off", 11, false}}) {
        // The raw string ends just after the opening quote of the name, and the last piece closes
        // quote and object: for the first row the body is {"command":"traffic-mode-on"}.
        res = post(std::string(R"({"command":")") + m.command + "\"}", withToken());
        ASSERT_TRUE(res.ok) << m.command << ": " << res.error;
        EXPECT_EQ(res.status, 200) << m.command << ": " << res.body;
        EXPECT_EQ(sim_->memory().bit(m.bit), m.value) << m.command;
    }
    // Four commands before the loop (open-door, set-d, get-d, test-mode-on) and six in it make
    // ten. Equality also rules out a command sent twice or a write followed by a read of its own.
    // A row added to the loop raises this number by one.
    EXPECT_EQ(sim_->requestCount(), before + 10);
}

// The token is given on the command line so that the near misses below can be written out: one
// differs in its last character only, the other is the right token cut by one. A comparison that
// stops early or accepts a prefix would let one of them through.
TEST_F(Serve, AWrongTokenOrAnotherOriginOrHostIsRefusedAndSendsNothing) {
    startServe({"--token", "a-token-of-our-own-0123"});
    EXPECT_EQ(serve_.token(), "a-token-of-our-own-0123");
    size_t before = sim_->requestCount();
    std::string token = serve_.token();
    struct Case {
        const char* what;
        Fields headers;
    };
    // Only the first three rows have a bad or absent token. All the others carry the right one, so
    // what refuses them must be the Host or the Origin. Keep the token in any row added for those
    // two, or the row passes without testing them.
    const Case cases[] = {
        {"no token", {}},
        {"wrong token", {{kTokenHeader, "a-token-of-our-own-0124"}}},
        {"token prefix", {{kTokenHeader, "a-token-of-our-own-012"}}},
        {"another origin", {{kTokenHeader, token}, {"Origin", "http://evil.example"}}},
        {"another port", {{kTokenHeader, token}, {"Origin", "http://127.0.0.1:1"}}},
        {"origin https", {{kTokenHeader, token}, {"Origin", "https://" + host("127.0.0.1")}}},
        {"origin null", {{kTokenHeader, token}, {"Origin", "null"}}},
        // A rebinding page: its own name as Host and as Origin; only the token is missing for it.
        {"foreign host", {{kTokenHeader, token}, {"Host", host("evil.example")}}},
        {"foreign host and origin",
         {{kTokenHeader, token}, {"Host", host("evil.example")}, {"Origin", "http://" + host("evil.example")}}},
        {"loopback host, foreign origin", {{kTokenHeader, token}, {"Origin", "http://" + host("evil.example")}}},
        {"a name ending in ours", {{kTokenHeader, token}, {"Host", host("evil.localhost")}}},
        {"no host", {{kTokenHeader, token}, {"Host", ""}}},
    };
    for (const Case& c : cases) {
        Answer res = post(R"({"command":"open-door"})", c.headers);
        ASSERT_TRUE(res.ok) << c.what << ": " << res.error;
        // Both codes count as a refusal, since the rows fail at different checks. What is fixed is
        // that the body is JSON with a text under error, which a client can show whichever check
        // said no.
        EXPECT_TRUE(res.status == 403 || res.status == 400) << c.what << ": " << res.status;
        EXPECT_TRUE(nlohmann::json::parse(res.body)["error"].is_string()) << c.what;
    }
    // A GET never commands anything.
    Answer got = get("/api/command?command=open-door&token=" + token);
    ASSERT_TRUE(got.ok) << got.error;
    // The query holds a valid command and the right token, so the method is the only thing wrong
    // with it. Which refusal comes back is left open.
    EXPECT_NE(got.status, 200);
    // Compared once, after all the rows and the GET: a command let through by any of them would
    // still show here. Bit 15 is the one open-door sets, as the test above shows, and it has to be
    // clear still.
    EXPECT_EQ(sim_->requestCount(), before);
    EXPECT_FALSE(sim_->memory().bit(15));
}

// The page, its configuration (the PLC's address) and its stream are read by
// the names this server is reachable by, never by another that points here.
TEST_F(Serve, OnlyTheHostNamesOfThisServerAreAnswered) {
    // The name is given with a capital C and asked for below in small letters, and localhost is
    // asked for in capitals. Both must be answered, so host names are compared without regard to
    // case on either side.
    startServe({"--allow-host", "Cell-7.plant.example"});
    struct Case {
        std::string host;
        bool answered;
    };
    const Case cases[] = {
        {host("127.0.0.1"), true},
        {host("localhost"), true},
        {host("LOCALHOST"), true},
        {host("[::1]"), true},
        {host("cell-7.plant.example"), true},
        {"127.0.0.1", true},
        {host("evil.example"), false},
        {host("cell-7.plant.example.evil.example"), false},
        {host("127.0.0.2"), false},
        {"evil.example", false},
        {host("localhost") + "@evil.example", false},
    };
    for (const Case& c : cases) {
        for (const char* target : {"/", "/api/config"}) {
            Answer res = get(target, {{"Host", c.host}});
            ASSERT_TRUE(res.ok) << c.host << target << ": " << res.error;
            if (c.answered) {
                EXPECT_EQ(res.status, 200) << c.host << target;
            } else {
                EXPECT_TRUE(res.status == 403 || res.status == 400) << c.host << target << ": " << res.status;
                // A refusal that quoted the configuration or the page would give away what the
                // host check holds back, so the body is searched too, not just the status.
                EXPECT_EQ(res.body.find(sim_->address()), std::string::npos) << c.host;
                EXPECT_EQ(res.body.find("lamp"), std::string::npos) << c.host;
            }
        }
    }
    // The stream of a foreign host ends at once, with no event in it.
    serveclient::RawConnection stream;
    ASSERT_TRUE(stream.open(serve_.port()));
    // Sent raw because the answer is judged by how the connection behaves: it must be closed
    // within 5 s, and what arrived before the close is kept in seen. The request is complete, with
    // its blank line, so it is the Host that ends it and not an unfinished header.
    ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\nHost: " + host("evil.example") + "\r\n\r\n"));
    std::string seen;
    EXPECT_TRUE(stream.waitForClose(5000, &seen));
    EXPECT_EQ(seen.find("event:"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" 403 "), std::string::npos) << seen;
}

// Every body is sent with a valid token, so the refusal can come from the body alone. The message
// is matched as a part of the error text, which leaves the wording around it free to change.
TEST_F(Serve, BadInputGetsA400WithAMessageAndSendsNothing) {
    startServe({});
    size_t before = sim_->requestCount();
    struct Case {
        const char* body;
        const char* message;
    };
    // The rows go from text that is no JSON object, through the command's name and its fields, to
    // the ranges. The bounds are hit one past the end: 256 for a bit of 0..255, 65536 for a
    // register or a value, -1 below zero. The register of twenty nines does not fit into 64 bits,
    // so the JSON library holds it as a floating-point number, and the answer is about the type
    // and not the range.
    const Case cases[] = {
        {"", "must be a JSON object"},
        {"{\"command\":", "must be a JSON object"},
        {"[\"open-door\"]", "must be a JSON object"},
        {R"({"command":7})", "'command' must be a text"},
        {R"({"command":"fly"})", "unknown command 'fly'"},
        {R"({"command":"open-door","bit":15})", "unexpected field 'bit'"},
        {R"({"command":"set-m","bit":256,"value":1})", "M bit 256 is out of range 0..255"},
        {R"({"command":"set-m","bit":15,"value":2})", "must be 0 or 1"},
        {R"({"command":"set-m","bit":"15","value":1})", "'bit' must be an integer"},
        {R"({"command":"set-m","bit":1.5,"value":1})", "'bit' must be an integer"},
        {R"({"command":"get-d","register":65536})", "D register 65536 is out of range"},
        {R"({"command":"get-d"})", "'register' must be an integer"},
        {R"({"command":"set-d","register":1,"value":65536})", "D value 65536 is out of range"},
        {R"({"command":"set-d","register":1,"value":-1})", "D value -1 is out of range"},
        {R"({"command":"set-d","register":99999999999999999999,"value":1})", "'register' must be an integer"},
    };
    for (const Case& c : cases) {
        Answer res = post(c.body, withToken());
        ASSERT_TRUE(res.ok) << c.body << ": " << res.error;
        EXPECT_EQ(res.status, 400) << c.body;
        // With false as its last argument the parser returns a discarded value instead of
        // throwing. An answer that is not JSON then fails the next assertion and is printed there.
        nlohmann::json answer = nlohmann::json::parse(res.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << res.body;
        EXPECT_NE(answer["error"].get<std::string>().find(c.message), std::string::npos)
            << c.body << " -> " << res.body;
    }
    // A body past the limit is refused by the server before any handler.
    Answer big = post(std::string(8192, ' ') + R"({"command":"open-door"})", withToken());
    // The 8192 spaces before the object are legal JSON whitespace and the command itself is valid,
    // so nothing but the size of the body can be the ground for the 413.
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(sim_->requestCount(), before);
}

// The three bodies are a write, a read and no JSON at all. Each gets the same 403 although the
// token is right: get-d would change nothing, and junk would get a 400 otherwise. So read-only is
// decided before the body is looked at.
TEST_F(Serve, ReadOnlyRefusesEveryPost) {
    startServe({"--read-only"});
    size_t before = sim_->requestCount();
    for (const char* body : {R"({"command":"open-door"})", R"({"command":"get-d","register":1})", "junk"}) {
        Answer res = post(body, withToken());
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.status, 403) << body;
    }
    Answer config = get("/api/config");
    ASSERT_TRUE(config.ok) << config.error;
    // The configuration carries the flag as well, so a client can learn that commands are off
    // without trying one.
    EXPECT_EQ(nlohmann::json::parse(config.body)["readOnly"], true);
    EXPECT_EQ(sim_->requestCount(), before);
    EXPECT_EQ(serve_.log().find("move the cell"), std::string::npos) << serve_.log();
}

TEST_F(Serve, ThePageAndItsConfiguration) {
    startServe({"--labels", servedPath(QUELVO_CELL_LABELS)});
    Answer page = get("/");
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    // With DENY a browser does not show the page inside a frame of any other page, where clicks
    // could be led onto its command buttons.
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
    EXPECT_NE(page.body.find("</html>"), std::string::npos);
    // The page never carries the token; it reads it from its own URL.
    EXPECT_EQ(page.body.find(serve_.token()), std::string::npos);
    // On loopback no cookie is needed, and none is set.
    EXPECT_EQ(page.header("set-cookie"), "");
    Answer config = get("/api/config");
    ASSERT_TRUE(config.ok) << config.error;
    nlohmann::json c = nlohmann::json::parse(config.body);
    // The label comes from the file given with --labels and the source from serve itself, so this
    // one flag shows that the two are joined at the same index.
    EXPECT_EQ(c["flags"][1]["label"], "door open");
    EXPECT_EQ(c["flags"][1]["source"], "M39");
    // A mode is offered as two commands, on and off, hence the factor 2; the plain commands count
    // once. The counts come from the shared vocabulary, so an entry added there is expected here
    // without an edit, and the loop over the names below checks that both halves are present.
    EXPECT_EQ(c["commands"].size(), cellvocab::kCommandCount + 2 * (cellvocab::kModeCount + cellvocab::kTestModeCount));
    std::set<std::string> names;
    for (const auto& command : c["commands"]) names.insert(command["name"].get<std::string>());
    for (const char* mode : {"test-mode", "traffic-mode", "barcode-mode", "weigh-mode", "non-closed-mode"}) {
        EXPECT_EQ(names.count(mode + std::string("-on")), 1u) << mode;
        EXPECT_EQ(names.count(mode + std::string("-off")), 1u) << mode;
    }
    EXPECT_EQ(c["address"], sim_->address());
    // Token and body are those of a good command, which leaves the method as the only reason for
    // the 405.
    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        Answer res = fetch(serve_.port(), method, "/api/command", withToken(), R"({"command":"open-door"})");
        ASSERT_TRUE(res.ok) << method << ": " << res.error;
        EXPECT_EQ(res.status, 405) << method;
    }
    EXPECT_EQ(get("/nothing-here").status, 404);
}

// Off loopback every request needs the token: the page's URL carries it,
// the page's own requests then carry it as a cookie no other site can send,
// and a command still needs it in its header.
TEST_F(Serve, OffLoopbackEveryRequestNeedsTheToken) {
    // The interval is the default, written out only because the listen address comes after it in
    // startServe. Port 0 lets the system choose a free port, so the tests ask serve_.port() for it
    // afterwards.
    startServe({}, "60000", "0.0.0.0:0");
    std::string token = serve_.token();
    EXPECT_NE(serve_.log().find("every request needs the token"), std::string::npos) << serve_.log();
    EXPECT_NE(serve_.log().find("move the cell"), std::string::npos) << serve_.log();
    // The page's cookie carries a read token of its own, never the one that commands.
    Answer page = get("/?token=" + token);
    std::string setCookie = page.header("set-cookie");
    std::string cookieName = "quelvo-read-" + std::to_string(serve_.port()) + "=";
    // Found at position 0 means that the header begins with this name. The port is part of it
    // because browsers do not keep cookies apart by port: two servers on one host would otherwise
    // overwrite each other's.
    ASSERT_EQ(setCookie.find(cookieName), 0u) << setCookie;
    EXPECT_EQ(setCookie.find(token), std::string::npos) << setCookie;
    // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict keeps a browser from
    // sending it with requests that another site starts.
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
    // Everything from the first semicolon on is attributes, which a browser does not send back.
    // What is left is name=value, and the part after the name is the read token, needed below to
    // offer the right value in wrong places.
    std::string cookie = setCookie.substr(0, setCookie.find(';'));
    std::string readToken = cookie.substr(cookieName.size());
    struct Case {
        const char* what;
        std::string target;
        Fields headers;
        int status;
    };
    // The refused rows offer values that are nearly right: zeros as long as the real token, the
    // valid read token under the cookie name of port 1, the command token inside a cookie. The row
    // with a=b in front shows that the cookie is found behind others. An unknown path gives 403
    // and not 404, so the token is asked for before the path is judged.
    const Case cases[] = {
        {"page, no token", "/", {}, 403},
        {"page, wrong token", "/?token=" + std::string(token.size(), '0'), {}, 403},
        {"page, its URL's token", "/?token=" + token, {}, 200},
        {"config, no token", "/api/config", {}, 403},
        {"config, a cookie of another port", "/api/config", {{"Cookie", "quelvo-read-1=" + readToken}}, 403},
        {"config, the command token as a cookie",
         "/api/config",
         {{"Cookie", "quelvo-token-" + std::to_string(serve_.port()) + "=" + token}},
         403},
        {"config, the cookie", "/api/config", {{"Cookie", "a=b; " + cookie}}, 200},
        {"config, the header", "/api/config", {{kTokenHeader, token}}, 200},
        {"events, no token", "/api/events", {}, 403},
        {"nothing there, no token", "/nothing", {}, 403},
    };
    for (const Case& c : cases) {
        Answer res = get(c.target, c.headers);
        ASSERT_TRUE(res.ok) << c.what << ": " << res.error;
        EXPECT_EQ(res.status, c.status) << c.what;
        if (c.status == 403) {
            EXPECT_EQ(res.body.find(sim_->address()), std::string::npos) << c.what;
        }
    }
    // A command goes by the header alone: a cookie goes with any request a browser makes.
    size_t before = sim_->requestCount();
    Answer res = post(R"({"command":"open-door"})", {{"Cookie", cookie}});
    EXPECT_EQ(res.status, 403);
    // Here the read token stands in the very header a command uses. It must be refused there too,
    // or whoever holds the cookie's value could command.
    res = post(R"({"command":"open-door"})", {{"Cookie", cookie}, {kTokenHeader, readToken}});
    EXPECT_EQ(res.status, 403) << "the read token commanded";
    EXPECT_EQ(sim_->requestCount(), before);
    // The same body with the command token and no cookie succeeds. That shows the two refusals
    // above came from the credentials and not from the command or the address listened on.
    res = post(R"({"command":"open-door"})", withToken());
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(sim_->memory().bit(15));
}

// The warning in the log has to fit what a holder of the token can do: with --read-only that is
// watching. The last check shows that read-only does not loosen the rule for reading: without the
// token the configuration still gets a 403.
TEST_F(Serve, ReadOnlyOffLoopbackWarnsOfWatchingNotMoving) {
    startServe({"--read-only"}, "60000", "0.0.0.0:0");
    std::string log = serve_.log();
    EXPECT_NE(log.find("every request needs the token"), std::string::npos) << log;
    EXPECT_NE(log.find("watch the cell"), std::string::npos) << log;
    EXPECT_EQ(log.find("move the cell"), std::string::npos) << log;
    EXPECT_EQ(get("/api/config").status, 403);
}

// The URL carries the token: only its owner may read the file, a file left
// there before included. Wine gives a file that only its owner may use the
// owner's and the group's bits, never the others'.
TEST_F(Serve, TheUrlFileIsTheOwnersAlone) {
    auto expectOwnersAlone = [&](const char* what) {
        struct stat info;
        ASSERT_EQ(stat(serve_.urlFile().c_str(), &info), 0) << what;
        if (servedUnderWine()) {
            // The mask 007 picks the bits of others alone; the native check below uses 0777, which
            // drops the file type and compares all nine permission bits with 0600.
            EXPECT_EQ(info.st_mode & 007, 0u) << what << ": " << std::oct << info.st_mode;
        } else {
            EXPECT_EQ(info.st_mode & 0777, 0600u) << what << ": " << std::oct << info.st_mode;
        }
    };
    startServe({});
    expectOwnersAlone("a new file");
    serve_.stop();
    // serve_ is started directly because startServe has no parameter for the 0644 that goes in
    // last. The wait for the PLC's first request is left out with it, which is fine here: only the
    // URL file is looked at.
    ASSERT_TRUE(serve_.start(
        {"--type", "fx5u", "--address", sim_->address(), "serve", "--listen", "127.0.0.1:0", "--interval", "60000"},
        0644))
        << serve_.log();
    expectOwnersAlone("a file left with mode 0644");
}

// Status reads keep the asked interval however many pages are open; the
// figures are printed (and recorded) for 0, 1 and 20 pages.
TEST_F(Serve, ManyPagesShareOneStatusReadPerInterval) {
    // Must agree with the interval passed to startServe as text two lines below, since the bounds
    // are computed from this number.
    const int kIntervalMs = 200;
    const int kWindowMs = 2000;
    startServe({}, "200");
    for (int pages : {0, 1, 20}) {
        std::vector<std::unique_ptr<serveclient::EventStream>> streams;
        for (int p = 0; p < pages; ++p) streams.emplace_back(new serveclient::EventStream(serve_.port(), tokenLine()));
        // At most 250 rounds of 20 ms, about 5 s, for all pages to be served. With no pages the
        // flag stays true and the first round ends the wait.
        for (int i = 0; i < 250; ++i) {
            bool all = true;
            for (auto& s : streams) all = all && s->started();
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A page's events are counted from here, so those it got while the others were still
        // connecting do not help it over the limit below.
        std::vector<int> eventsBefore;
        for (auto& s : streams) {
            ASSERT_TRUE(s->started()) << pages << " pages";
            eventsBefore.push_back(s->statusEvents());
        }
        size_t first = sim_->requestCount();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        size_t reads = sim_->requestCount() - first;
        double elapsed = msSince(start);
        // One read per interval, whatever the number of pages: at most one more
        // than fit into the window, and not far fewer.
        EXPECT_LE(reads, static_cast<size_t>(elapsed / kIntervalMs) + 1) << reads << " reads in " << elapsed << " ms";
        // With 200 ms and a window of 2003 ms, 11 reads are the most allowed (10 that fit, and
        // one) and 5 the fewest. Were each page to cause reads of its own, 20 pages would bring
        // about 200. The wide lower bound is room for a loaded machine.
        EXPECT_GE(reads, static_cast<size_t>(kWindowMs / kIntervalMs / 2)) << reads;
        for (size_t p = 0; p < streams.size(); ++p) {
            EXPECT_GE(streams[p]->statusEvents() - eventsBefore[p], kWindowMs / kIntervalMs / 2) << "page " << p;
        }
        // The checks above do not end the test when they fail, so this line is reached even with
        // no reads at all. The condition on reads avoids a division by zero then.
        printf("     %2d pages open: %zu status reads in %.0f ms, one per %.0f ms (asked: %d ms)\n", pages, reads,
               elapsed, reads ? elapsed / static_cast<double>(reads) : 0.0, kIntervalMs);
        // Goes into the test's XML report, for example as statusReadsIn2sWith20Pages.
        RecordProperty("statusReadsIn2sWith" + std::to_string(pages) + "Pages", static_cast<int>(reads));
    }
}

// The 32 places are filled by streams that carry the token, and each must have started before the
// next one is tried. Otherwise the 503 could come too early or not at all.
TEST_F(Serve, APageLimitRefusesTheThirtyThirdStream) {
    startServe({}, "1000");
    std::vector<std::unique_ptr<serveclient::EventStream>> streams;
    for (int p = 0; p < 32; ++p) streams.emplace_back(new serveclient::EventStream(serve_.port(), tokenLine()));
    for (int i = 0; i < 250; ++i) {
        bool all = true;
        for (auto& s : streams) all = all && s->started();
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& s : streams) ASSERT_TRUE(s->started());
    // An ordinary request is enough for the stream that is one too many: a refusal is a complete
    // answer, so it ends, where an accepted stream would go on.
    Answer refused = get("/api/events", withToken());
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(refused.status, 503);
    // A page that goes frees its place.
    streams.pop_back();
    serveclient::EventStream again(serve_.port(), tokenLine());
    for (int i = 0; i < 250 && !again.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 250 && again.received().find("event: history") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The history event is the proof that the new page has been given the place and is being
    // served, not merely connected.
    EXPECT_NE(again.received().find("event: history"), std::string::npos) << again.received();
}

// What a plant network sends a server: connections that drip their header,
// that say nothing, that stream, a header that never ends. A normal GET is
// answered within 2 s whatever of them are open.
TEST_F(Serve, SlowIdleAndStreamingConnectionsNeverHoldUpAGet) {
    startServe({}, "200");
    struct Case {
        const char* what;
        int drips;
        int idle;
        int streams;
    };
    // The 32 streams of the last row take every place the token has, as the test before this one
    // shows, so GETs are tried while no further stream would be admitted.
    const Case cases[] = {
        {"40 connections dripping a header line at a time", 40, 0, 0},
        {"200 idle connections", 0, 200, 0},
        {"32 streams and 8 idle connections", 0, 8, 32},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<serveclient::RawConnection>> held;
        std::vector<std::unique_ptr<serveclient::EventStream>> streams;
        for (int i = 0; i < c.streams; ++i)
            streams.emplace_back(new serveclient::EventStream(serve_.port(), tokenLine()));
        // The dripping connections come first in held, at the indices below c.drips, and the idle
        // ones follow. Both the sending loop and the count of closed connections rely on this
        // order.
        for (int i = 0; i < c.drips + c.idle; ++i) {
            held.emplace_back(new serveclient::RawConnection);
            ASSERT_TRUE(held.back()->open(serve_.port())) << c.what;
        }
        auto start = std::chrono::steady_clock::now();
        int round = 0;
        double slowest = 0;
        // Three GETs spread over 3 s, while the drips go on.
        for (int get = 0; get < 3; ++get) {
            for (int i = 0; i < c.drips; ++i) {
                // The first round sends the request line, the later ones X-Drip-1 and X-Drip-2,
                // and no round sends the blank line that would end the header. The result is
                // ignored because serve may have closed the connection by then.
                held[i]->send(round == 0 ? "GET / HTTP/1.1\r\n" : "X-Drip-" + std::to_string(round) + ": a\r\n");
            }
            ++round;
            // fetch is called directly since the loop's counter, named get, hides the fixture's
            // method. Its timeout of 5000 ms lies above the limit of 2000, so a slow answer is
            // measured and printed instead of ending as an error.
            Answer res = fetch(serve_.port(), "GET", "/api/config", {}, "", 5000);
            EXPECT_TRUE(res.ok) << c.what << ": " << res.error;
            EXPECT_EQ(res.status, 200) << c.what;
            EXPECT_LT(res.ms, 2000) << c.what;
            slowest = std::max(slowest, res.ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        printf("     %s: the slowest GET took %.0f ms\n", c.what, slowest);
        // The header's deadline closes every drip, whatever it still sends.
        if (c.drips) {
            int closed = 0;
            for (int i = 0; i < c.drips; ++i) {
                // All connections share one deadline, 8 s from start, instead of 8 s each. If 3100
                // ms have gone the first may wait 4900 ms and the later ones only for what
                // remains. With nothing left the timeout is 0, never a negative number.
                int left = 8000 - static_cast<int>(msSince(start));
                closed += held[i]->waitForClose(left > 0 ? left : 0) ? 1 : 0;
            }
            EXPECT_EQ(closed, c.drips) << "dripping connections still open after 8 s";
        }
    }
}

// One request whose header never ends: it is cut off at the header's cap,
// and the memory it took goes back.
TEST_F(Serve, AHeaderFloodIsCutOffAndLeavesNoMemoryBehind) {
    startServe({}, "200");
    long before = serve_.residentKb();
    ASSERT_GT(before, 0);
    serveclient::RawConnection flood;
    ASSERT_TRUE(flood.open(serve_.port()));
    // A line has 9 + 1000 + 2 = 1011 bytes, so a block of 64 lines has 64704. The loop below
    // therefore sends at most 650 blocks before it reaches its 42 000 000 bytes.
    std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
    std::string block;
    for (int i = 0; i < 64; ++i) block += line;
    size_t sent = 0;
    bool cut = !flood.send("GET / HTTP/1.1\r\nHost: " + host("127.0.0.1") + "\r\n");
    while (!cut && sent < 42u * 1000 * 1000) {
        cut = !flood.send(block);
        // Added even when the send has just failed, so sent is an upper bound of what the server
        // was offered, not an exact count of what it took.
        sent += block.size();
    }
    std::string answer;
    EXPECT_TRUE(cut || flood.waitForClose(5000, &answer)) << "a 42 MB header was read to its end";
    // The loop ends uncut only when sent has reached this number. Being below it thus means that a
    // send failed on the way, which is how the client sees the server's close.
    EXPECT_LT(sent, 42u * 1000 * 1000) << "the server took a 42 MB header";
    // Many header lines, each short, count too.
    serveclient::RawConnection many;
    ASSERT_TRUE(many.open(serve_.port()));
    std::string fields = "GET /api/config HTTP/1.1\r\nHost: " + host("127.0.0.1") + "\r\n";
    // All 200 lines together are only 1890 bytes, far less than a single block of the flood, so it
    // must be their number that is refused. The request is otherwise complete and valid, and
    // without such a limit it would be answered with the PLC's address.
    for (int i = 0; i < 200; ++i) fields += "X-" + std::to_string(i) + ": 1\r\n";
    ASSERT_TRUE(many.send(fields + "\r\n"));
    std::string refused;
    EXPECT_TRUE(many.waitForClose(5000, &refused));
    EXPECT_EQ(refused.find(sim_->address()), std::string::npos) << refused;
    EXPECT_NE(refused.find(" 431 "), std::string::npos) << refused;
    Answer res = fetch(serve_.port(), "GET", "/api/config");
    EXPECT_EQ(res.status, 200);
    EXPECT_LT(res.ms, 2000);
    long after = serve_.residentKb();
    printf("     resident memory before the flood %ld kB, after %ld kB (%zu bytes sent before the cut)\n", before,
           after, sent);
    // The allowance of 20 * 1024 kB is about half of the 42 MB offered. Normal growth fits into
    // it; a server that had kept the whole header would not.
    EXPECT_LT(after, before + 20 * 1024) << "kB";
}

// A PLC that stops answering (every exchange then takes 3000 ms): the page and
// its stream go on at once, every command is answered within 8 s (its result,
// or 503 at once when the queue is full), and a stop takes at most 3 s.
TEST_F(Serve, APlcOutageHoldsUpNeitherThePageNorTheAnswersNorTheStop) {
    startServe({}, "200");
    serveclient::EventStream stream(serve_.port(), tokenLine());
    for (int i = 0; i < 250 && !stream.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set only after the stream has started, so the outage begins on a link that has worked, with
    // a page already watching.
    sim_->faults().silent = true;
    const int kPosts = 45;
    std::vector<Answer> answers(kPosts);
    std::vector<std::thread> posts;
    // The vector has its full size before the first thread starts, so each thread writes an
    // element of its own and no lock is needed. The index is captured by value because the loop
    // goes on changing i; the rest is by reference, which holds as all threads are joined within
    // the test.
    for (int i = 0; i < kPosts; ++i) {
        posts.emplace_back([&, i] {
            answers[i] = fetch(serve_.port(), "POST", "/api/command", withToken(), R"({"command":"open-door"})", 20000);
        });
    }
    // While they wait: the page, its configuration and a new stream, at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char* target : {"/", "/api/config"}) {
        Answer res = fetch(serve_.port(), "GET", target, {}, "", 5000);
        // Checks are EXPECT and not ASSERT until the threads are joined. An ASSERT would leave the
        // function, and destroying a thread that is still joinable ends the whole test program.
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_LT(res.ms, 2000) << target;
    }
    serveclient::EventStream late(serve_.port(), tokenLine());
    for (int i = 0; i < 100 && late.received().find("event: history") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(late.received().find("event: history"), std::string::npos) << "a new page waited on the PLC";
    for (std::thread& t : posts) t.join();
    int refusedAtOnce = 0, answered = 0;
    double slowest = 0;
    for (const Answer& a : answers) {
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_LT(a.ms, 8000) << a.status << " " << a.body;
        slowest = std::max(slowest, a.ms);
        EXPECT_TRUE(a.status == 502 || a.status == 503) << a.status << " " << a.body;
        // Status and time are needed together: a 503 that took longer than a second belongs to a
        // command that had been queued, and is counted in neither figure. A 502 stands for a
        // command whose exchange with the PLC was tried and failed.
        if (a.status == 503 && a.ms < 1000) ++refusedAtOnce;
        if (a.status == 502) ++answered;
    }
    // Of 45 commands at least 39 must be turned away at once, which leaves six for those that got
    // into the queue or were being carried out. A longer queue in serve needs a larger number
    // here.
    EXPECT_GE(refusedAtOnce, kPosts - 6) << "a full queue answers 503 at once";
    EXPECT_GE(answered, 1) << "the command at the head of the queue gets the PLC's own result";
    printf("     %d of %d commands refused at once, %d answered with the PLC's result; the slowest in %.0f ms\n",
           refusedAtOnce, kPosts, answered, slowest);
    // A stop in the middle of an exchange with the silent PLC.
    Answer one;
    std::thread pending(
        [&] { one = fetch(serve_.port(), "POST", "/api/command", withToken(), R"({"command":"open-door"})", 20000); });
    // One second is enough for the command to arrive and less than the 3000 ms an exchange takes
    // now, so the stop falls into the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double tookMs = 0;
    int code = serve_.stop(&tookMs);
    // Joined before any check, for the thread writes to one, which lives in this function.
    pending.join();
    printf("     the stop during the outage took %.0f ms\n", tookMs);
    EXPECT_EQ(code, 0);
    EXPECT_LT(tookMs, 3000);
}

TEST_F(Serve, AStopClosesTheCellAndExitsWithZero) {
    startServe({}, "100");
    // serve holds a single link to the PLC. It is counted first so that the zero after the stop
    // shows a connection that was closed and not one that never existed.
    EXPECT_EQ(sim_->openConnectionCount(), 1u);
    serveclient::EventStream stream(serve_.port(), tokenLine());
    for (int i = 0; i < 250 && !stream.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double tookMs = 0;
    EXPECT_EQ(serve_.stop(&tookMs), 0);
    EXPECT_LT(tookMs, 3000);
    // The simulator learns of the close on its own side, perhaps a little after the process has
    // ended, so the count gets up to 2 s to fall.
    for (int i = 0; i < 100 && sim_->openConnectionCount() > 0; ++i) peer::sleepMs(20);
    EXPECT_EQ(sim_->openConnectionCount(), 0u);
    // Ctrl-C (SIGINT) stops it as SIGTERM does.
    startServe({}, "100");
    // The same limits hold as for the first stop: exit code 0 and less than 3 s.
    EXPECT_EQ(serve_.signalAndWait(SIGINT, &tookMs), 0);
    EXPECT_LT(tookMs, 3000);
}

// Every button the configuration offers is a command the server takes, and
// reaches the PLC as one request under its own name.
TEST_F(Serve, EveryOfferedCommandIsTaken) {
    startServe({});
    Answer config = get("/api/config");
    ASSERT_TRUE(config.ok) << config.error;
    nlohmann::json offered = nlohmann::json::parse(config.body)["commands"];
    ASSERT_FALSE(offered.empty()) << config.body;
    // Nothing but the name is posted, so a command that needs a register or a value would get a
    // 400 here. Such commands can be taken by serve, as set-d is, but must not be in the list of
    // offered ones.
    for (const auto& command : offered) {
        std::string name = command["name"].get<std::string>();
        EXPECT_FALSE(command["help"].get<std::string>().empty()) << name;
        // Taken anew for each command, so a failure names the one that sent nothing or sent more
        // than one request.
        size_t before = sim_->requestCount();
        // The nested braces make a JSON object and not an array, because the inner pair begins
        // with a string: for open-door the body is {"command":"open-door"}.
        Answer res = post(nlohmann::json{{"command", name}}.dump(), withToken());
        ASSERT_TRUE(res.ok) << name << ": " << res.error;
        EXPECT_EQ(res.status, 200) << name << ": " << res.body;
        EXPECT_EQ(nlohmann::json::parse(res.body)["command"], name) << res.body;
        EXPECT_EQ(sim_->requestCount(), before + 1) << name;
    }
}

TEST_F(Serve, AFailingLinkIsReportedInTheStatusEvents) {
    startServe({}, "100");
    // Set after startServe has seen a request answered. That first good read is what the count of
    // PLC_OK at the end relies on.
    sim_->faults().closeOnRequest = true;
    serveclient::EventStream stream(serve_.port(), tokenLine());
    std::string seen;
    for (int i = 0; i < 250; ++i) {
        seen = stream.received();
        size_t at = seen.find("\"name\":\"PLC_DISCONNECTED\"");
        // The name alone is not enough, since the stream may have been read in the middle of an
        // event. The line break after it shows that the whole data line is there, and only then
        // can it be parsed.
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t at = seen.find("\"name\":\"PLC_DISCONNECTED\"");
    ASSERT_NE(at, std::string::npos) << seen;
    // Searches backwards from the name to the start of its own event, so earlier events in the
    // text are passed over. The 6 is the length of "data: ", and the JSON runs from there to the
    // end of the line.
    size_t start = seen.rfind("data: ", at) + 6;
    nlohmann::json event = nlohmann::json::parse(seen.substr(start, seen.find('\n', start) - start));
    EXPECT_EQ(event["result"]["code"], 15);
    EXPECT_TRUE(event["status"].is_null());
    EXPECT_GE(event["counts"]["PLC_DISCONNECTED"], 1);
    EXPECT_GE(event["counts"]["PLC_OK"], 1);
}

// A simulator on a free port below the range the system hands out to port 0
// and to outgoing connections: the PLC gives its port up during an outage, and
// there no other program's connection takes it meanwhile.
std::unique_ptr<plcsim::Simulator> simulatorOnAnUnallocatedPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays in force if the range cannot be opened, because reading from a stream that failed to
    // open leaves the variable as it was.
    int lowest = 32768;
    range >> lowest;
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<plcsim::Simulator> sim(new plcsim::Simulator(plcsim::makeFx5uProtocol()));
        // With a lowest port of 32768 the tries fall into 20768..32767. A port already in use
        // makes the start fail and another is drawn; after 50 failures the caller gets null and
        // has to check for it.
        if (sim->startTcp(static_cast<uint16_t>(lowest - 1 - static_cast<int>(random() % 12000)))) return sim;
    }
    return nullptr;
}

// Until text appears in the stream (bounded).
bool streamShows(serveclient::EventStream& stream, const std::string& text, int timeoutMs) {
    // Counts the sleeps and not the clock, so the real wait can be somewhat longer than timeoutMs.
    // The look after the loop catches a text that came during the last sleep.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (stream.received().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stream.received().find(text) != std::string::npos;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The PLC goes away for the back-off's longest wait and comes back on its
// address: a command meanwhile gets 503 at once, the log has a line an
// attempt while the waits grow, and the PLC is read again within 6 s.
TEST_F(Serve, APlcBackOnItsAddressIsReadAgainWithinSixSeconds) {
    // Replaces the simulator made by SetUp. This has to come before startServe, which hands the
    // simulator's address to serve.
    sim_ = simulatorOnAnUnallocatedPort();
    ASSERT_TRUE(sim_);
    startServe({}, "200");
    serveclient::EventStream stream(serve_.port(), tokenLine());
    ASSERT_TRUE(streamShows(stream, "\"answering\":true", 5000) || streamShows(stream, "event: status", 5000));
    // Kept now because the simulator is thrown away during the outage, and its successor must
    // listen on the same port to be the PLC that serve knows.
    uint16_t port = sim_->port();
    sim_->stop();
    // Waiting for the event makes sure that serve itself knows the link is down before the command
    // is sent. The command then meets that state and not a read that is just failing.
    ASSERT_TRUE(streamShows(stream, "\"down\":true", 5000)) << stream.received();
    Answer refused = post(R"({"command":"open-door"})", withToken());
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("the PLC link is down; reconnecting"), std::string::npos) << refused.body;
    EXPECT_LT(refused.ms, 1000);
    // Out for as long as the waits grow: the fifth attempt, 7.5 s in, fails.
    for (int i = 0; i < 300 && serve_.log().find("failed (attempt 5)") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(serve_.log().find("failed (attempt 5)"), std::string::npos) << serve_.log();
    sim_.reset(new plcsim::Simulator(plcsim::makeFx5uProtocol()));
    ASSERT_TRUE(sim_->startTcp(port));
    auto back = std::chrono::steady_clock::now();
    // This simulator is new and has counted nothing yet, so its first request can only come from
    // serve after the return.
    ASSERT_TRUE(sim_->waitForRequests(1, 10000));
    double readAgainMs = msSince(back);
    printf("     the PLC back on its address was read again %.0f ms after its return\n", readAgainMs);
    EXPECT_LT(readAgainMs, 6000);
    EXPECT_TRUE(streamShows(stream, "\"reopened\":1", 5000)) << stream.received();
    std::string log = serve_.log();
    // Bounds the log over the whole outage. A line for every failed read, at one read per 200 ms,
    // would bring some 37 in the 7.5 s up to the fifth attempt.
    EXPECT_LE(countOf(log, "quelvoctl: serve: "), 8u) << log;
    EXPECT_NE(log.find("reopened " + sim_->address()), std::string::npos) << log;
    std::string metrics = get("/metrics").body;
    // The line break belongs to the text searched for: without it a total of 10 or 12 would match
    // as well. The refused command in the next check is the single one posted while the link was
    // down.
    EXPECT_NE(metrics.find("quelvo_link_reopened_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("quelvo_commands_refused_total{reason=\"link_down\"} 1\n"), std::string::npos) << metrics;
    Answer again = post(R"({"command":"open-door"})", withToken());
    EXPECT_EQ(again.status, 200) << again.body;
}

// --no-reopen keeps a lost link lost: it goes on failing, and a PLC back on
// its address sees no connection.
TEST_F(Serve, WithNoReopenALostLinkStaysLost) {
    sim_ = simulatorOnAnUnallocatedPort();
    ASSERT_TRUE(sim_);
    startServe({"--no-reopen"}, "100");
    serveclient::EventStream stream(serve_.port(), tokenLine());
    ASSERT_TRUE(streamShows(stream, "event: status", 5000));
    uint16_t port = sim_->port();
    sim_->stop();
    ASSERT_TRUE(streamShows(stream, "PLC_DISCONNECTED", 5000));
    sim_.reset(new plcsim::Simulator(plcsim::makeFx5uProtocol()));
    ASSERT_TRUE(sim_->startTcp(port));
    // Ten more failed reads, a second of them, against the PLC that is back.
    int seen = stream.statusEvents();
    // Counts events instead of sleeping for a fixed second, with a cap of about 5 s. The events
    // must go on although the link is lost, and ten of them give serve ten chances to connect
    // again.
    for (int i = 0; i < 250 && stream.statusEvents() < seen + 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(stream.statusEvents(), seen + 10);
    EXPECT_EQ(sim_->connectionCount(), 0u);
    Answer res = post(R"({"command":"open-door"})", withToken());
    // A 502 and not the 503 of the test above: with no reopening under way the command is tried on
    // the lost link and fails there.
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_EQ(serve_.log().find("reopen"), std::string::npos) << serve_.log();
}

// The labels file shipped for plcsim's cell model names each flag as plcsim does.
TEST(CellLabels, MatchPlcsimsCellModel) {
    std::ifstream in(QUELVO_CELL_LABELS);
    nlohmann::json labels = nlohmann::json::parse(in);
    // plcsim is expected in the same directory as this test program, so its path is the program's
    // own with the last part replaced.
    std::string self = testproc::executablePath();
    std::string help;
    ASSERT_EQ(testproc::runProgram({self.substr(0, self.rfind('/') + 1) + "plcsim", "--help"}, &help), 0);
    ASSERT_EQ(labels.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        std::string flag = "status" + std::to_string(i);
        std::string label = labels[flag].get<std::string>();
        // "  status1                M39                1                    door open"
        size_t line = help.find("  " + flag + " ");
        // The space after the name keeps status1 from matching status10 to status15. The help may
        // have several lines for one flag, so the search goes on until one of them ends with the
        // label; if none does, line ends as npos and the check below fails.
        for (; line != std::string::npos; line = help.find("  " + flag + " ", line + 1)) {
            std::string text = help.substr(line, help.find('\n', line) - line);
            if (text.size() >= label.size() && text.compare(text.size() - label.size(), label.size(), label) == 0)
                break;
        }
        EXPECT_NE(line, std::string::npos) << flag << " '" << label << "' is not plcsim's meaning";
    }
}

// serve is run to its end with runProgram, since each of these starts has to give up by itself.
// The simulator is really listening, so the zero connections at the end mean that the options were
// judged first, not that nobody was there to connect to.
TEST(ServeArguments, BadOptionsExitWithTwoBeforeConnecting) {
    plcsim::Simulator sim(plcsim::makeFx5uProtocol());
    ASSERT_TRUE(sim.startTcp());
    // Labels files that break the rules status and watch hold them to as well.
    std::string dir = testing::TempDir() + "serve_bad_labels_" + std::to_string(getpid()) + "_";
    // Each file breaks one rule by a single step: status16 is one past the last flag, and 81
    // characters are one more than a label may have. The token is long enough but repeats one
    // character.
    std::ofstream(dir + "unknown.json") << R"({"status1": "door open", "status16": "spare"})";
    std::ofstream(dir + "long.json") << R"({"status2": ")" << std::string(81, 'x') << R"("})";
    std::ofstream(dir + "list.json") << R"(["door open"])";
    std::ofstream(dir + "weak.token") << "zzzzzzzzzzzzzzzzzzzz\n";
    struct Case {
        std::vector<std::string> arguments;  // after serve
        std::string message;                 // after "quelvoctl: serve: "
    };
    // Length and variety of a token are tested apart: fifteen-chars-0 is one character short of
    // 16, while 0123456012345601 has the 16 but only 7 different ones where 8 are needed. The row
    // with a slash fails on the character itself.
    const Case cases[] = {
        {{"--listen", "localhost:8080"}, "--listen needs a dotted IPv4 address"},
        {{"--listen", "127.0.0.1"}, "--listen needs a dotted IPv4 address"},
        {{"--listen", "127.0.0.256:80"}, "--listen needs a dotted IPv4 address"},
        {{"--listen", "127.0.0.1:65536"}, "--listen needs a dotted IPv4 address"},
        {{"--interval", "5"}, "--interval needs 20..60000 ms"},
        {{"--token", "short"}, "--token needs 16..128 characters"},
        {{"--token", "fifteen-chars-0"}, "--token needs 16..128 characters"},
        {{"--token", "has/slash-0123456789"}, "--token needs 16..128 characters"},
        {{"--token", "abababababababab"}, "--token has 2 different characters; a token needs at least 8"},
        {{"--token", "0123456012345601"}, "--token has 7 different characters; a token needs at least 8"},
        {{"--token-file", "/nonexistent/token"}, "cannot read the token file /nonexistent/token"},
        {{"--token-file", servedPath(dir + "weak.token")}, "weak.token has 1 different characters"},
        {{"--token", "a-token-of-our-own-0123", "--token-file", servedPath(dir + "weak.token")},
         "give one --token or --token-file"},
        {{"--allow-host", "evil.example/x"}, "--allow-host needs a host name"},
        {{"--allow-host", "evil example"}, "--allow-host needs a host name"},
        {{"--allow-host"}, "bad argument '--allow-host'"},
        {{"--labels", "/nonexistent/labels.json"}, "cannot read the labels file /nonexistent/labels.json"},
        {{"--labels", servedPath(dir + "unknown.json")}, "names 'status16'; it may name status0..status15 only"},
        {{"--labels", servedPath(dir + "long.json")}, "the label of status2 is not a text of at most 80 bytes"},
        {{"--labels", servedPath(dir + "list.json")}, "is not a JSON object"},
        {{"--fast"}, "bad argument '--fast'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = testproc::words("--type fx5u --address " + sim.address() + " serve");
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // Names the row in failure messages as option and value, for example --interval [5]. The
        // size is checked first because some rows consist of the option alone.
        std::string shown = c.arguments[0] + (c.arguments.size() > 1 ? " [" + c.arguments[1] + "]" : "");
        std::string output;
        int code = testproc::runProgram(serveCommand(arguments), &output);
        EXPECT_EQ(code, 2) << shown << ": " << output;
        EXPECT_NE(output.find("quelvoctl: serve: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << shown << ": " << output;
    }
    for (const char* name : {"unknown.json", "long.json", "list.json", "weak.token"}) std::remove((dir + name).c_str());
    // Read before the simulator is stopped and after all rows have run, so one early connection by
    // any of them would be seen.
    EXPECT_EQ(sim.connectionCount(), 0u);
    sim.stop();
}

}  // namespace
