// Host names to IPv4 addresses, through the system's resolver.
#include "host_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "cell_vocabulary.h"

namespace {

// The first IPv4 address the resolver gives for name; empty with the
// resolver's words in *reason when there is none.
std::string firstIpv4(const std::string& name, std::string* reason) {
#ifdef _WIN32
    WSADATA data;
    // Winsock counts its starts: this one is paired with the WSACleanup() below. A failed start
    // needs no cleanup, hence the early return.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        *reason = "the socket library did not start";
        return "";
    }
#endif
    addrinfo hints = {};
    // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid. Naming one
    // socket type keeps an address from being listed once for each type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    std::string dotted;
    if (status != 0) {
        *reason = gai_strerror(status);
    } else {
        char text[INET_ADDRSTRLEN] = "";
        const sockaddr_in* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (inet_ntop(AF_INET, &first->sin_addr, text, sizeof text)) dotted = text;
        if (dotted.empty()) *reason = "its address could not be written out";
        freeaddrinfo(found);
    }
#ifdef _WIN32
    WSACleanup();
#endif
    return dotted;
}

}  // namespace

// The name has to be the beginning of address, as the rest is kept by length: localhost is 9
// characters, so localhost:5020 keeps :5020 behind the dotted address. On failure *opened is left
// alone.
bool libraryAddress(const CellKind& kind, const std::string& address, std::string* opened, std::string* problem) {
    std::string name = hostNameOf(kind, address);
    if (name.empty()) {
        *opened = address;
        return true;
    }
    std::string reason;
    std::string dotted = firstIpv4(name, &reason);
    if (dotted.empty()) {
        *problem = "cannot resolve the host name '" + name + "' to an IPv4 address: " + reason;
        return false;
    }
    *opened = dotted + address.substr(name.size());
    return true;
}
