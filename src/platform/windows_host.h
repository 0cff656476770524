#pragma once

// The Windows-only facilities the manager uses, behind one interface. This header is plain C++ so
// that the Win32 implementation compiles without Qt; the rest of the manager reaches Windows only
// through it, and tests drive the Windows backend on Linux through SimulatedWindowsHost.

#include <cstdint>
#include <memory>
#include <string>

namespace tarnis {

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
};

// The host the manager runs on; only built on Windows.
std::shared_ptr<WindowsHost> create_native_windows_host();

} // namespace tarnis
