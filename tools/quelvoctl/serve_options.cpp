// The serve command's options: where it listens, how often it reads the
// status, the flags' labels, and the token every command must carry.
#include "serve_options.h"

#include <stdio.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "cell_vocabulary.h"
#include "flag_labels.h"
#include "reconnect_policy.h"

// Turns serve's argument list into a filled ServeOptions, and holds the help text for it.
// parseServeOptions walks the list once, offers each argument first to the broker's own option
// parser and then to the chain of serve's options, and leaves checking of addresses, tokens and
// host names to the helpers above it. The first bad argument ends the walk with a message that
// starts with "serve: "; fields set before it keep their new values, so the options count only
// when the result is true. What depends on several options waits until the walk is over, since
// they may come in any order.
const char* const kServeHelp =
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:8080; port 0: a free one).\n"
    "                      An address other than 127.x.x.x is a plant network: the page\n"
    "                      moves a conveyor, so every request there needs the token\n"
    "  --allow-host NAME   also answer requests that name NAME as their host (a name\n"
    "                      of this machine on the network); loopback's names and the\n"
    "                      --listen address are always answered, no other. Repeatable\n"
    "  --token TOKEN       the token commands must carry (16..128 of A-Z a-z 0-9 - _ . ~,\n"
    "                      at least 8 different ones); without it a random one is made.\n"
    "                      The URL printed on standard output carries it: open that URL\n"
    "  --token-file FILE   the token from the first line of FILE, out of the process list\n"
    "  --interval MS       time between two status reads, however many pages are open\n"
    "                      (default 200, 20..60000)\n"
    "  --labels FILE       names for the flags, a JSON object {\"status1\": \"door open\", ...};\n"
    "                      plcsim's cell model ships tools/plcsim/cell_labels.json\n"
    "  --read-only         serve the page without buttons and refuse every POST\n"
    "  --url-file FILE     also write the URL to FILE once serving\n"
    "  --reopen-max MS     a lost link (PLC_DISCONNECTED, three PLC_TIMEOUT in a row, a\n"
    "                      failed open) is closed and opened again at once, then after\n"
    "                      500 ms, 1 s, 2 s ... up to MS between tries (default 5000,\n"
    "                      500..3600000); nothing is read from it meanwhile, and a\n"
    "                      command gets 503 at once\n"
    "  --no-reopen         keep a lost link as it is, and go on reading it\n"
    "  --broker URL --cell NAME [--topic-prefix P] [--user U --password-file F] [--cafile F]\n"
    "                      also put the cell on an MQTT broker, as bridge does, from this\n"
    "                      process's link (quelvoctl --help bridge); --read-only holds there too\n"
    "  Every command is a POST to /api/command with the token in X-Quelvo-Token; GET\n"
    "  changes nothing. A wrong token, another origin or host, or --read-only gets 403,\n"
    "  bad input 400, a full queue of commands waiting for the PLC or a link that is down\n"
    "  (being reopened) 503 at once; none of them sends anything to the PLC.\n"
    "  GET /metrics gives serve's figures in the Prometheus text format.\n";

namespace {

// Each byte becomes two hexadecimal digits, so a generated token has 32 characters, inside the
// 16..128 that validCharacters asks of a given one.
const size_t kTokenBytes = 16;
// "aaaaaaaaaaaaaaaa" or "0101010101010101" is guessed as soon as tried.
const size_t kTokenDistinctCharacters = 8;

// Writes *host and *port only once the whole text has passed, so a refused text leaves both as
// they were. Port 0 is in range here.
bool parseListen(const std::string& text, std::string* host, int* port) {
    // Splitting at the last colon gives "[::1]:8080" the host "[::1]", which then fails below as a
    // part of more than three characters.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string hostText = text.substr(0, colon);
    long long parsedPort;
    if (!parseInteger(text.substr(colon + 1), 0, 65535, &parsedPort)) return false;
    // A dotted IPv4 address: four numbers 0..255, passed on in their plain
    // decimal form (a resolver may read "010" as octal).
    std::istringstream parts(hostText);
    std::string part, normal;
    int count = 0;
    while (std::getline(parts, part, '.')) {
        long long octet;
        // The length test also refuses zero-padded numbers such as "0001", whose value alone would
        // be in range.
        if (part.size() > 3 || !parseInteger(part, 0, 255, &octet)) return false;
        // count is still 0 at the first part, so a dot goes only before the second and later ones.
        normal += (count++ ? "." : "") + std::to_string(octet);
    }
    // getline yields no empty part after a final dot, so "1.2.3.4." also counts four parts; the
    // look at the last character is what refuses it.
    if (count != 4 || hostText.empty() || hostText.back() == '.') return false;
    *host = normal;
    *port = static_cast<int>(parsedPort);
    return true;
}

// These are the characters a URL may carry without escaping, so the token can go into the printed
// URL as it is. The ranges are spelled out because isalnum would depend on the locale.
bool validCharacters(const std::string& token) {
    if (token.size() < 16 || token.size() > 128) return false;
    for (char c : token) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == '~';
        if (!ok) return false;
    }
    return true;
}

// Case counts: "aA" has two different characters.
size_t distinctCharacters(const std::string& token) { return std::set<char>(token.begin(), token.end()).size(); }

// "" when the token will do; otherwise what is wrong with it, named as given.
std::string tokenProblem(const std::string& token, const std::string& given) {
    if (!validCharacters(token)) return given + " needs 16..128 characters of A-Z a-z 0-9 - _ . ~";
    size_t distinct = distinctCharacters(token);
    if (distinct < kTokenDistinctCharacters) {
        // The message gives the count and where the token came from, but not the token itself, so
        // it does not end up in a terminal log.
        return given + " has " + std::to_string(distinct) + " different characters; a token needs at least " +
               std::to_string(kTokenDistinctCharacters);
    }
    return "";
}

// The first line of the file, without its line end.
bool readTokenFile(const std::string& path, std::string* token) {
    // Binary mode leaves a CR LF line end untranslated on every platform, so the loop below has to
    // take off the '\r'.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, *token);
    // Only the end is trimmed. A blank at the front stays in the token, and validCharacters
    // refuses it later.
    while (!token->empty() && (token->back() == '\r' || token->back() == ' ' || token->back() == '\t')) {
        token->pop_back();
    }
    // An empty file sets the fail and end-of-file bits but not bad, so it counts as read; the
    // empty token is then refused by tokenProblem for its length.
    return !in.bad();
}

// A DNS name or an IPv4 address, or an IPv6 address in brackets, as a Host header names it.
bool validHostName(const std::string& name) {
    // 253 characters is the longest a DNS name can be in text form.
    if (name.empty() || name.size() > 253) return false;
    if (name.front() == '[') {
        // The shortest address that fits is "[::]", four characters.
        if (name.size() < 4 || name.back() != ']') return false;
        // Runs over what is between the brackets. Only the characters are checked, not whether
        // they form an address.
        for (size_t i = 1; i + 1 < name.size(); ++i) {
            char c = name[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return false;
        }
        return true;
    }
    // A colon is not accepted here, so a name given with its port, such as "plant:8080", is
    // refused.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    // The test for '-' also catches a forgotten name: in "--allow-host --read-only" the second
    // option is taken as the value, and refused here.
    return name.front() != '.' && name.front() != '-';
}

}  // namespace

std::string randomToken() {
    std::random_device random;
    std::string token;
    const char* hex = "0123456789abcdef";
    // A draw with too few different digits (about one in 30 million) is drawn again.
    while (token.empty() || distinctCharacters(token) < kTokenDistinctCharacters) {
        token.clear();
        for (size_t i = 0; i < kTokenBytes; ++i) {
            // Only the low eight bits of each draw are used, high half first: 0x3f adds "3f".
            unsigned value = random() & 0xFF;
            token += hex[value >> 4];
            token += hex[value & 15];
        }
    }
    return token;
}

bool parseServeOptions(const std::vector<std::string>& args, ServeOptions* options, std::string* problem) {
    for (size_t i = 0; i < args.size(); ++i) {
        // Gets the index by address so that it can step over a value it has used. True means the
        // argument was one of the broker's, good or bad; a text in *problem marks it as bad.
        if (takeBridgeOption(args, &i, &options->bridge, problem)) {
            if (!problem->empty()) {
                *problem = "serve: " + *problem;
                return false;
            }
            options->onBroker = true;
            continue;
        }
        const std::string& arg = args[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // as a bad argument.
        bool hasValue = i + 1 < args.size();
        if (arg == "--listen" && hasValue) {
            if (!parseListen(args[++i], &options->host, &options->port)) {
                *problem = "serve: --listen needs a dotted IPv4 address and a port, e.g. 127.0.0.1:8080";
                return false;
            }
        } else if (arg == "--interval" && hasValue) {
            // The range also stands as plain text in the message and in kServeHelp; change all
            // three together.
            if (!parseInteger(args[++i], 20, 60000, &options->intervalMs)) {
                *problem = "serve: --interval needs 20..60000 ms";
                return false;
            }
        } else if (arg == "--labels" && hasValue) {
            if (!readFlagLabels(args[++i], &options->labels, problem)) {
                *problem = "serve: " + *problem;
                return false;
            }
        } else if ((arg == "--token" || arg == "--token-file") && hasValue) {
            // An accepted token has at least 16 characters, so a non-empty field means one was
            // already given, by either option.
            if (!options->token.empty()) {
                *problem = "serve: give one --token or --token-file";
                return false;
            }
            std::string given = args[++i];
            std::string named = arg;
            if (arg == "--token") {
                options->token = given;
            } else {
                if (!readTokenFile(given, &options->token)) {
                    *problem = "serve: cannot read the token file " + given;
                    return false;
                }
                // From here on messages name the file, since the option alone would not tell the
                // user where the bad token is.
                named = "the token in " + given;
            }
            *problem = tokenProblem(options->token, named);
            if (!problem->empty()) {
                *problem = "serve: " + *problem;
                return false;
            }
        } else if (arg == "--allow-host" && hasValue) {
            std::string name = args[++i];
            if (!validHostName(name)) {
                *problem = "serve: --allow-host needs a host name, an IPv4 address or a [bracketed] IPv6 address";
                return false;
            }
            // Host names ignore case, so they are kept in one form: "Plant-PC" becomes "plant-pc".
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            options->allowedHosts.push_back(name);
        } else if (arg == "--url-file" && hasValue) {
            options->urlFile = args[++i];
        } else if (arg == "--read-only") {
            options->readOnly = true;
        } else if (arg == "--no-reopen") {
            options->reopen = false;
        } else if (arg == "--reopen-max" && hasValue) {
            // The limits come from reconnect_policy.h, but kServeHelp spells them out as text and
            // must follow any change to them.
            if (!parseInteger(args[++i], kFirstReopenWaitMs, kLongestReopenMaxMs, &options->reopenMaxMs)) {
                *problem = "serve: --reopen-max needs " + std::string(kReopenMaxRange) + " ms";
                return false;
            }
        } else {
            *problem = "serve: bad argument '" + arg + "'";
            return false;
        }
    }
    // Has to wait for the end of the list, as a token option may be the last one. A token is made
    // with --read-only too.
    if (options->token.empty()) options->token = randomToken();
    if (!options->onBroker) return true;
    BridgeOptions& bridge = options->bridge;
    // Copied after the walk so that "--interval 500" reaches the bridge whether it stands before
    // or after the broker's options.
    bridge.intervalMs = options->intervalMs;
    bridge.readOnly = options->readOnly;
    bridge.labels = options->labels;  // the page's own names (its /api/config)
    if (finishBridgeOptions(&bridge, false, problem)) return true;
    *problem = "serve: " + *problem;
    return false;
}
