// Win32 side of the platform seam: Win32 and standard C++ only, so that the MinGW cross compiler can
// check it on Linux.

#include "platform/windows_host.h"

#include <algorithm>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>

namespace tarnis {

// The host constants equal the Win32 values, so wait results pass through without translation; if
// either side changes, the build fails here.
static_assert(HOST_WAIT_OBJECT_0 == WAIT_OBJECT_0 && HOST_WAIT_TIMEOUT == WAIT_TIMEOUT &&
                  HOST_WAIT_FAILED == WAIT_FAILED,
              "wait results are passed through unchanged");
// Callers compare last_error directly with HOST_ERROR_CANCELLED, which works only while the two
// codes agree.
static_assert(HOST_ERROR_CANCELLED == ERROR_CANCELLED, "the declined prompt is reported with its own code");

namespace {

// Error codes are captured right after the failing call, so that nothing in between (allocation,
// text conversion) can overwrite the thread's last error before the backend asks for it.
thread_local std::uint32_t captured_error = 0;

// Stores the thread's GetLastError in captured_error, which is the value last_error later answers;
// each thread keeps its own value because captured_error is thread_local.
void capture_last_error() {
    captured_error = static_cast<std::uint32_t>(GetLastError());
}

// Converts in two passes: the first asks MultiByteToWideChar for the length, and the second fills
// a buffer of exactly that size. Empty input or a failed size query gives an empty string.
std::wstring to_wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// The counterpart of to_wide takes an explicit length instead of relying on a terminator, so
// callers pass counts that leave out any trailing zero. A zero length or a failed conversion gives
// an empty string.
std::string to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// A security identifier in its "S-1-5-..." form; empty when it cannot be converted.
std::wstring sid_text(PSID sid) {
    // The string the system allocates is copied and then released with LocalFree, so the caller
    // owns only the returned std::wstring.
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// The security identifier of the user this process runs as.
std::optional<std::wstring> current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        capture_last_error();
        return std::nullopt;
    }
    DWORD size = 0;
    // The first call only reports the needed size and fails on purpose for lack of a buffer; its
    // result is ignored, and size stays 0 if the token cannot be queried at all.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    // The size > 0 test keeps the second call from running on an empty buffer.
    const BOOL read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    if (!read) {
        capture_last_error();
    }
    // The token is closed on both paths, which is why the error was captured before this point.
    CloseHandle(token);
    if (!read) {
        return std::nullopt;
    }
    std::wstring text = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    // An empty text means ConvertSidToStringSidW failed, and its error is captured here.
    if (text.empty()) {
        capture_last_error();
        return std::nullopt;
    }
    return text;
}

// Reverses the cast in shell_execute_runas: HostProcessHandle carries the HANDLE's bits unchanged.
HANDLE as_handle(HostProcessHandle process) {
    return reinterpret_cast<HANDLE>(process);
}

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

// GetVersionExW reports the version the executable's manifest asks for; RtlGetVersion does not.
std::optional<std::uint32_t> build_from_rtl() {
    // RtlGetVersion is looked up by name in the already loaded ntdll.dll. A failure at any step
    // gives nothing rather than a guessed build number.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) {
        return std::nullopt;
    }
    FARPROC proc = GetProcAddress(ntdll, "RtlGetVersion");
    if (!proc) {
        return std::nullopt;
    }
    // The cast goes through void* to turn the generic FARPROC into the specific function type.
    auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(proc));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    // RtlGetVersion returns an NTSTATUS, where 0 means success.
    if (rtl_get_version(&info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(info.dwBuildNumber);
}

// Codes that mean WinVerifyTrust could not judge the file, as opposed to judging it untrusted.
bool signature_check_could_not_run(LONG status) {
    // These codes describe the verification machinery or its inputs, not the file's signature, so
    // they map to check_failed.
    switch (static_cast<HRESULT>(status)) {
    case TRUST_E_PROVIDER_UNKNOWN:
    case TRUST_E_ACTION_UNKNOWN:
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_REVOCATION_OFFLINE:
    case CRYPT_E_NO_REVOCATION_CHECK:
    case E_OUTOFMEMORY:
    case E_INVALIDARG:
        return true;
    // For example, a missing file comes as 2 (ERROR_FILE_NOT_FOUND) or as 0x80070002, whose
    // facility is FACILITY_WIN32; both count as check_failed. Trust and certificate codes belong
    // to other facilities and fall through to invalid.
    default:
        // Errors of the system rather than of the signature: the file could not be opened or read.
        // They come as HRESULTs or as plain system error codes.
        return HRESULT_FACILITY(static_cast<HRESULT>(status)) == FACILITY_WIN32 ||
               (status > 0 && status < 0x10000);
    }
}

CodeSignatureCheck verify_file_signature(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation lists and OCSP answers would be fetched from the network at every start.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // VERIFY keeps provider state open in the WINTRUST_DATA. The second call below, with
    // WTD_STATEACTION_CLOSE, releases that state and has to follow every verify, whatever its
    // result.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE: no interactive user, so the provider never shows anything.
    const HWND no_user = static_cast<HWND>(INVALID_HANDLE_VALUE);
    const LONG status = WinVerifyTrust(no_user, &action, &data);
    // The thread's error is read right after the verify call, before the close call can replace
    // it; it is later used to tell an unreadable file from an unsigned one.
    const DWORD detail = GetLastError();
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(no_user, &action, &data);

    CodeSignatureCheck check;
    // The code defaults to WinVerifyTrust's own status; only the unreadable-file branch replaces
    // it with the thread's error.
    check.code = static_cast<std::uint32_t>(status);
    if (status == ERROR_SUCCESS) {
        check.state = CodeSignatureState::valid;
    } else if (static_cast<HRESULT>(status) == TRUST_E_NOSIGNATURE) {
        // "No signature" is also what a file that could not be read reports; the thread's error tells
        // them apart.
        const auto reason = static_cast<HRESULT>(detail);
        // These reasons confirm that the file was read and carries no signature; ERROR_SUCCESS
        // means no further detail was set. Any other reason, such as a sharing violation, makes
        // the check count as failed, with that reason as the code.
        if (reason == TRUST_E_NOSIGNATURE || reason == TRUST_E_SUBJECT_FORM_UNKNOWN ||
            reason == TRUST_E_PROVIDER_UNKNOWN || reason == ERROR_SUCCESS) {
            check.state = CodeSignatureState::unsigned_file;
        } else {
            check.state = CodeSignatureState::check_failed;
            check.code = static_cast<std::uint32_t>(detail);
        }
    } else if (static_cast<HRESULT>(status) == TRUST_E_SUBJECT_FORM_UNKNOWN) {
        // A file of a form that the providers cannot sign is reported as unsigned, not as invalid.
        check.state = CodeSignatureState::unsigned_file;
    } else if (signature_check_could_not_run(status)) {
        check.state = CodeSignatureState::check_failed;
    } else {
        // What remains is a verdict on the signature itself, such as an untrusted root or a digest
        // that does not match the file.
        check.state = CodeSignatureState::invalid;
    }
    return check;
}

// Each method wraps one or a few Win32 calls. Where a method records a failure, it stores the
// error in captured_error before any cleanup runs, so last_error names the failing call and not a
// later CloseHandle or text conversion.
class Win32Host final : public WindowsHost {
public:
    bool is_windows() const override { return true; }

    std::uint32_t no_window_creation_flags() const override { return CREATE_NO_WINDOW; }

    bool terminate_process(std::int64_t pid, std::uint32_t exit_code) override {
        // Ids of 0 and below are rejected without a system call, and the captured error is left as
        // it was.
        if (pid <= 0) {
            return false;
        }
        // Only PROCESS_TERMINATE access is requested; if the process cannot be opened, that error
        // is captured.
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (!process) {
            capture_last_error();
            return false;
        }
        const BOOL ended = TerminateProcess(process, exit_code);
        if (!ended) {
            capture_last_error();
        }
        // The handle is closed only after the error has been captured, because CloseHandle could
        // overwrite the thread's last error.
        CloseHandle(process);
        return ended != FALSE;
    }

    std::string fixed_path(const std::string& windows_path) const override { return windows_path; }

    std::optional<std::uint32_t> os_build_number() const override { return build_from_rtl(); }

    std::optional<std::vector<std::string>> current_user_subkeys(const std::string& key_path) const override {
        HKEY key = nullptr;
        const LONG opened =
            RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(key_path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key);
        if (opened != ERROR_SUCCESS) {
            // Registry functions return their error instead of setting the thread's last error, so
            // the returned code is stored directly.
            captured_error = static_cast<std::uint32_t>(opened);
            return std::nullopt;
        }
        std::vector<std::string> names;
        // Enumeration stops at the first status that is not success, normally ERROR_NO_MORE_ITEMS
        // at the end; any other error also ends the list, quietly, with the names read so far.
        for (DWORD index = 0;; ++index) {
            // Registry key names are at most 255 characters.
            wchar_t name[256];
            // length goes in as the buffer size in characters, terminator included, and comes back
            // as the name length without it, which is what to_utf8 receives.
            DWORD length = 256;
            const LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                break;
            }
            names.push_back(to_utf8(name, length));
        }
        RegCloseKey(key);
        return names;
    }

    std::optional<std::string> current_user_string_value(const std::string& key_path,
                                                         const std::string& value_name) const override {
        const std::wstring key = to_wide(key_path);
        const std::wstring value = to_wide(value_name);
        // RRF_RT_REG_SZ alone also takes REG_EXPAND_SZ values, expanded; asking for REG_EXPAND_SZ
        // without RRF_NOEXPAND is refused with ERROR_INVALID_PARAMETER.
        constexpr DWORD FLAGS = RRF_RT_REG_SZ;
        DWORD bytes = 0;
        // With no buffer, RegGetValueW answers only the size it needs, in bytes.
        LONG status =
            RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), FLAGS, nullptr, nullptr, &bytes);
        std::wstring data;
        // An expanded value may need more room than the first answer said; ask again until it fits.
        for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; ++attempt) {
            // One extra wchar_t beyond the reported size leaves room for a terminator. bytes is
            // reset to the full buffer size because each call overwrites it.
            data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
            bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), FLAGS, nullptr, data.data(),
                                  &bytes);
            // At most four sized reads follow the first query (attempts 0 to 3). If the value
            // keeps growing, ERROR_MORE_DATA remains and the read fails; a first query that fails
            // some other way skips the loop.
            if (status != ERROR_MORE_DATA || attempt == 3) {
                break;
            }
        }
        if (status != ERROR_SUCCESS) {
            captured_error = static_cast<std::uint32_t>(status);
            return std::nullopt;
        }
        // The returned size includes the terminating zero.
        std::size_t length = std::min<std::size_t>(bytes / sizeof(wchar_t), data.size());
        // Example: "abc" reports 8 bytes, so the buffer holds 5 characters. The read returns 8
        // bytes, length is min(4, 5) = 4, and trimming the trailing zero leaves 3. Every trailing
        // zero is trimmed, not just one.
        while (length > 0 && data[length - 1] == L'\0') {
            --length;
        }
        return to_utf8(data.data(), length);
    }

    bool set_current_user_string_value(const std::string& key_path, const std::string& value_name,
                                       const std::string& value) override {
        HKEY key = nullptr;
        // RegCreateKeyExW opens the key when it exists and otherwise creates every missing part of
        // the path, asking only for KEY_SET_VALUE access.
        LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(key_path).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            captured_error = static_cast<std::uint32_t>(status);
            return false;
        }
        // An empty value is written as a lone terminating zero (2 bytes), so it reads back as an
        // empty string.
        const std::wstring data = to_wide(value);
        // REG_SZ data is stored with its terminating zero.
        status = RegSetValueExW(key, to_wide(value_name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        // The key is closed before the status is checked; the status is a local return value, so
        // closing cannot change it.
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            captured_error = static_cast<std::uint32_t>(status);
            return false;
        }
        return true;
    }

    bool delete_current_user_value(const std::string& key_path, const std::string& value_name) override {
        const LONG status =
            RegDeleteKeyValueW(HKEY_CURRENT_USER, to_wide(key_path).c_str(), to_wide(value_name).c_str());
        // ERROR_FILE_NOT_FOUND covers both a missing key and a missing value, so deleting the same
        // value twice still reports success.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            captured_error = static_cast<std::uint32_t>(status);
            return false;
        }
        return true;
    }

    std::optional<std::string> executable_path() const override {
        // Long paths: grow the buffer until the name fits.
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            // GetModuleFileNameW truncates without failing when the buffer is short and then
            // returns the buffer size, so a length below the size is the only sign that the whole
            // path fit.
            const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) {
                captured_error = static_cast<std::uint32_t>(GetLastError());
                return std::nullopt;
            }
            if (length < buffer.size()) {
                return to_utf8(buffer.data(), length);
            }
            // Doubling from MAX_PATH (260) gives 520, 1040 and so on up to 33280. Once the size
            // reaches 32768, a result that still fills the buffer is reported as
            // ERROR_INSUFFICIENT_BUFFER.
            if (buffer.size() >= 32768) {
                captured_error = ERROR_INSUFFICIENT_BUFFER;
                return std::nullopt;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    CodeSignatureCheck code_signature(const std::string& file) override {
        return verify_file_signature(to_wide(file));
    }

    std::optional<HostProcessHandle> shell_execute_runas(const std::string& file,
                                                         const std::string& parameters,
                                                         const std::string& directory) override {
        const std::wstring wide_file = to_wide(file);
        const std::wstring wide_parameters = to_wide(parameters);
        const std::wstring wide_directory = to_wide(directory);

        // The shell may hand the launch to shell extensions, which expect COM on the thread.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        // No error box of the shell's own: the launch runs off the UI thread, possibly while the
        // manager is hidden, and the caller reports the failure with its code.
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        info.lpFile = wide_file.c_str();
        // Empty strings are passed as null pointers rather than as empty strings.
        info.lpParameters = wide_parameters.empty() ? nullptr : wide_parameters.c_str();
        info.lpDirectory = wide_directory.empty() ? nullptr : wide_directory.c_str();
        info.nShow = SW_HIDE;
        const BOOL launched = ShellExecuteExW(&info);
        // The error is captured before CoUninitialize, which could change the thread's last error.
        if (!launched) {
            capture_last_error();
        }
        // CoUninitialize is paired only with a successful CoInitializeEx. S_FALSE, meaning COM was
        // already initialized on this thread, counts as success and still needs the pair;
        // RPC_E_CHANGED_MODE does not.
        if (SUCCEEDED(com)) {
            CoUninitialize();
        }
        if (!launched) {
            return std::nullopt;
        }
        // hProcess can be null even after a successful launch when no new process was started, and
        // that null becomes handle 0.
        return reinterpret_cast<HostProcessHandle>(info.hProcess);
    }

    std::int64_t process_id(HostProcessHandle process) override {
        // Handle 0 answers 0 without a call and leaves the captured error unchanged; a failing
        // GetProcessId also returns 0, but with its error captured.
        if (process == 0) {
            return 0;
        }
        const DWORD pid = GetProcessId(as_handle(process));
        if (pid == 0) {
            capture_last_error();
        }
        return static_cast<std::int64_t>(pid);
    }

    std::uint32_t wait_for_process(HostProcessHandle process, std::uint32_t timeout_ms) override {
        // The Win32 result is returned as it is; the static_asserts at the top make it equal to
        // the HOST_WAIT constants.
        const DWORD result = WaitForSingleObject(as_handle(process), timeout_ms);
        if (result == WAIT_FAILED) {
            capture_last_error();
        }
        return static_cast<std::uint32_t>(result);
    }

    bool terminate_handle(HostProcessHandle process, std::uint32_t exit_code) override {
        const BOOL ended = TerminateProcess(as_handle(process), exit_code);
        if (!ended) {
            capture_last_error();
        }
        return ended != FALSE;
    }

    std::optional<std::uint32_t> process_exit_code(HostProcessHandle process) override {
        DWORD code = 0;
        if (!GetExitCodeProcess(as_handle(process), &code)) {
            capture_last_error();
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(code);
    }

    void close_handle(HostProcessHandle process) override {
        // Handle 0 is skipped, so closing the result of a launch that returned no handle does
        // nothing.
        if (process != 0) {
            CloseHandle(as_handle(process));
        }
    }

    bool restrict_folder_to_user_and_administrators(const std::string& folder) override {
        const std::wstring path = to_wide(folder);
        // The user's SID text is needed twice: for the owner check and as the third entry of the
        // new access list.
        const std::optional<std::wstring> user = current_user_sid();
        if (!user) {
            return false;
        }
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR current = nullptr;
        // Only the owner is requested. owner points into current, which is why current is freed
        // only after the comparison below.
        DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, nullptr, nullptr, &current);
        if (status != ERROR_SUCCESS) {
            captured_error = status;
            return false;
        }
        // A folder that another user created keeps that user's right to change its access list.
        const bool owned = sid_text(owner) == *user || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
        LocalFree(current);
        if (!owned) {
            captured_error = ERROR_ACCESS_DENIED;
            return false;
        }
        // Protected (P): nothing inherited from the parent; OICI: passed on to files and folders.
        const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + *user + L")";
        // The system (SY), the administrators (BA) and the current user each get an allow entry
        // (A) with full file access (FA).
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
            capture_last_error();
            return false;
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        // dacl points into descriptor, so descriptor is freed only after SetNamedSecurityInfoW has
        // used it.
        if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
            capture_last_error();
            LocalFree(descriptor);
            return false;
        }
        // PROTECTED_DACL_SECURITY_INFORMATION blocks inheritance from the parent folder. The
        // owner, group and SACL arguments are null because only the DACL is set.
        status = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr);
        LocalFree(descriptor);
        if (status != ERROR_SUCCESS) {
            captured_error = status;
            return false;
        }
        return true;
    }

    std::optional<std::uint32_t> window_extended_style(std::uintptr_t window) override {
        // GetWindowLongW returns 0 both for a real zero style and on failure. The last error is
        // therefore cleared first, and a zero counts as a failure only when an error was set by
        // the call.
        SetLastError(0);
        const LONG style = GetWindowLongW(reinterpret_cast<HWND>(window), GWL_EXSTYLE);
        if (style == 0 && GetLastError() != 0) {
            capture_last_error();
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(style);
    }

    bool set_window_extended_style(std::uintptr_t window, std::uint32_t style) override {
        const HWND handle = reinterpret_cast<HWND>(window);
        SetLastError(0);
        // SetWindowLongW returns the previous style, which can legitimately be 0; the cleared last
        // error tells that case apart from a failure.
        if (SetWindowLongW(handle, GWL_EXSTYLE, static_cast<LONG>(style)) == 0 && GetLastError() != 0) {
            capture_last_error();
            return false;
        }
        constexpr UINT FRAME_CHANGE_ONLY =
            SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
        static_assert(FRAME_CHANGE_ONLY == 0x37);
        // Changes to frame-related style bits take effect only after SetWindowPos with
        // SWP_FRAMECHANGED, which here neither moves, resizes, reorders nor activates the window.
        if (!SetWindowPos(handle, nullptr, 0, 0, 0, 0, FRAME_CHANGE_ONLY)) {
            capture_last_error();
            return false;
        }
        return true;
    }

    bool set_foreground_window(std::uintptr_t window) override {
        return SetForegroundWindow(reinterpret_cast<HWND>(window)) != FALSE;
    }

    // Answers the value that the last recorded failure on this thread stored, not GetLastError, so
    // calls made since then, including successful ones, do not change it.
    std::uint32_t last_error() const override { return captured_error; }

    std::string error_message(std::uint32_t code) const override {
        wchar_t* buffer = nullptr;
        // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, hence the cast of
        // &buffer and the LocalFree below. IGNORE_INSERTS leaves %1-style placeholders as text,
        // since no arguments are supplied.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        // A code with no system message gives length 0 and an empty string; otherwise the text
        // keeps the system's trailing line break.
        if (length == 0 || !buffer) {
            return {};
        }
        std::string text = to_utf8(buffer, length);
        LocalFree(buffer);
        return text;
    }
};

} // namespace

// Each call makes a new, independent host; all hosts on a thread share the thread-local captured
// error.
std::shared_ptr<WindowsHost> create_native_windows_host() {
    return std::make_shared<Win32Host>();
}

} // namespace tarnis
