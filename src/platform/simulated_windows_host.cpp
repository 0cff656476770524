#include "platform/simulated_windows_host.h"

#include <QDir>

#include <csignal>

namespace tarnis {

SimulatedWindowsHost::SimulatedWindowsHost(QString fixed_root) : _fixed_root(std::move(fixed_root)) {}

bool SimulatedWindowsHost::is_windows() const {
    std::lock_guard guard(_lock);
    return _is_windows;
}

void SimulatedWindowsHost::set_is_windows(bool windows) {
    std::lock_guard guard(_lock);
    _is_windows = windows;
}

bool SimulatedWindowsHost::terminate_process(std::int64_t pid, std::uint32_t) {
    // TerminateProcess ends the process at once; SIGKILL is its closest match.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::string SimulatedWindowsHost::fixed_path(const std::string& windows_path) const {
    if (_fixed_root.isEmpty()) {
        return windows_path;
    }
    QString path = QString::fromStdString(windows_path);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':')) {
        path = path.left(1) + path.mid(2);
    }
    return QDir(_fixed_root).filePath(path).toStdString();
}

} // namespace tarnis
