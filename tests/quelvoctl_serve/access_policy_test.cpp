// serve's access policy as a table: each row a request (written as its
// request line and headers), the server it reaches, and what it is given.
#include "access_policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

// Pieces of the rows' requests.
#define URL_TOKEN "0123456789abcdef0123456789abcdef"
// Deliberately different from URL_TOKEN, though just as long, so a row can offer one key where the
// other belongs: the URL's token sent as the cookie must be refused for a stream.
#define COOKIE_KEY "fedcba9876543210fedcba9876543210"
#define HOST "\nHost: 127.0.0.1:8080"
// The cookie's name has to match cookieName in serverFacts, port included; a row that sends
// quelvo-read-9090 with the same key is refused.
#define READ_COOKIE "\nCookie: quelvo-read-8080=" COOKIE_KEY

namespace {

// The server a request reaches, and the address its connection reached.
struct Setup {
    // Decides both the names the server answers to and whether it counts as off loopback.
    const char* listen;
    const char* local;
    bool readOnly;
    bool hasMetrics;
};
const Setup kLoopback = {"127.0.0.1", "127.0.0.1", false, true};
// Differs from kLoopback in readOnly alone, so a command with the right header that is served
// there and refused here isolates that flag.
const Setup kReadOnly = {"127.0.0.1", "127.0.0.1", true, true};
// The line's page: read-only, and no figures.
const Setup kLinePage = {"127.0.0.1", "127.0.0.1", true, false};
// Listening on every address, reached at 10.1.2.3, and also allowed as Cell7.Plant.
const Setup kOffLoopback = {"0.0.0.0", "10.1.2.3", false, true};

// Builds the server's half of a decision. The keys and the cookie's name are the same for every
// row; only the names, the two flags and offLoopback follow the setup.
ServerFacts serverFacts(const Setup& setup) {
    ServerFacts server;
    // The allowed name is given in mixed case while its row sends Host cell7.plant, so that row
    // passes only if names are matched without regard to case.
    server.names = servedNames(setup.listen, {"Cell7.Plant"});
    server.token = URL_TOKEN;
    server.cookieName = "quelvo-read-8080";
    server.readToken = COOKIE_KEY;
    server.readOnly = setup.readOnly;
    server.offLoopback = !isLoopback(setup.listen);
    server.hasMetrics = setup.hasMetrics;
    return server;
}

std::string lower(std::string text) {
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// "METHOD TARGET" and then "Name: value" lines, as a client sends them over HTTP/1.1.
RequestFacts requestFacts(const std::string& text, const Setup& setup) {
    RequestFacts facts;
    facts.localName = setup.local;
    // HTTP/1.1 keeps a connection open unless told otherwise, so only a "Connection: close" line
    // below turns this off.
    facts.keepAlive = true;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    facts.method = line.substr(0, line.find(' '));
    // Everything after the first space is the target, query included, because rows write no HTTP
    // version: "GET /?token=wrong" gives GET and "/?token=wrong". A version added to a row would
    // end up in the target.
    facts.target = line.substr(line.find(' ') + 1);
    while (std::getline(lines, line)) {
        // Only the name is lowered, as header names ignore case. Values reach the policy as
        // written, so "LOCALHOST:8080" tests the policy's own handling of case.
        std::string name = lower(line.substr(0, line.find(':')));
        // Skips the colon and exactly one space, so a row must write both. "Host: " gives an empty
        // value, since substr may start at the very end; "Host:" without the space would throw
        // std::out_of_range.
        std::string value = line.substr(line.find(':') + 2);
        // Each Host line is counted but only the first one's value is kept. This is how the policy
        // can tell a repeated Host (2) from an empty one (1, with no text) and a missing one (0).
        // Origin works the same way, which separates an empty Origin, refused, from none at all.
        if (name == "host" && facts.hosts++ == 0) facts.host = value;
        if (name == "origin" && facts.origins++ == 0) facts.origin = value;
        if (name == "x-quelvo-token") facts.tokenHeader = value;
        // The header is passed on whole, so finding the cookie in "a=1;  quelvo-read-8080=...;
        // b=2", with its double space, is left to the policy.
        if (name == "cookie") facts.cookies = value;
        if (name == "connection" && value == "close") facts.keepAlive = false;
    }
    return facts;
}

// Filled by position in served, refused and one row of the table, so a reordered or inserted field
// has to be changed in those places too.
struct Expected {
    Route route;
    int status;  // a refusal's, with its message
    const char* message;
    // Refusals over Host, Origin or a missing key for a page or stream expect the connection to
    // close. A 404, a 405 or a refused command leaves it as the client asked.
    bool keepAlive;
    // Independent of being served: a command that carries only the URL's token is refused with 403
    // yet expected to be authenticated. Refusals over Host or Origin expect false even when the
    // right token was sent.
    bool authenticated;
    // Compared only for rows that expect Route::EVENTS; elsewhere the value is filler.
    StreamPool pool;
    // True only where the page is opened off loopback with the token in its URL; the header or the
    // cookie alone earns no new cookie.
    bool setCookie;
};

// What a served route is given: the connection kept, no cookie, a token holder's stream.
Expected served(Route route, bool authenticated, StreamPool pool = StreamPool::TOKEN, bool setCookie = false) {
    // The connection is fixed as kept, so the served row that sends "Connection: close" spells out
    // its Expected instead of calling this.
    return {route, 0, "", true, authenticated, pool, setCookie};
}
// keepAlive has no default, which makes each refusal state whether the connection survives it.
Expected refused(int status, const char* message, bool keepAlive, bool authenticated = false) {
    return {Route::REFUSED, status, message, keepAlive, authenticated, StreamPool::TOKEN, false};
}

const char kOneHost[] = "a request names one Host and at most one Origin";
const char kNoHost[] = "a request needs a Host header";
const char kNotOurOrigin[] = "requests come from the page's own origin only";
const char kOffMachine[] = "off this machine every request needs the token of the URL";
const char kStreamToken[] = "a page's stream needs the token of the URL";
// Neither the URL's token nor the read cookie is enough for a command. On a read-only server the
// read-only message comes first, with or without the header.
const char kCommandToken[] = "a command needs the right token in X-Quelvo-Token";

struct Row {
    const char* name;
    // A reference, so a setup must outlive the table; the namespace-scope constants above do.
    const Setup& setup;
    const char* request;
    Expected expected;
};

const Row kRows[] = {
    // Every route, on loopback.
    {"the page needs no token on loopback", kLoopback, "GET /" HOST, served(Route::PAGE, false)},
    {"the page with the token: no cookie on loopback", kLoopback, "GET /?token=" URL_TOKEN HOST,
     served(Route::PAGE, true)},
    {"config", kLoopback, "GET /api/config" HOST, served(Route::CONFIG, false)},
    {"metrics", kLoopback, "GET /metrics" HOST, served(Route::METRICS, false)},
    {"no metrics where the source has none", kLinePage, "GET /metrics" HOST, refused(404, "no such page", true)},
    {"a stream with the URL's token", kLoopback, "GET /api/events?token=" URL_TOKEN HOST,
     served(Route::EVENTS, true, StreamPool::TOKEN)},
    {"a stream with the token header", kLoopback, "GET /api/events" HOST "\nX-Quelvo-Token: " URL_TOKEN,
     served(Route::EVENTS, true, StreamPool::TOKEN)},
    {"a stream with the read cookie takes the cookie's place", kLoopback, "GET /api/events" HOST READ_COOKIE,
     served(Route::EVENTS, true, StreamPool::COOKIE)},
    {"a stream with token and cookie takes the token's place", kLoopback,
     "GET /api/events?token=" URL_TOKEN HOST READ_COOKIE, served(Route::EVENTS, true, StreamPool::TOKEN)},
    {"a stream without a token", kLoopback, "GET /api/events" HOST, refused(403, kStreamToken, false)},
    {"a stream with a wrong token", kLoopback, "GET /api/events?token=0123456789abcdef0123456789abcdeF" HOST,
     refused(403, kStreamToken, false)},
    {"a stream with the token cut short", kLoopback, "GET /api/events?token=0123456789abcdef0123456789abcde" HOST,
     refused(403, kStreamToken, false)},
    {"a stream with the token and more", kLoopback, "GET /api/events?token=" URL_TOKEN "0" HOST,
     refused(403, kStreamToken, false)},
    {"a stream with the cookie of another port", kLoopback,
     "GET /api/events" HOST "\nCookie: quelvo-read-9090=" COOKIE_KEY, refused(403, kStreamToken, false)},
    {"a stream with the URL's token as the cookie", kLoopback,
     "GET /api/events" HOST "\nCookie: quelvo-read-8080=" URL_TOKEN, refused(403, kStreamToken, false)},
    {"the cookie among others", kLoopback,
     "GET /api/events" HOST "\nCookie: a=1;  quelvo-read-8080=" COOKIE_KEY "; b=2",
     served(Route::EVENTS, true, StreamPool::COOKIE)},
    {"the token later in the query", kLoopback, "GET /api/events?a=1&token=" URL_TOKEN HOST,
     served(Route::EVENTS, true, StreamPool::TOKEN)},
    {"a key that only ends in token", kLoopback, "GET /api/events?xtoken=" URL_TOKEN HOST,
     refused(403, kStreamToken, false)},
    {"a command with the token header", kLoopback, "POST /api/command" HOST "\nX-Quelvo-Token: " URL_TOKEN,
     served(Route::COMMAND, true)},
    {"a command with the URL's token alone", kLoopback, "POST /api/command?token=" URL_TOKEN HOST,
     refused(403, kCommandToken, true, true)},
    {"a command with the read cookie alone", kLoopback, "POST /api/command" HOST READ_COOKIE,
     refused(403, kCommandToken, true, true)},
    {"a command without a token", kLoopback, "POST /api/command" HOST, refused(403, kCommandToken, true)},
    {"a command on a read-only page", kReadOnly, "POST /api/command" HOST "\nX-Quelvo-Token: " URL_TOKEN,
     refused(403, "this page is read-only", true, true)},
    {"read-only comes before the token", kReadOnly, "POST /api/command" HOST,
     refused(403, "this page is read-only", true)},
    {"the line's page is read-only", kLinePage, "POST /api/command" HOST "\nX-Quelvo-Token: " URL_TOKEN,
     refused(403, "this page is read-only", true, true)},
    {"POST elsewhere", kLoopback, "POST /" HOST, refused(405, "not allowed", true)},
    {"PUT of a command", kLoopback, "PUT /api/command" HOST "\nX-Quelvo-Token: " URL_TOKEN,
     refused(405, "not allowed", true, true)},
    {"HEAD", kLoopback, "HEAD /" HOST, refused(405, "not allowed", true)},
    {"GET of the command route", kLoopback, "GET /api/command" HOST, refused(404, "no such page", true)},
    {"no such page", kLoopback, "GET /nowhere?token=" URL_TOKEN HOST, refused(404, "no such page", true, true)},
    {"no such page, the connection closing", kLoopback, "GET /nowhere" HOST "\nConnection: close",
     refused(404, "no such page", false)},
    {"the config, the connection closing",
     kLoopback,
     "GET /api/config" HOST "\nConnection: close",
     {Route::CONFIG, 0, "", false, false, StreamPool::TOKEN, false}},

    // Host.
    {"two Hosts", kLoopback, "GET /?token=" URL_TOKEN HOST HOST, refused(400, kOneHost, false)},
    {"two Origins", kLoopback, "GET /" HOST "\nOrigin: http://127.0.0.1:8080\nOrigin: http://127.0.0.1:8080",
     refused(400, kOneHost, false)},
    {"no Host", kLoopback, "GET /?token=" URL_TOKEN, refused(400, kNoHost, false)},
    {"an empty Host", kLoopback, "GET /\nHost: ", refused(400, kNoHost, false)},
    {"a Host with an empty port", kLoopback, "GET /\nHost: 127.0.0.1:", refused(400, kNoHost, false)},
    {"a Host with a port of letters", kLoopback, "GET /\nHost: 127.0.0.1:80x", refused(400, kNoHost, false)},
    {"a Host with a port too long", kLoopback, "GET /\nHost: 127.0.0.1:123456", refused(400, kNoHost, false)},
    {"an IPv6 Host left open", kLoopback, "GET /\nHost: [::1:8080", refused(400, kNoHost, false)},
    {"a Host name of other characters", kLoopback, "GET /\nHost: cell_7:8080", refused(400, kNoHost, false)},
    {"a Host of another name, even with the token", kLoopback, "GET /?token=" URL_TOKEN "\nHost: Evil.Example:8080",
     refused(403,
             "this server does not answer to the host 'evil.example'; start serve with --allow-host evil.example to "
             "allow it",
             false)},
    {"localhost in capitals", kLoopback, "GET /\nHost: LOCALHOST:8080", served(Route::PAGE, false)},
    {"IPv6 loopback", kLoopback, "GET /\nHost: [::1]:8080", served(Route::PAGE, false)},
    {"a Host without a port", kLoopback, "GET /\nHost: 127.0.0.1", served(Route::PAGE, false)},

    // Origin.
    {"the page's own origin", kLoopback, "GET /api/config" HOST "\nOrigin: http://127.0.0.1:8080",
     served(Route::CONFIG, false)},
    {"an origin of loopback's other name", kLoopback, "GET /api/config" HOST "\nOrigin: http://localhost:8080",
     served(Route::CONFIG, false)},
    {"an origin of another port", kLoopback,
     "POST /api/command" HOST "\nX-Quelvo-Token: " URL_TOKEN "\nOrigin: http://127.0.0.1:9090",
     refused(403, kNotOurOrigin, false)},
    {"an origin of another host", kLoopback,
     "POST /api/command" HOST "\nX-Quelvo-Token: " URL_TOKEN "\nOrigin: http://evil.example:8080",
     refused(403, kNotOurOrigin, false)},
    {"an https origin", kLoopback, "GET /api/config" HOST "\nOrigin: https://127.0.0.1:8080",
     refused(403, kNotOurOrigin, false)},
    {"the null origin", kLoopback, "GET /api/config" HOST "\nOrigin: null", refused(403, kNotOurOrigin, false)},
    {"an empty origin", kLoopback, "GET /api/config" HOST "\nOrigin: ", refused(403, kNotOurOrigin, false)},
    {"an origin on the default port beside a Host on it", kLoopback,
     "GET /api/config\nHost: 127.0.0.1\nOrigin: http://127.0.0.1", served(Route::CONFIG, false)},
    {"an origin on the default port beside a Host on another", kLoopback,
     "GET /api/config" HOST "\nOrigin: http://127.0.0.1", refused(403, kNotOurOrigin, false)},

    // Off loopback every request shows a key; the page opened by the URL gets the read cookie.
    {"off loopback, no token", kOffLoopback, "GET /\nHost: 10.1.2.3:8080", refused(403, kOffMachine, false)},
    {"off loopback, the config without a token", kOffLoopback, "GET /api/config\nHost: 10.1.2.3:8080",
     refused(403, kOffMachine, false)},
    {"off loopback, a wrong token", kOffLoopback, "GET /?token=wrong\nHost: 10.1.2.3:8080",
     refused(403, kOffMachine, false)},
    {"off loopback, the page by the URL gets the cookie", kOffLoopback,
     "GET /?token=" URL_TOKEN "\nHost: 10.1.2.3:8080", served(Route::PAGE, true, StreamPool::TOKEN, true)},
    {"off loopback, by an allowed name", kOffLoopback, "GET /?token=" URL_TOKEN "\nHost: cell7.plant:8080",
     served(Route::PAGE, true, StreamPool::TOKEN, true)},
    {"off loopback, the token header alone gets no cookie", kOffLoopback,
     "GET /\nHost: 10.1.2.3:8080\nX-Quelvo-Token: " URL_TOKEN, served(Route::PAGE, true)},
    {"off loopback, the cookie alone gets no new one", kOffLoopback, "GET /\nHost: 10.1.2.3:8080" READ_COOKIE,
     served(Route::PAGE, true)},
    {"off loopback, the config with the cookie", kOffLoopback, "GET /api/config\nHost: 10.1.2.3:8080" READ_COOKIE,
     served(Route::CONFIG, true)},
    {"off loopback, a stream with the cookie", kOffLoopback, "GET /api/events\nHost: 10.1.2.3:8080" READ_COOKIE,
     served(Route::EVENTS, true, StreamPool::COOKIE)},
    {"off loopback, a command with the cookie", kOffLoopback, "POST /api/command\nHost: 10.1.2.3:8080" READ_COOKIE,
     refused(403, kCommandToken, true, true)},
    {"off loopback, a command with the token header", kOffLoopback,
     "POST /api/command\nHost: 10.1.2.3:8080\nX-Quelvo-Token: " URL_TOKEN, served(Route::COMMAND, true)},
    {"off loopback, an address it was not reached at", kOffLoopback, "GET /?token=" URL_TOKEN "\nHost: 10.9.9.9:8080",
     refused(403,
             "this server does not answer to the host '10.9.9.9'; start serve with --allow-host 10.9.9.9 to allow it",
             false)},
    {"off loopback, an origin of another port", kOffLoopback,
     "GET /?token=" URL_TOKEN "\nHost: 10.1.2.3:8080\nOrigin: http://10.1.2.3:8081",
     refused(403, kNotOurOrigin, false)},
};

// The facts are built afresh for each row, so rows don't affect one another and may be added in
// any order.
TEST(AccessPolicy, DecidesEachRequestAsItsRowSays) {
    for (const Row& row : kRows) {
        // The rows share the same assertion lines, so the row's name in the failure output is what
        // tells them apart.
        SCOPED_TRACE(row.name);
        AccessDecision got = decideAccess(requestFacts(row.request, row.setup), serverFacts(row.setup));
        const Expected& want = row.expected;
        // Compared as ints so that a failure prints plain numbers. EXPECT rather than ASSERT lets
        // one run report each differing field and still reach the later rows.
        EXPECT_EQ(static_cast<int>(got.route), static_cast<int>(want.route));
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.message, want.message);
        EXPECT_EQ(got.keepAlive, want.keepAlive);
        EXPECT_EQ(got.authenticated, want.authenticated);
        if (want.route == Route::EVENTS) {
            EXPECT_EQ(static_cast<int>(got.pool), static_cast<int>(want.pool));
        }
        // Checked for refusals too, so a refused request that set the cookie would fail its row.
        EXPECT_EQ(got.setCookie, want.setCookie);
    }
}

}  // namespace
