#pragma once

#include "platform/windows_host.h"

#include <cstdint>
#include <memory>

namespace tarnis {

inline constexpr std::uint32_t WINDOW_STYLE_APP_WINDOW = 0x40000; // WS_EX_APPWINDOW
inline constexpr std::uint32_t WINDOW_STYLE_TOOL_WINDOW = 0x80;   // WS_EX_TOOLWINDOW

// Marks the window as an application window with a taskbar button (and not a tool window, which
// has none), so that hiding it to the tray and showing it again keeps its taskbar entry. Every
// failure is ignored: the window works without the button.
void ensure_taskbar_button(WindowsHost& host, std::uintptr_t window);

// The host whose window calls the desktop uses: the real one on Windows, none elsewhere.
std::shared_ptr<WindowsHost> create_desktop_windows_host();

} // namespace tarnis
