// A small Windows console program for the Wine test of the Win32 host: it prints the arguments its
// C runtime parsed, reports its console, or ends with a chosen exit code. Plain Win32 and C++.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

std::string utf8_hex(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    narrow.resize(std::strlen(narrow.c_str()));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : narrow) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"--argv") {
        // One line per argument; "-" stands for an empty one, which hex would print as nothing.
        for (int i = 2; i < argc; ++i) {
            const std::string hex = utf8_hex(argv[i]);
            std::printf("%s\n", hex.empty() ? "-" : hex.c_str());
        }
        std::fflush(stdout);
        return 0;
    }
    if (mode == L"console") {
        std::printf("%s\n", GetConsoleWindow() == nullptr ? "no-window" : "window");
        std::fflush(stdout);
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(120000);
        return 0;
    }
    if (mode == L"exit" && argc > 2) {
        ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
    }
    return 2;
}
