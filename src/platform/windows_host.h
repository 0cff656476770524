#pragma once

// The Windows-only facilities the manager uses, behind one interface. This header is plain C++ so
// that the Win32 implementation compiles without Qt; the rest of the manager reaches Windows only
// through it, and tests drive the Windows backend on Linux through SimulatedWindowsHost.
// Texts cross the interface as UTF-8.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnis {

// A process handle returned by an elevated launch; 0 stands for none. It stays valid until
// close_handle, also after the process has ended.
using HostProcessHandle = std::uintptr_t;

// Results of wait_for_process, with the values of WaitForSingleObject.
inline constexpr std::uint32_t HOST_WAIT_OBJECT_0 = 0x00000000;
inline constexpr std::uint32_t HOST_WAIT_TIMEOUT = 0x00000102;
inline constexpr std::uint32_t HOST_WAIT_FAILED = 0xFFFFFFFF;

// ERROR_CANCELLED: the user declined the Windows security prompt.
inline constexpr std::uint32_t HOST_ERROR_CANCELLED = 1223;

// What a code-signature check found: `valid`; `invalid` (the signature does not match the file or
// is not trusted); `unsigned_file` (the file carries no signature); `check_failed` (the check could
// not be made, for example because the file could not be read).
enum class CodeSignatureState { valid, invalid, unsigned_file, check_failed };

struct CodeSignatureCheck {
    CodeSignatureState state = CodeSignatureState::check_failed;
    std::uint32_t code = 0;
};

class WindowsHost {
public:
    virtual ~WindowsHost() = default;

    // Whether the manager runs on Windows. Every Windows-only step asks this, not the compiler.
    virtual bool is_windows() const = 0;

    // Creation flags for child processes: suppresses the console window of console programs.
    virtual std::uint32_t no_window_creation_flags() const = 0;

    // Ends a process by id at once, with the given exit code. True when it was ended.
    virtual bool terminate_process(std::int64_t pid, std::uint32_t exit_code) = 0;

    // Maps one of the manager's fixed Windows paths (for example "C:\Hollowmark\Tarnis Manager
    // Logs") to the path used on this host; the real host uses it unchanged.
    virtual std::string fixed_path(const std::string& windows_path) const = 0;

    // The operating system's build number, or nothing when it cannot be read.
    virtual std::optional<std::uint32_t> os_build_number() const = 0;

    // The names of the subkeys of a key under HKEY_CURRENT_USER, in index order, up to the first
    // index that cannot be enumerated; nothing when the key cannot be opened.
    virtual std::optional<std::vector<std::string>>
    current_user_subkeys(const std::string& key_path) const = 0;

    // A string value of a key under HKEY_CURRENT_USER (REG_SZ, or REG_EXPAND_SZ with its variables
    // expanded); nothing when the key or value cannot be read or holds another type.
    virtual std::optional<std::string> current_user_string_value(const std::string& key_path,
                                                                 const std::string& value_name) const = 0;

    // RegCreateKeyExW and RegSetValueExW: writes a REG_SZ value of a key under HKEY_CURRENT_USER,
    // creating the key when it is missing. False on failure (last_error tells why).
    virtual bool set_current_user_string_value(const std::string& key_path, const std::string& value_name,
                                               const std::string& value) = 0;

    // RegDeleteKeyValueW: removes a value of a key under HKEY_CURRENT_USER; a value or key that is
    // already missing counts as removed. False on any other failure (last_error tells why).
    virtual bool delete_current_user_value(const std::string& key_path, const std::string& value_name) = 0;

    // The full path of the running executable; nothing when it cannot be read.
    virtual std::optional<std::string> executable_path() const = 0;

    // WinVerifyTrust on a file's Authenticode signature, without any revocation check (which would
    // need the network); `code` is the result WinVerifyTrust gave, or the error that kept it from
    // giving one.
    virtual CodeSignatureCheck code_signature(const std::string& file) = 0;

    // ShellExecuteExW with the verb "runas", SEE_MASK_NOCLOSEPROCESS, SEE_MASK_FLAG_NO_UI (the shell
    // shows no error box of its own) and SW_HIDE: starts `file`
    // elevated with the command line `parameters` in `directory` (empty: none). Nothing when the
    // launch failed (last_error tells why); otherwise the returned handle, which may be 0.
    virtual std::optional<HostProcessHandle> shell_execute_runas(const std::string& file,
                                                                 const std::string& parameters,
                                                                 const std::string& directory) = 0;

    // GetProcessId: 0 when the handle names no process.
    virtual std::int64_t process_id(HostProcessHandle process) = 0;

    // WaitForSingleObject: HOST_WAIT_OBJECT_0 once the process ended, HOST_WAIT_TIMEOUT, or
    // HOST_WAIT_FAILED (last_error tells why).
    virtual std::uint32_t wait_for_process(HostProcessHandle process, std::uint32_t timeout_ms) = 0;

    // TerminateProcess through the handle; the process ends with `exit_code`.
    virtual bool terminate_handle(HostProcessHandle process, std::uint32_t exit_code) = 0;

    // GetExitCodeProcess; nothing when it failed (last_error tells why).
    virtual std::optional<std::uint32_t> process_exit_code(HostProcessHandle process) = 0;

    virtual void close_handle(HostProcessHandle process) = 0;

    // Gives an existing folder an access list of its own (not inherited) that lets only the current
    // user, the administrators and the system in, passed on to everything created inside it, after
    // checking that the folder is owned by the current user or the administrators. Scripts that are
    // started elevated from the folder can then not be swapped by another local user. False on any
    // failure (last_error tells why).
    virtual bool restrict_folder_to_user_and_administrators(const std::string& folder) = 0;

    // GetWindowLongW with GWL_EXSTYLE: the window's extended style; nothing when it cannot be read.
    virtual std::optional<std::uint32_t> window_extended_style(std::uintptr_t window) = 0;

    // SetWindowLongW with GWL_EXSTYLE, then SetWindowPos with no insert-after window, position and
    // size 0 and the flags 0x37 (no size, move, Z-order change or activation; frame changed) so the
    // new style takes effect. False when either call failed.
    virtual bool set_window_extended_style(std::uintptr_t window, std::uint32_t style) = 0;

    // SetForegroundWindow: asks the system to bring the window to the front.
    virtual bool set_foreground_window(std::uintptr_t window) = 0;

    // The error code of the last failed call of this interface on the calling thread.
    virtual std::uint32_t last_error() const = 0;

    // The system's message text for an error code, as the system gives it (not trimmed).
    virtual std::string error_message(std::uint32_t code) const = 0;
};

// The host the manager runs on; only built on Windows.
std::shared_ptr<WindowsHost> create_native_windows_host();

} // namespace tarnis
