/*
 * Fills a ZipLibrary table of libzip function pointers, once per process. On Windows the pointers
 * are the directly linked functions; elsewhere the library file named by the build is opened with
 * dlopen and each entry point is resolved with dlsym, failing with a message that names the
 * missing piece and a package hint. zip_library() caches the outcome, success or error, in a
 * function-local static, so a failed load is not retried and each later call gets the same table
 * or the same error.
 */
#include "backends/zip_library.h"

#ifndef Q_OS_WIN
#include <QFile>

#include <dlfcn.h>
#endif

namespace tarnis {

namespace {

#ifndef Q_OS_WIN
// Set by the build from the library it compiled against, for example "libzip.so.4".
constexpr const char* ZIP_LIBRARY_FILE = TARNIS_LIBZIP_SONAME;
#endif

} // namespace

bool load_zip_library(const QString& file_name, ZipLibrary* library, QString* error) {
#ifdef Q_OS_WIN
    Q_UNUSED(file_name);
    Q_UNUSED(error);
// Each X(member, function) expands to one assignment of the linked function's address.
#define TARNIS_ZIP_LINKED(member, function) library->member = &::function;
    TARNIS_ZIP_ENTRY_POINTS(TARNIS_ZIP_LINKED)
#undef TARNIS_ZIP_LINKED
    return true;
#else
    const QString package_hint =
        QStringLiteral("Install the system package that provides %1 (on Debian and Ubuntu: libzip4) and try again.")
            .arg(file_name);
    // The handle stays open for the life of the process, as the entry points are kept.
    void* handle = dlopen(QFile::encodeName(file_name).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = QStringLiteral("The ZIP library could not be loaded (%1). %2")
                     .arg(QString::fromLocal8Bit(dlerror()), package_hint);
        return false;
    }
    ZipLibrary loaded;
// The first unresolved symbol closes the handle and fails the load; the table is filled in a local
// first.
#define TARNIS_ZIP_RESOLVED(member, function)                                                                 \
    loaded.member = reinterpret_cast<decltype(loaded.member)>(dlsym(handle, #function));                      \
    if (!loaded.member) {                                                                                      \
        dlclose(handle);                                                                                       \
        *error = QStringLiteral("The ZIP library %1 lacks the function %2. %3")                                \
                     .arg(file_name, QStringLiteral(#function), package_hint);                                 \
        return false;                                                                                          \
    }
    TARNIS_ZIP_ENTRY_POINTS(TARNIS_ZIP_RESOLVED)
#undef TARNIS_ZIP_RESOLVED
    *library = loaded;
    return true;
#endif
}

const ZipLibrary* zip_library(QString* error) {
    struct Loaded {
        ZipLibrary library;
        QString error;
        bool ok = false;
    };
    // The lambda runs once, on the first call; C++ static initialization makes concurrent first
    // calls wait for it.
    static const Loaded loaded = [] {
        Loaded result;
#ifdef Q_OS_WIN
        result.ok = load_zip_library(QString(), &result.library, &result.error);
#else
        result.ok = load_zip_library(QString::fromLatin1(ZIP_LIBRARY_FILE), &result.library, &result.error);
#endif
        return result;
    }();
    // error is written without a null check, so callers must pass a valid pointer whenever the
    // load can fail.
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

} // namespace tarnis
