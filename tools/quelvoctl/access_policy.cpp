// serve's access policy: the Host and the Origin a request names, the key it
// shows, and which route that opens.
#include "access_policy.h"

namespace {

bool sameToken(const std::string& given, const std::string& expected) {
    // Compared in full whatever differs, so the time taken says nothing.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return difference == 0;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// "name" and "port" of a Host header or of an Origin's authority; false when malformed.
bool splitAuthority(const std::string& text, std::string* name, std::string* port) {
    size_t end = 0;
    if (!text.empty() && text[0] == '[') {
        end = text.find(']');
        if (end == std::string::npos) return false;
        ++end;
    } else {
        end = text.find(':');
        if (end == std::string::npos) end = text.size();
    }
    *name = lowerCase(text.substr(0, end));
    *port = "80";
    if (end < text.size()) {
        if (text[end] != ':' || end + 1 == text.size() || text.size() - end > 6) return false;
        *port = text.substr(end + 1);
    }
    if (name->empty()) return false;
    for (char c : *port) {
        if (c < '0' || c > '9') return false;
    }
    for (char c : *name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '[' || c == ']' ||
                  c == ':';
        if (!ok) return false;
    }
    return true;
}

// "token" of a query string such as "a=1&token=T".
std::string queryValue(const std::string& target, const std::string& key) {
    size_t query = target.find('?');
    if (query == std::string::npos) return std::string();
    std::string rest = target.substr(query + 1);
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        std::string pair = rest.substr(at, end - at);
        if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return std::string();
}

std::string cookieValue(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        size_t start = pair.find_first_not_of(' ');
        if (start != std::string::npos && pair.compare(start, name.size() + 1, name + "=") == 0) {
            return pair.substr(start + name.size() + 1);
        }
        at = end + 1;
    }
    return std::string();
}

AccessDecision refused(int status, const std::string& message, bool keepAlive, bool authenticated = false) {
    AccessDecision decision;
    decision.status = status;
    decision.message = message;
    decision.keepAlive = keepAlive;
    decision.authenticated = authenticated;
    return decision;
}

AccessDecision served(Route route, bool keepAlive, bool authenticated) {
    AccessDecision decision;
    decision.route = route;
    decision.keepAlive = keepAlive;
    decision.authenticated = authenticated;
    return decision;
}

}  // namespace

bool isLoopback(const std::string& host) { return host.rfind("127.", 0) == 0; }

std::set<std::string> servedNames(const std::string& listenHost, const std::vector<std::string>& allowedHosts) {
    std::set<std::string> names = {"127.0.0.1", "localhost", "[::1]", listenHost};
    for (const std::string& name : allowedHosts) names.insert(lowerCase(name));
    return names;
}

AccessDecision decideAccess(const RequestFacts& request, const ServerFacts& server) {
    bool keepAlive = request.keepAlive;
    std::string path = request.target.substr(0, request.target.find('?'));
    auto answersTo = [&](const std::string& name) { return server.names.count(name) > 0 || name == request.localName; };
    // A page of another site that a rebinding name points here names that
    // name as Host: only the names this server is reachable by are served.
    std::string hostName, hostPort;
    // Two of either and another server or proxy may read the other one.
    if (request.hosts > 1 || request.origins > 1) {
        return refused(400, "a request names one Host and at most one Origin", false);
    }
    if (!splitAuthority(request.host, &hostName, &hostPort)) {
        return refused(400, "a request needs a Host header", false);
    }
    if (!answersTo(hostName)) {
        return refused(403,
                       "this server does not answer to the host '" + hostName + "'; start serve with --allow-host " +
                           hostName + " to allow it",
                       false);
    }
    // A browser names the page that sent a request; only this server's own pages may.
    if (request.origins > 0) {
        std::string name, port;
        bool ours = request.origin.rfind("http://", 0) == 0 && splitAuthority(request.origin.substr(7), &name, &port) &&
                    answersTo(name) && port == hostPort;
        if (!ours) return refused(403, "requests come from the page's own origin only", false);
    }
    std::string queryToken = queryValue(request.target, "token");
    bool holdsToken = sameToken(request.tokenHeader, server.token) || sameToken(queryToken, server.token);
    bool holdsCookie = sameToken(cookieValue(request.cookies, server.cookieName), server.readToken);
    bool authenticated = holdsToken || holdsCookie;
    if (server.offLoopback && !authenticated) {
        return refused(403, "off this machine every request needs the token of the URL", false);
    }
    if (request.method == "POST" && path == "/api/command") {
        if (server.readOnly) return refused(403, "this page is read-only", keepAlive, authenticated);
        if (!sameToken(request.tokenHeader, server.token)) {
            return refused(403, std::string("a command needs the right token in ") + kTokenHeader, keepAlive,
                           authenticated);
        }
        return served(Route::COMMAND, keepAlive, authenticated);
    }
    if (request.method != "GET") return refused(405, "not allowed", keepAlive, authenticated);
    if (path == "/") {
        AccessDecision page = served(Route::PAGE, keepAlive, authenticated);
        // Off loopback the page's own requests carry the token as a cookie
        // that no other site can send.
        page.setCookie = server.offLoopback && sameToken(queryToken, server.token);
        return page;
    }
    if (path == "/api/config") return served(Route::CONFIG, keepAlive, authenticated);
    if (path == "/metrics" && server.hasMetrics) return served(Route::METRICS, keepAlive, authenticated);
    if (path == "/api/events") {
        // The page has the token; a stream without it would hold a place the operator's page needs.
        if (!authenticated) return refused(403, "a page's stream needs the token of the URL", false);
        AccessDecision stream = served(Route::EVENTS, keepAlive, authenticated);
        stream.pool = holdsToken ? StreamPool::TOKEN : StreamPool::COOKIE;
        return stream;
    }
    return refused(404, "no such page", keepAlive, authenticated);
}
