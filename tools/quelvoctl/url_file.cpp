// The URL file: made new, private, then renamed into place.
#include "url_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <vector>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// "PATH.tmp-1a2b3c4d": a name nobody else can have made in advance.
std::string temporaryName(const std::string& path) {
    std::random_device random;
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".tmp-%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    return path + suffix;
}

const int kNameTries = 8;

#ifdef _WIN32
std::wstring widened(const std::string& text) {
    int wide = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(wide > 0 ? wide : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], wide);
    return out;
}

// A new file whose one entry lets this user read, write and delete it.
HANDLE createPrivateFile(const std::wstring& path) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return INVALID_HANDLE_VALUE;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!ok) return INVALID_HANDLE_VALUE;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    EXPLICIT_ACCESSW access;
    memset(&access, 0, sizeof access);
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return INVALID_HANDLE_VALUE;
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    LocalFree(acl);
    return file;
}
#endif

}  // namespace

bool writeUrlFile(const std::string& path, const std::string& text) {
#ifdef _WIN32
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::wstring temporary = widened(temporaryName(path));
        HANDLE file = createPrivateFile(temporary);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return false;
        }
        DWORD written = 0;
        bool ok =
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
        CloseHandle(file);
        // The move replaces what is at path, a link itself and not its target.
        ok = ok && MoveFileExW(temporary.c_str(), widened(path).c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!ok) DeleteFileW(temporary.c_str());
        return ok;
    }
    return false;
#else
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string temporary = temporaryName(path);
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // The mode asked for, whatever the umask.
        bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = close(fd) == 0 && ok;
        // rename() replaces a link at path itself, never what it points to.
        ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok) unlink(temporary.c_str());
        return ok;
    }
    return false;
#endif
}
