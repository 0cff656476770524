#pragma once

#include <QString>

#include <zip.h>

namespace tarnis {

// The libzip entry points the manager calls. On Linux the library is opened the first time a
// package is read, so a start that never reads one does not load it, nor the compression and
// crypto libraries it pulls in. On Windows the manager links it directly.
// Each entry point once: the member name and libzip's function.
#define TARNIS_ZIP_ENTRY_POINTS(X)                                                                            \
    X(open, zip_open)                                                                                        \
    X(discard, zip_discard)                                                                                  \
    X(get_num_entries, zip_get_num_entries)                                                                  \
    X(get_name, zip_get_name)                                                                                \
    X(stat_index, zip_stat_index)                                                                            \
    X(file_get_external_attributes, zip_file_get_external_attributes)                                        \
    X(fopen_index, zip_fopen_index)                                                                          \
    X(fread, zip_fread)                                                                                      \
    X(fclose, zip_fclose)                                                                                    \
    X(strerror, zip_strerror)                                                                                \
    X(file_strerror, zip_file_strerror)                                                                      \
    X(error_init_with_code, zip_error_init_with_code)                                                        \
    X(error_strerror, zip_error_strerror)                                                                    \
    X(error_fini, zip_error_fini)

struct ZipLibrary {
#define TARNIS_ZIP_MEMBER(member, function) decltype(&::function) member = nullptr;
    TARNIS_ZIP_ENTRY_POINTS(TARNIS_ZIP_MEMBER)
#undef TARNIS_ZIP_MEMBER
};

// The library, loaded once per process; nullptr with `error` set when it cannot be loaded.
const ZipLibrary* zip_library(QString* error);

// Loads the library under `file_name` into `library`; false with `error` set when the file cannot
// be opened or lacks an entry point. Used by zip_library() and by tests.
bool load_zip_library(const QString& file_name, ZipLibrary* library, QString* error);

} // namespace tarnis
