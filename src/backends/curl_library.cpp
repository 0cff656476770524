#include "backends/curl_library.h"

#ifndef Q_OS_WIN
#include <QFile>

#include <dlfcn.h>

namespace tarnis {

namespace {

// Set by the build from the library it compiled against, for example "libcurl.so.4".
constexpr const char* CURL_LIBRARY_FILE = TARNIS_CURL_SONAME;

struct LoadedCurl {
    CurlLibrary library;
    QString error;
    bool ok = false;
};

LoadedCurl load_curl_library() {
    LoadedCurl result;
    const QString file_name = QString::fromLatin1(CURL_LIBRARY_FILE);
    const QString package_hint =
        QStringLiteral("Install the system package that provides %1 (on Debian and Ubuntu: libcurl4).")
            .arg(file_name);
    // The handle stays open for the life of the process, as the entry points are kept.
    void* handle = dlopen(CURL_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        result.error = QStringLiteral("libcurl could not be loaded (%1). %2")
                           .arg(QString::fromLocal8Bit(dlerror()), package_hint);
        return result;
    }
#define TARNIS_CURL_RESOLVED(member, function)                                                               \
    result.library.member = reinterpret_cast<decltype(result.library.member)>(dlsym(handle, #function));     \
    if (!result.library.member) {                                                                            \
        dlclose(handle);                                                                                     \
        result.error = QStringLiteral("libcurl %1 lacks the function %2. %3")                                \
                           .arg(file_name, QStringLiteral(#function), package_hint);                         \
        return result;                                                                                       \
    }
    TARNIS_CURL_ENTRY_POINTS(TARNIS_CURL_RESOLVED)
#undef TARNIS_CURL_RESOLVED
    // Global set-up is not thread-safe in every libcurl; the function-local static runs it once.
    if (const CURLcode code = result.library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        result.error = QStringLiteral("libcurl could not be initialised (%1).")
                           .arg(QString::fromUtf8(result.library.easy_strerror(code)));
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace

const CurlLibrary* curl_library(QString* error) {
    static const LoadedCurl loaded = load_curl_library();
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

} // namespace tarnis
#endif
