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

template <typename Function>
bool resolve(void* handle, const char* name, Function* target, QString* missing) {
    *target = reinterpret_cast<Function>(dlsym(handle, name));
    if (!*target && missing->isEmpty()) {
        *missing = QString::fromLatin1(name);
    }
    return *target != nullptr;
}
#endif

} // namespace

bool load_zip_library(const QString& file_name, ZipLibrary* library, QString* error) {
#ifdef Q_OS_WIN
    Q_UNUSED(file_name);
    Q_UNUSED(error);
    *library = ZipLibrary{&::zip_open,           &::zip_discard,         &::zip_get_num_entries,
                          &::zip_get_name,       &::zip_fopen_index,     &::zip_fread,
                          &::zip_fclose,         &::zip_strerror,        &::zip_file_strerror,
                          &::zip_error_init_with_code, &::zip_error_strerror, &::zip_error_fini};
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
    QString missing;
    const bool complete =
        resolve(handle, "zip_open", &loaded.open, &missing) && resolve(handle, "zip_discard", &loaded.discard, &missing) &&
        resolve(handle, "zip_get_num_entries", &loaded.get_num_entries, &missing) &&
        resolve(handle, "zip_get_name", &loaded.get_name, &missing) &&
        resolve(handle, "zip_fopen_index", &loaded.fopen_index, &missing) &&
        resolve(handle, "zip_fread", &loaded.fread, &missing) && resolve(handle, "zip_fclose", &loaded.fclose, &missing) &&
        resolve(handle, "zip_strerror", &loaded.strerror, &missing) &&
        resolve(handle, "zip_file_strerror", &loaded.file_strerror, &missing) &&
        resolve(handle, "zip_error_init_with_code", &loaded.error_init_with_code, &missing) &&
        resolve(handle, "zip_error_strerror", &loaded.error_strerror, &missing) &&
        resolve(handle, "zip_error_fini", &loaded.error_fini, &missing);
    if (!complete) {
        dlclose(handle);
        *error = QStringLiteral("The ZIP library %1 lacks the function %2. %3").arg(file_name, missing, package_hint);
        return false;
    }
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
    static const Loaded loaded = [] {
        Loaded result;
#ifdef Q_OS_WIN
        result.ok = load_zip_library(QString(), &result.library, &result.error);
#else
        result.ok = load_zip_library(QString::fromLatin1(ZIP_LIBRARY_FILE), &result.library, &result.error);
#endif
        return result;
    }();
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

} // namespace tarnis
