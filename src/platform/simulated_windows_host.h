#pragma once

#include "platform/windows_host.h"

#include <QString>

#include <mutex>

namespace tarnis {

// A scriptable stand-in for Windows, used to run the Windows backend on Linux in tests. Processes
// are ordinary child processes; fixed "C:\..." paths are mapped below a folder the test chooses.
class SimulatedWindowsHost : public WindowsHost {
public:
    // `fixed_root` receives the fixed Windows paths: "C:\Hollowmark\x" becomes
    // "<fixed_root>/C/Hollowmark/x".
    explicit SimulatedWindowsHost(QString fixed_root = QString());

    bool is_windows() const override;
    std::uint32_t no_window_creation_flags() const override { return 0; }
    bool terminate_process(std::int64_t pid, std::uint32_t exit_code) override;
    std::string fixed_path(const std::string& windows_path) const override;

    void set_is_windows(bool windows);

private:
    QString _fixed_root;
    mutable std::mutex _lock;
    bool _is_windows = true;
};

} // namespace tarnis
