// Who may have what of a page that serve serves: a pure function from the
// facts of one request, and of the server it reached, to what is served.
#pragma once

#include <set>
#include <string>
#include <vector>

// The header that carries the token of the URL on a page's own requests.
constexpr char kTokenHeader[] = "X-Quelvo-Token";

// What the server answers to and who holds which key; the same for every request.
struct ServerFacts {
    // The names it is reachable by (loopback's, the address it listens on,
    // each --allow-host), lower case; the address a connection reached is one too.
    std::set<std::string> names;
    std::string token;       // the URL's: reads and commands
    std::string cookieName;  // the read cookie's, and what it carries: reads alone
    std::string readToken;
    bool readOnly = false;
    bool offLoopback = false;  // listening beyond this machine: every request shows a key
    bool hasMetrics = false;
};

// What one request says of itself.
struct RequestFacts {
    std::string method;  // as on the request line: "GET", "POST", ...
    std::string target;  // the path and its query
    int hosts = 0;       // how many Host headers, and the first one's value
    std::string host;
    int origins = 0;  // how many Origin headers, and the first one's value
    std::string origin;
    std::string localName;    // the address the connection reached, "[...]" for IPv6
    std::string tokenHeader;  // the first kTokenHeader's value
    std::string cookies;      // the first Cookie header's value
    bool keepAlive = false;   // whether it asks to keep the connection
};

enum class Route { REFUSED, PAGE, CONFIG, METRICS, EVENTS, COMMAND };
// A stream's place: a holder of the token's, or the read cookie's, which
// never takes a token holder's place (a cookie goes to every port of the host).
enum class StreamPool { TOKEN, COOKIE };

struct AccessDecision {
    Route route = Route::REFUSED;
    // A refusal's status and the message of its JSON.
    int status = 0;
    std::string message;
    // Whether the connection stays open after the answer.
    bool keepAlive = false;
    // The request showed the token or the read cookie (a connection that did
    // gives its place up last).
    bool authenticated = false;
    StreamPool pool = StreamPool::TOKEN;  // EVENTS
    bool setCookie = false;               // PAGE: hand the read cookie to a page opened off loopback
};

AccessDecision decideAccess(const RequestFacts& request, const ServerFacts& server);

// The names a server that listens on listenHost answers to besides the address a connection reached.
std::set<std::string> servedNames(const std::string& listenHost, const std::vector<std::string>& allowedHosts);
bool isLoopback(const std::string& host);
