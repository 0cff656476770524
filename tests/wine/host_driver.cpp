// Runs the Win32 implementation of WindowsHost against the real Win32 calls (under Wine here).
// Plain Win32 and C++, like the host itself. Usage: tarnis-host-driver <request file>; the request
// file holds lines "<name> <UTF-8 text as hex>" (the registry paths the manager uses, and command
// lines to start the argv child with). Every check prints "ok <group>.<check>" or
// "fail <group>.<check> <details>", every group ends with "end <group>", figures go out as
// "fact <name> <value>" and the child's parsed arguments as "argv <row> <hex>" lines.

#include "platform/windows_host.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

using tarnis::CodeSignatureState;
using tarnis::HostProcessHandle;
using tarnis::WindowsHost;

namespace {

// Converts UTF-8 to UTF-16 in two passes. The first call, with no buffer, measures the wide
// length, and the second call fills a string of that size. The length is passed explicitly rather
// than as -1, so no terminator is counted and the result has no trailing null. Empty input returns
// at once, because a zero length would make the measuring call fail.
std::wstring wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// The inverse of wide(), using the same measure-then-fill passes. For example, L"Ubuntu" measures
// 6 bytes and fills a 6-byte string with no terminator. Called on a wchar_t array, it converts
// only up to that array's first null.
std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                        nullptr);
    return result;
}

// Decodes two hex digits per byte, for example "4869" to "Hi". An odd trailing digit is dropped,
// because the loop needs both characters of a pair, and an empty input gives an empty string.
std::string from_hex(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return text;
}

// Formats a figure for the output lines: number(3010) gives "3010" and number(128, true) gives
// "0x80", with uppercase digits. Thirty-two bytes hold the 20 decimal digits of the largest value.
std::string number(unsigned long long value, bool hex = false) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), hex ? "0x%llX" : "%llu", value);
    return buffer;
}

// Flushes after every result, so lines already printed reach the reader of the output even if a
// later step hangs or the process ends abruptly.
void check(const std::string& name, bool passed, const std::string& details = {}) {
    if (passed) {
        std::printf("ok %s\n", name.c_str());
    } else {
        std::printf("fail %s %s\n", name.c_str(), details.c_str());
    }
    std::fflush(stdout);
}

// Does not flush; the next check() or end_group() call pushes the line out.
void fact(const std::string& name, const std::string& value) {
    std::printf("fact %s %s\n", name.c_str(), value.c_str());
}

void end_group(const std::string& group) {
    std::printf("end %s\n", group.c_str());
    std::fflush(stdout);
}

// Writes registry fixtures with the plain API, so that the host's reads are checked against data
// it did not write itself.
void write_fixture_value(const std::wstring& key_path, const std::wstring& name, DWORD type,
                         const std::wstring& data) {
    // RegCreateKeyExW opens the key if it exists and otherwise creates it together with any
    // missing parent keys on the path.
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                    nullptr);
    // When both name and data are empty, only the key is created. The stored size counts the
    // terminating null: "Ubuntu" is 6 characters, so it is written as 14 bytes.
    if (!name.empty() || !data.empty()) {
        RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

// info stays zeroed and started stays false when CreateProcessW fails, so callers must test
// started before using the handles.
struct Child {
    PROCESS_INFORMATION info{};
    bool started = false;
};

// Starts the argv child with `arguments` after its quoted path, with the given creation flags and
// its standard output into `output` (a pipe) when asked for.
Child start_child(const std::wstring& child, const std::wstring& arguments, DWORD flags,
                  HANDLE output = nullptr) {
    // Quoting the path keeps a path with spaces as one argument for the child. The child then sees
    // its own path at argv[0] and `arguments` from argv[1] on. The Unicode CreateProcessW may
    // write into the command-line buffer, which is why a writable string is passed.
    std::wstring command_line = L"\"" + child + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // Standard handles are replaced only when a pipe is given, and handle inheritance is switched
    // on only then, so the pipe's write end reaches the child.
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    Child result;
    result.started = CreateProcessW(child.c_str(), command_line.data(), nullptr, nullptr, output != nullptr,
                                    flags, nullptr, nullptr, &startup, &result.info) != FALSE;
    return result;
}

// Runs the child to its end and gives its standard output and exit code.
std::pair<std::string, DWORD> run_child(WindowsHost& host, const std::wstring& child,
                                        const std::wstring& arguments) {
    // The pipe is created inheritable so the child can receive its write end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return {"", 0xFFFFFFFF};
    }
    // The read end is then excluded from inheritance, so the child receives only the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    Child started = start_child(child, arguments, host.no_window_creation_flags(), write_end);
    // The parent's copy of the write end must be closed here. Otherwise ReadFile below would never
    // see end-of-pipe once the child exits, and the loop would block forever.
    CloseHandle(write_end);
    std::string output;
    if (started.started) {
        char buffer[4096];
        DWORD got = 0;
        // Output is read to the end before the wait below, so a child that fills the pipe buffer
        // is never stuck waiting for a reader. The loop stops when ReadFile fails after the last
        // write end closes.
        while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            output.append(buffer, got);
        }
    }
    CloseHandle(read_end);
    // 0xFFFFFFFF is returned when the child never started, as it is when the pipe cannot be
    // created. If the 30-second wait times out, GetExitCodeProcess reports STILL_ACTIVE instead of
    // an exit code.
    DWORD code = 0xFFFFFFFF;
    if (started.started) {
        WaitForSingleObject(started.info.hProcess, 30000);
        GetExitCodeProcess(started.info.hProcess, &code);
        CloseHandle(started.info.hThread);
        CloseHandle(started.info.hProcess);
    }
    return {output, code};
}

// Cuts the driver's own path at its last backslash: "C:\t\driver.exe" gives "C:\t". A path longer
// than MAX_PATH comes back truncated.
std::wstring folder_of_module() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring module(path, length);
    return module.substr(0, module.find_last_of(L'\\'));
}

// Checks the host's simple facts. The check expects the no-window flag to be exactly
// CREATE_NO_WINDOW and expects a fixed path to come back unchanged.
void check_basics(WindowsHost& host) {
    check("basics.is_windows", host.is_windows());
    check("basics.no_window_flags", host.no_window_creation_flags() == CREATE_NO_WINDOW,
          number(host.no_window_creation_flags(), true));
    const std::string fixed = "C:\\Hollowmark\\Tarnis Manager Logs";
    check("basics.fixed_path", host.fixed_path(fixed) == fixed, host.fixed_path(fixed));
    const auto build = host.os_build_number();
    wchar_t text[64];
    DWORD bytes = sizeof(text);
    // The size passed to RegGetValueW is in bytes, 128 for 64 wide characters.
    const LONG read = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                   L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, text, &bytes);
    // When the registry read fails, "?" never equals a formatted number, so the build check fails
    // rather than passing by default.
    const std::string registry_build = read == ERROR_SUCCESS ? narrow(text) : "?";
    // The host's build must be at least 7600 and must match the registry text exactly; for
    // example, 19045 passes only against "19045".
    check("basics.build_number", build && *build >= 7600 && number(*build) == registry_build,
          (build ? number(*build) : "none") + " registry " + registry_build);
    if (build) {
        fact("build_number", number(*build));
    }
    end_group("basics");
}

void check_registry_reads(WindowsHost& host, const std::string& lxss_key, const std::string& name_value) {
    // Where WSL keeps its distributions, written as WSL writes them; the manager's own path for it
    // comes in the request, so a wrong path there fails here.
    const std::wstring lxss = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
    // Removes leftovers from earlier runs first, so the subkey list holds exactly the three keys
    // written below.
    RegDeleteTreeW(HKEY_CURRENT_USER, lxss.c_str());
    const std::wstring first = L"{0b1c7c2e-0000-4000-8000-000000000001}";
    const std::wstring second = L"{0b1c7c2e-0000-4000-8000-000000000002}";
    const std::wstring third = L"{0b1c7c2e-0000-4000-8000-000000000003}";
    write_fixture_value(lxss + L"\\" + first, L"DistributionName", REG_SZ, L"Ubuntu");
    write_fixture_value(lxss + L"\\" + second, L"DistributionName", REG_EXPAND_SZ, wide("Übuntü-測試 22.04"));
    // Both name and data are empty, so this only creates the third key; values are added to it
    // further down.
    write_fixture_value(lxss + L"\\" + third, L"", REG_SZ, L"");
    // A DWORD value on the first key gives the host a value that is not text, for the
    // number_is_not_text check.
    const DWORD version = 2;
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, (lxss + L"\\" + first).c_str(), 0, KEY_SET_VALUE, &key);
    RegSetValueExW(key, L"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), sizeof(version));
    RegCloseKey(key);
    // A value of 3000 characters, 6002 bytes with its terminator, to see that long text comes back
    // whole.
    const std::wstring long_text(3000, L'x');
    write_fixture_value(lxss + L"\\" + third, L"BasePath", REG_SZ, long_text);
    // An expandable string that contains an environment variable, checked after expansion below.
    write_fixture_value(lxss + L"\\" + third, L"PackageFamilyName", REG_EXPAND_SZ, L"%SystemRoot%\\tarnis");

    // Names are sorted before comparing, so the check does not depend on the order in which keys
    // are enumerated.
    const auto subkeys = host.current_user_subkeys(lxss_key);
    std::vector<std::string> names = subkeys ? *subkeys : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected{narrow(first), narrow(second), narrow(third)};
    check("registry.subkeys", subkeys && names == expected,
          subkeys ? number(subkeys->size()) + " names" : "error " + number(host.last_error()));

    // Builds each value path as the requested key, a backslash, then the subkey name.
    const auto value_of = [&](const std::wstring& subkey, const std::string& name) {
        return host.current_user_string_value(lxss_key + "\\" + narrow(subkey), name);
    };
    const auto ubuntu = value_of(first, name_value);
    check("registry.string_value", ubuntu && *ubuntu == "Ubuntu", ubuntu.value_or("none"));
    const auto expand = value_of(second, name_value);
    check("registry.expand_string_non_ascii", expand && *expand == "Übuntü-測試 22.04",
          expand.value_or("none"));
    const auto long_value = value_of(third, "BasePath");
    check("registry.long_value", long_value && *long_value == narrow(long_text),
          long_value ? number(long_value->size()) : "none");
    const auto expanded = value_of(third, "PackageFamilyName");
    wchar_t system_root[MAX_PATH];
    GetEnvironmentVariableW(L"SystemRoot", system_root, MAX_PATH);
    // The expected text is expanded from the driver's own SystemRoot environment variable.
    check("registry.expand_string_expanded", expanded && *expanded == narrow(system_root) + "\\tarnis",
          expanded.value_or("none"));
    // The third key has no value under the requested name. The error is read right after the call,
    // before any other host call can replace it.
    const auto missing_value = value_of(third, name_value);
    const std::uint32_t missing_value_error = host.last_error();
    check("registry.missing_value", !missing_value && missing_value_error == ERROR_FILE_NOT_FOUND,
          number(missing_value_error));
    // The DWORD must be refused with ERROR_UNSUPPORTED_TYPE rather than turned into text.
    const auto dword = value_of(first, "Version");
    const std::uint32_t dword_error = host.last_error();
    check("registry.number_is_not_text", !dword && dword_error == ERROR_UNSUPPORTED_TYPE,
          number(dword_error));
    // A key that exists but has no subkeys must give an empty list, which differs from the missing
    // key's empty optional below.
    const auto leaf = host.current_user_subkeys(lxss_key + "\\" + narrow(third));
    check("registry.no_subkeys", leaf && leaf->empty());
    const auto missing_key = host.current_user_subkeys(lxss_key + "\\Missing");
    const std::uint32_t missing_key_error = host.last_error();
    check("registry.missing_key", !missing_key && missing_key_error == ERROR_FILE_NOT_FOUND,
          number(missing_key_error));
    // Registry key names do not depend on case, so the all-lowercase path must still list all
    // three subkeys.
    std::string lower = lxss_key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const auto any_case = host.current_user_subkeys(lower);
    check("registry.any_case", any_case && any_case->size() == 3);
    // Removes the fixtures so they do not outlast the test.
    RegDeleteTreeW(HKEY_CURRENT_USER, lxss.c_str());
    end_group("registry");
}

void check_run_once(WindowsHost& host, const std::string& run_once_key, const std::string& value_name,
                    const std::string& command) {
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
    // Removes any value left by an earlier run, so the first write below starts from an absent
    // value.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), wide(value_name).c_str());
    // Reads the value directly with RRF_NOEXPAND, so the raw stored text and its type are
    // compared. Any failure, including data larger than the 1024-character buffer, reads as
    // "<missing>".
    const auto registered_value = [&](DWORD* type) -> std::wstring {
        wchar_t data[1024];
        DWORD bytes = sizeof(data);
        const LONG status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), wide(value_name).c_str(),
                                         RRF_RT_ANY | RRF_NOEXPAND, type, data, &bytes);
        return status == ERROR_SUCCESS ? std::wstring(data) : std::wstring(L"<missing>");
    };
    // Writes a stale value first, so the next write must overwrite an existing value.
    check("run_once.register", host.set_current_user_string_value(run_once_key, value_name, "outdated"),
          number(host.last_error()));
    check("run_once.replace", host.set_current_user_string_value(run_once_key, value_name, command),
          number(host.last_error()));
    DWORD type = REG_NONE;
    const std::wstring stored = registered_value(&type);
    // The value must have the exact command text and be stored as REG_SZ.
    check("run_once.stored_as_windows_sees_it", stored == wide(command) && type == REG_SZ,
          narrow(stored) + " type " + number(type));
    const auto read_back = host.current_user_string_value(run_once_key, value_name);
    check("run_once.read_back", read_back && *read_back == command);
    check("run_once.remove", host.delete_current_user_value(run_once_key, value_name),
          number(host.last_error()));
    check("run_once.removed", registered_value(&type) == L"<missing>");
    // Deleting a value that is already gone is expected to report success.
    check("run_once.remove_missing", host.delete_current_user_value(run_once_key, value_name),
          number(host.last_error()));
    // Deleting from a key that does not exist is expected to report success as well.
    check("run_once.remove_from_missing_key",
          host.delete_current_user_value(run_once_key + "\\Missing", value_name), number(host.last_error()));
    end_group("run_once");
}

void check_processes(WindowsHost& host, const std::wstring& child) {
    // With the no-window flags, the child must report that it has no console window. rfind(..., 0)
    // == 0 tests that the output starts with "no-window".
    const auto [console, console_code] = run_child(host, child, L"console");
    check("process.no_console_window", console.rfind("no-window", 0) == 0 && console_code == 0,
          console + " " + number(console_code));

    Child exiting = start_child(child, L"exit 3010", host.no_window_creation_flags());
    // The raw process handle is passed to the host reinterpreted as a HostProcessHandle.
    const auto exiting_handle = reinterpret_cast<HostProcessHandle>(exiting.info.hProcess);
    check("process.started", exiting.started, number(GetLastError()));
    check("process.id",
          host.process_id(exiting_handle) == static_cast<std::int64_t>(exiting.info.dwProcessId));
    check("process.wait", host.wait_for_process(exiting_handle, 20000) == tarnis::HOST_WAIT_OBJECT_0);
    const auto exit_code = host.process_exit_code(exiting_handle);
    check("process.exit_code", exit_code && *exit_code == 3010, exit_code ? number(*exit_code) : "none");
    // The host receives only the process handle, so the thread handle is closed directly.
    CloseHandle(exiting.info.hThread);
    host.close_handle(exiting_handle);

    // The "sleep" child sleeps for 120 seconds, far past the 50 ms wait, so that wait must time
    // out.
    Child sleeping = start_child(child, L"sleep", host.no_window_creation_flags());
    const auto sleeping_handle = reinterpret_cast<HostProcessHandle>(sleeping.info.hProcess);
    check("process.wait_timeout", host.wait_for_process(sleeping_handle, 50) == tarnis::HOST_WAIT_TIMEOUT);
    const auto running = host.process_exit_code(sleeping_handle);
    // A running process must report STILL_ACTIVE as its exit code.
    check("process.still_active", running && *running == STILL_ACTIVE, running ? number(*running) : "none");
    check("process.terminate_handle", host.terminate_handle(sleeping_handle, 77));
    check("process.ended_by_handle",
          host.wait_for_process(sleeping_handle, 20000) == tarnis::HOST_WAIT_OBJECT_0);
    const auto terminated = host.process_exit_code(sleeping_handle);
    check("process.terminated_exit_code", terminated && *terminated == 77,
          terminated ? number(*terminated) : "none");
    CloseHandle(sleeping.info.hThread);
    host.close_handle(sleeping_handle);

    // Terminated by id with code 88, then read back through the plain API rather than through the
    // host.
    Child by_id = start_child(child, L"sleep", host.no_window_creation_flags());
    check("process.terminate_by_id", host.terminate_process(by_id.info.dwProcessId, 88),
          number(host.last_error()));
    WaitForSingleObject(by_id.info.hProcess, 20000);
    DWORD by_id_code = 0;
    GetExitCodeProcess(by_id.info.hProcess, &by_id_code);
    check("process.terminated_by_id_exit_code", by_id_code == 88, number(by_id_code));
    CloseHandle(by_id.info.hThread);
    CloseHandle(by_id.info.hProcess);

    // Process id 0 must be refused, and handle 0 must give id 0.
    check("process.terminate_no_id", !host.terminate_process(0, 1));
    check("process.id_of_no_handle", host.process_id(0) == 0);
    // 0x7FFC is a handle value the driver never opened, so the wait must fail with
    // ERROR_INVALID_HANDLE.
    const std::uint32_t wait_on_nothing = host.wait_for_process(0x7FFC, 10);
    check("process.wait_on_invalid_handle",
          wait_on_nothing == tarnis::HOST_WAIT_FAILED && host.last_error() == ERROR_INVALID_HANDLE,
          number(wait_on_nothing, true) + " error " + number(host.last_error()));
    end_group("process");
}

// Launches the child through the host's runas path with the driver's folder as working directory.
// The child's exit code 4242 must come back through the returned handle.
void check_elevated(WindowsHost& host, const std::wstring& folder, const std::wstring& child) {
    const auto handle = host.shell_execute_runas(narrow(child), "exit 4242", narrow(folder));
    check("elevated.launch", handle && *handle != 0, number(host.last_error()));
    if (handle && *handle != 0) {
        check("elevated.process_id", host.process_id(*handle) > 0);
        check("elevated.wait", host.wait_for_process(*handle, 20000) == tarnis::HOST_WAIT_OBJECT_0);
        const auto code = host.process_exit_code(*handle);
        check("elevated.exit_code", code && *code == 4242, code ? number(*code) : "none");
        host.close_handle(*handle);
    }
    // The second launch passes an empty working directory. It is ended with HOST_ERROR_CANCELLED
    // as the exit code, which must then read back.
    const auto sleeping = host.shell_execute_runas(narrow(child), "sleep", "");
    check("elevated.launch_sleeping", sleeping && *sleeping != 0, number(host.last_error()));
    if (sleeping && *sleeping != 0) {
        check("elevated.terminate", host.terminate_handle(*sleeping, tarnis::HOST_ERROR_CANCELLED));
        host.wait_for_process(*sleeping, 20000);
        const auto code = host.process_exit_code(*sleeping);
        check("elevated.terminated_exit_code", code && *code == tarnis::HOST_ERROR_CANCELLED,
              code ? number(*code) : "none");
        host.close_handle(*sleeping);
    }
    end_group("elevated");
}

void check_errors(WindowsHost& host, const std::wstring& folder) {
    // Launching a file that does not exist must fail with ERROR_FILE_NOT_FOUND.
    const auto missing = host.shell_execute_runas(narrow(folder + L"\\missing.exe"), "", "");
    const std::uint32_t error = host.last_error();
    check("errors.missing_file_launch", !missing && error == ERROR_FILE_NOT_FOUND, number(error));
    const std::string text = host.error_message(ERROR_FILE_NOT_FOUND);
    // The message text is expected to end in CR LF.
    check("errors.message_text", text.size() > 2 && text.substr(text.size() - 2) == "\r\n", text);
    // find_last_not_of drops the trailing CR and LF. For text made only of those characters it
    // returns npos, and npos + 1 wraps to 0, giving an empty fact.
    fact("missing_file_message", text.substr(0, text.find_last_not_of("\r\n") + 1));
    check("errors.access_denied_text", !host.error_message(ERROR_ACCESS_DENIED).empty());
    // This code is expected to have no message text; the details show any text that does come
    // back.
    check("errors.unknown_code_has_no_text", host.error_message(0x2FFFFFFF).empty(),
          host.error_message(0x2FFFFFFF));
    // Terminating an unused process id is expected to fail with ERROR_INVALID_PARAMETER.
    const bool ended = host.terminate_process(0x7FFFFFF0, 1);
    check("errors.terminate_missing_id", !ended && host.last_error() == ERROR_INVALID_PARAMETER,
          number(host.last_error()));
    end_group("errors");
}

void check_folder_restriction(WindowsHost& host, const std::wstring& folder) {
    const std::wstring restricted = folder + L"\\restricted";
    // The result is not checked, so a folder left by an earlier run is simply reused.
    CreateDirectoryW(restricted.c_str(), nullptr);
    const bool done = host.restrict_folder_to_user_and_administrators(narrow(restricted));
    check("folder.restrict", done, number(host.last_error()));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetNamedSecurityInfoW(restricted.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (read == ERROR_SUCCESS) {
        // The control flags are read for the SE_DACL_PROTECTED bit reported below.
        GetSecurityDescriptorControl(descriptor, &control, &revision);
    }
    // The entries, in order, by their holders' identifiers.
    std::vector<std::wstring> holders;
    // When the read fails, dacl stays null and the loop runs zero times, which leaves holders
    // empty.
    for (DWORD index = 0; dacl && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (GetAce(dacl, index, &entry)) {
            // Each entry is read as an access-allowed entry to reach its identifier at SidStart.
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
                holders.emplace_back(text);
                LocalFree(text);
            }
        }
    }
    // The current user's identifier, taken from the process token, is the last holder expected.
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char user_buffer[256];
    DWORD user_size = sizeof(user_buffer);
    std::wstring user;
    if (GetTokenInformation(token, TokenUser, user_buffer, user_size, &user_size)) {
        wchar_t* text = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid, &text);
        user = text ? text : L"";
        LocalFree(text);
    }
    CloseHandle(token);
    // The expected order is the two fixed identifiers first and then the current user.
    const std::vector<std::wstring> expected{L"S-1-5-18", L"S-1-5-32-544", user};
    std::string found;
    for (const std::wstring& holder : holders) {
        // Joins the identifiers with a comma after each one, trailing comma included.
        found += narrow(holder) + ",";
    }
    // Wine answers with an access list made from the folder's Unix mode bits, not the one that was
    // set, so the list is reported rather than checked.
    fact("folder_access_list_as_set", read == ERROR_SUCCESS && holders == expected ? "true" : "false");
    fact("folder_access_list_read", found);
    fact("folder_access_list_protected", (control & SE_DACL_PROTECTED) != 0 ? "true" : "false");
    // The access list points into the descriptor, so freeing the descriptor once releases both.
    if (descriptor) {
        LocalFree(descriptor);
    }
    // Restricting a folder that does not exist must fail with ERROR_FILE_NOT_FOUND.
    const bool missing = host.restrict_folder_to_user_and_administrators(narrow(folder + L"\\missing"));
    check("folder.missing", !missing && host.last_error() == ERROR_FILE_NOT_FOUND, number(host.last_error()));
    end_group("folder");
}

void check_window(WindowsHost& host) {
    // Wine's display-less driver, so that windows exist without an X server.
    write_fixture_value(L"Software\\Wine\\Drivers", L"Graphics", REG_SZ, L"null");
    // The class uses DefWindowProcW, so the window needs no message handling of its own.
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TarnisHostDriver";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"TarnisHostDriver", L"driver", WS_OVERLAPPEDWINDOW, 0, 0,
                                  200, 100, nullptr, nullptr, window_class.hInstance, nullptr);
    check("window.created", window != nullptr, number(GetLastError()));
    const auto handle = reinterpret_cast<std::uintptr_t>(window);
    const auto style = host.window_extended_style(handle);
    check("window.read_style", style && (*style & WS_EX_TOOLWINDOW) != 0,
          style ? number(*style, true) : "none");
    // Adds WS_EX_APPWINDOW, removes WS_EX_TOOLWINDOW and keeps every other bit; for example, 0x80
    // becomes 0x40000.
    const std::uint32_t wanted =
        ((style ? *style : 0) | WS_EX_APPWINDOW) & ~static_cast<std::uint32_t>(WS_EX_TOOLWINDOW);
    check("window.write_style", host.set_window_extended_style(handle, wanted), number(host.last_error()));
    const auto written = host.window_extended_style(handle);
    check("window.style_written",
          written && (*written & WS_EX_APPWINDOW) != 0 && (*written & WS_EX_TOOLWINDOW) == 0,
          written ? number(*written, true) : "none");
    // Bringing the window to the foreground is only reported, not checked.
    fact("set_foreground_window", host.set_foreground_window(handle) ? "true" : "false");
    // Window handle 0 must fail with ERROR_INVALID_WINDOW_HANDLE.
    check("window.no_window",
          !host.window_extended_style(0) && host.last_error() == ERROR_INVALID_WINDOW_HANDLE,
          number(host.last_error()));
    DestroyWindow(window);
    end_group("window");
}

void check_signature(WindowsHost& host, const std::wstring& folder) {
    wchar_t own[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    // The driver's own executable is expected to be reported as unsigned, with code 0x800B0100.
    const auto unsigned_file = host.code_signature(narrow(std::wstring(own, length)));
    check("signature.unsigned_executable",
          unsigned_file.state == CodeSignatureState::unsigned_file && unsigned_file.code == 0x800B0100,
          number(static_cast<int>(unsigned_file.state)) + " " + number(unsigned_file.code, true));
    const auto missing = host.code_signature(narrow(folder + L"\\missing.exe"));
    // A missing file must give check_failed. The state is printed as its integer value next to the
    // code.
    check("signature.missing_file", missing.state == CodeSignatureState::check_failed,
          number(static_cast<int>(missing.state)) + " " + number(missing.code, true));
    end_group("signature");
}

void run_quoting(const std::vector<std::pair<std::string, std::string>>& rows, WindowsHost& host,
                 const std::wstring& child) {
    for (const auto& [row, command_line] : rows) {
        // Each row's command line follows "--argv", so the child prints one hex line per argument
        // it parsed.
        const auto [output, code] = run_child(host, child, L"--argv " + wide(command_line));
        std::size_t start = 0;
        // Relays every line of the child's output; a last line with no newline runs to the end of
        // the output. Empty output relays nothing, leaving only the argv-end line.
        while (start < output.size()) {
            std::size_t end = output.find('\n', start);
            if (end == std::string::npos) {
                end = output.size();
            }
            std::string line = output.substr(start, end - start);
            // Strips the CR that the child's text-mode output puts before each newline.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::printf("argv %s %s\n", row.c_str(), line.c_str());
            start = end + 1;
        }
        // Closes each row with the child's exit code, 0xFFFFFFFF if the child never started.
        std::printf("argv-end %s %lu\n", row.c_str(), static_cast<unsigned long>(code));
    }
    std::fflush(stdout);
    end_group("quoting");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarnis-host-driver <request file>\n");
        return 2;
    }
    std::map<std::string, std::string> request;
    std::vector<std::pair<std::string, std::string>> quoting_rows;
    // The file is opened in binary mode, so a CR before each newline is kept and removed just
    // below.
    std::ifstream file(argv[1], std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Lines without a space are skipped.
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, blank);
        const std::string rest = line.substr(blank + 1);
        // "quote <row> <hex>" lines keep their file order, and every duplicate runs again. A row
        // with no hex part gets an empty command line.
        if (name == "quote") {
            const std::size_t second = rest.find(' ');
            quoting_rows.emplace_back(rest.substr(0, second),
                                      second == std::string::npos ? "" : from_hex(rest.substr(second + 1)));
        } else {
            // Every other line goes into the map, where a later line with the same name replaces
            // an earlier one.
            request[name] = from_hex(rest);
        }
    }
    // All groups share this one host instance.
    const std::shared_ptr<WindowsHost> host = tarnis::create_native_windows_host();
    const std::wstring folder = folder_of_module();
    // The argv child is expected next to the driver.
    const std::wstring child = folder + L"\\tarnis-argv-child.exe";

    check_basics(*host);
    // operator[] gives an empty string for any name missing from the request, so the group still
    // runs and its checks report the failures.
    check_registry_reads(*host, request["lxss_key"], request["distribution_name_value"]);
    check_run_once(*host, request["run_once_key"], request["run_once_value"], request["run_once_command"]);
    check_processes(*host, child);
    check_elevated(*host, folder, child);
    check_errors(*host, folder);
    check_folder_restriction(*host, folder);
    check_window(*host);
    check_signature(*host, folder);
    run_quoting(quoting_rows, *host, child);
    // "done" is printed only after every group has finished.
    std::printf("done\n");
    return 0;
}
