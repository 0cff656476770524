/*
 * Sets the taskbar-button style bits through a WindowsHost and picks the desktop's host at compile
 * time: the native one on Windows builds, none elsewhere.
 */
#include "platform/window_activation.h"

#include <QtGlobal>

namespace tarnis {

void ensure_taskbar_button(WindowsHost& host, std::uintptr_t window) {
    if (!host.is_windows() || window == 0) {
        return;
    }
    const std::optional<std::uint32_t> style = host.window_extended_style(window);
    if (!style) {
        return;
    }
    // For example, style 0x80 becomes (0x80 | 0x40000) & ~0x80 = 0x40000.
    host.set_window_extended_style(window, (*style | WINDOW_STYLE_APP_WINDOW) & ~WINDOW_STYLE_TOOL_WINDOW);
}

std::shared_ptr<WindowsHost> create_desktop_windows_host() {
#ifdef Q_OS_WIN
    return create_native_windows_host();
#else
    return nullptr;
#endif
}

} // namespace tarnis
