// The serial exchange under Wine (or Windows): the DLL's mitsubishiPlc_getM
// against a plain Win32 client doing the same exchange with a WriteFile and
// blocking ReadFile calls, on the same COM port and peer, in one run; and the
// sleeps quelvo.dll makes meanwhile, counted through its import table.
//   serial_wine_bench COM7 [ROUNDS] [EXCHANGES_PER_ROUND]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quelvo.h"

namespace {

// The getM request of a serial link and the length of its answer.
const unsigned char kGetMRequest[] = {0x02, 0x30, 0x30, 0x31, 0x30, 0x30, 0x31, 0x34, 0x03, 0x35, 0x39};
const DWORD kGetMAnswerSize = 44;
const int kBaudRate = 9600;

volatile LONG sleepCalls = 0;

VOID WINAPI countingSleep(DWORD ms) {
    InterlockedIncrement(&sleepCalls);
    Sleep(ms);
}

DWORD WINAPI countingSleepEx(DWORD ms, BOOL alertable) {
    InterlockedIncrement(&sleepCalls);
    return SleepEx(ms, alertable);
}

// Points quelvo.dll's import slots of Sleep and SleepEx at the counters;
// gives how many slots there were.
int hookSleeps(HMODULE library) {
    BYTE* base = reinterpret_cast<BYTE*>(library);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int hooked = 0;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        auto* named = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk));
        for (; named->u1.AddressOfData; ++named, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(named->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + named->u1.AddressOfData)->Name);
            void* counter = nullptr;
            if (strcmp(name, "Sleep") == 0) counter = reinterpret_cast<void*>(&countingSleep);
            if (strcmp(name, "SleepEx") == 0) counter = reinterpret_cast<void*>(&countingSleepEx);
            if (!counter) continue;
            DWORD was = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(counter);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
            ++hooked;
        }
    }
    return hooked;
}

double nowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::string devicePath(const std::string& port) { return "\\\\.\\" + port; }

// Wine sets size and parity in a call of their own, which a pty refuses when
// nothing else changes: an 8N1 open in between lets the next 7E1 open pass.
void resetLine(const std::string& port) {
    HANDLE h =
        CreateFileA(devicePath(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(h, &dcb)) {
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        SetCommState(h, &dcb);
    }
    CloseHandle(h);
}

// The plain client: the library's line settings and time-outs; an exchange is
// one WriteFile and blocking ReadFile calls for what is still missing, on a
// synchronous handle. Overlapped, the same calls wait on an event instead:
// the least a client pays whose waiting read another thread can end.
class PlainClient {
public:
    explicit PlainClient(bool overlapped) : overlapped_(overlapped) {}
    bool open(const std::string& port) {
        port_ = CreateFileA(devicePath(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            overlapped_ ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (port_ == INVALID_HANDLE_VALUE) return false;
        SetupComm(port_, 1024, 1024);
        DCB dcb;
        memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = kBaudRate;
        dcb.fBinary = 1;
        dcb.ByteSize = 7;
        dcb.Parity = EVENPARITY;
        SetCommState(port_, &dcb);  // a pty under Wine may refuse it; the bytes pass all the same
        COMMTIMEOUTS timeouts = {MAXDWORD, 0, 3000, 0, 0};
        SetCommTimeouts(port_, &timeouts);
        PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        return true;
    }
    bool exchange() {
        DWORD written = 0;
        if (!transfer(true, const_cast<unsigned char*>(kGetMRequest), sizeof kGetMRequest, &written) ||
            written != sizeof kGetMRequest) {
            return false;
        }
        unsigned char answer[kGetMAnswerSize];
        DWORD received = 0;
        while (received < kGetMAnswerSize) {
            DWORD count = 0;
            if (!transfer(false, answer + received, kGetMAnswerSize - received, &count) || count == 0) return false;
            received += count;
        }
        return answer[0] == 0x02;
    }
    void close() {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        if (event_) CloseHandle(event_);
        port_ = INVALID_HANDLE_VALUE;
        event_ = nullptr;
    }

private:
    bool transfer(bool write, unsigned char* data, DWORD length, DWORD* count) {
        if (!overlapped_) {
            return write ? WriteFile(port_, data, length, count, nullptr)
                         : ReadFile(port_, data, length, count, nullptr);
        }
        OVERLAPPED io;
        memset(&io, 0, sizeof io);
        io.hEvent = event_;
        BOOL done = write ? WriteFile(port_, data, length, nullptr, &io) : ReadFile(port_, data, length, nullptr, &io);
        if (!done && GetLastError() != ERROR_IO_PENDING) return false;
        if (!done) WaitForSingleObject(event_, INFINITE);
        return GetOverlappedResult(port_, &io, count, FALSE) != 0;
    }

    bool overlapped_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

// One round of a plain client; false when it could not open the port.
bool runPlain(bool overlapped, const std::string& port, int exchanges, std::vector<double>* samples, int* failures) {
    resetLine(port);
    PlainClient plain(overlapped);
    if (!plain.open(port)) return false;
    for (int i = 0; i < exchanges; ++i) {
        double start = nowMs();
        bool ok = plain.exchange();
        double end = nowMs();
        if (ok) {
            samples->push_back(end - start);
        } else {
            ++*failures;
        }
    }
    plain.close();
    return true;
}

struct Figures {
    double median, p10, p90;
};

Figures figuresOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

void printRow(const char* what, const Figures& f, size_t count) {
    printf("  %-44s median %7.3f ms   p10 %7.3f   p90 %7.3f   (%zu exchanges)\n", what, f.median, f.p10, f.p90, count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: serial_wine_bench COM_PORT [ROUNDS] [EXCHANGES_PER_ROUND]\n");
        return 2;
    }
    std::string port = argv[1];
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    int perRound = argc > 3 ? atoi(argv[3]) : 200;
    if (rounds < 1 || perRound < 1) return 2;

    HMODULE library = GetModuleHandleA("quelvo.dll");
    int hooked = library ? hookSleeps(library) : 0;
    std::string address = port + ":" + std::to_string(kBaudRate);
    std::vector<double> libraryMs, plainMs, overlappedMs;
    LONG sleepsInExchanges = 0;
    int failures = 0;
    // Rounds alternate between the two clients, each with a fresh open, so
    // that a drift of the machine falls on both.
    for (int round = 0; round < rounds; ++round) {
        resetLine(port);
        PlcHandle handle = -1;
        PlcResult opened = mitsubishiPlc_open(&handle, address.c_str());
        if (opened != PLC_OK) {
            fprintf(stderr, "mitsubishiPlc_open(%s) gave %d\n", address.c_str(), static_cast<int>(opened));
            return 1;
        }
        char text[161];
        LONG before = sleepCalls;
        for (int i = 0; i < perRound; ++i) {
            double start = nowMs();
            PlcResult result = mitsubishiPlc_getM(handle, text);
            double end = nowMs();
            if (result == PLC_OK) {
                libraryMs.push_back(end - start);
            } else {
                ++failures;
            }
        }
        sleepsInExchanges += sleepCalls - before;
        mitsubishiPlc_close(handle);

        if (!runPlain(false, port, perRound, &plainMs, &failures) ||
            !runPlain(true, port, perRound, &overlappedMs, &failures)) {
            fprintf(stderr, "the plain client cannot open %s\n", port.c_str());
            return 1;
        }
    }
    if (libraryMs.empty() || plainMs.empty() || overlappedMs.empty()) {
        fprintf(stderr, "no exchange succeeded\n");
        return 1;
    }
    Figures lib = figuresOf(libraryMs);
    Figures raw = figuresOf(plainMs);
    Figures rawOverlapped = figuresOf(overlappedMs);
    printf("serial getM over %s (%d-bit DLL), %d rounds of %d exchanges per client, interleaved\n", port.c_str(),
           static_cast<int>(sizeof(void*) * 8), rounds, perRound);
    printRow("quelvo mitsubishiPlc_getM", lib, libraryMs.size());
    printRow("plain Win32 client (WriteFile, blocking ReadFile)", raw, plainMs.size());
    printRow("plain Win32 client, overlapped", rawOverlapped, overlappedMs.size());
    printf("  ratio of medians, library / plain client:     %.3f   (goal <= 1.2)\n", lib.median / raw.median);
    printf("  ratio of medians, library / overlapped client: %.3f\n", lib.median / rawOverlapped.median);
    printf(
        "  sleeps on the serial exchange path:            %ld in %zu exchanges   (goal 0; Sleep/SleepEx, %d import "
        "slots of quelvo.dll counted)\n",
        static_cast<long>(sleepsInExchanges), libraryMs.size(), hooked);
    if (failures > 0) printf("  failed exchanges: %d\n", failures);
    return failures > 0 ? 1 : 0;
}
