// Win32 side of the platform seam: Win32 and standard C++ only, so that the MinGW cross compiler can
// check it on Linux.

#include "platform/windows_host.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tarnis {

namespace {

class Win32Host final : public WindowsHost {
public:
    bool is_windows() const override { return true; }

    std::uint32_t no_window_creation_flags() const override { return CREATE_NO_WINDOW; }

    bool terminate_process(std::int64_t pid, std::uint32_t exit_code) override {
        if (pid <= 0) {
            return false;
        }
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (!process) {
            return false;
        }
        const BOOL ended = TerminateProcess(process, exit_code);
        CloseHandle(process);
        return ended != FALSE;
    }

    std::string fixed_path(const std::string& windows_path) const override { return windows_path; }
};

} // namespace

std::shared_ptr<WindowsHost> create_native_windows_host() {
    return std::make_shared<Win32Host>();
}

} // namespace tarnis
