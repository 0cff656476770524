#pragma once

#include <thread>

namespace tarnis {

// Loading the system's font configuration is the largest single cost of the first text a window
// shows: on Linux, fontconfig parses its XML configuration and reads its font caches, 10 to 15 ms
// on our test machines. None of it depends on Qt, so a plain thread (the application's thread
// pool is not there yet) does it while the application object and the window are being built;
// the first text measured on the user-interface thread then finds it done, or waits only for the
// rest. Without fontconfig this does nothing.
//
// Create it before the QApplication; destroying it waits for the helper thread.
class FontConfigurationPreload {
public:
    FontConfigurationPreload();
    ~FontConfigurationPreload();
    FontConfigurationPreload(const FontConfigurationPreload&) = delete;
    FontConfigurationPreload& operator=(const FontConfigurationPreload&) = delete;

private:
    std::thread _thread;
};

} // namespace tarnis
