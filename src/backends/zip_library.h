#pragma once

#include <QString>

#include <zip.h>

namespace tarnis {

// The libzip entry points the manager calls. On Linux the library is opened the first time a
// package is read, so a start that never reads one does not load it, nor the compression and
// crypto libraries it pulls in. On Windows the manager links it directly.
struct ZipLibrary {
    decltype(&::zip_open) open = nullptr;
    decltype(&::zip_discard) discard = nullptr;
    decltype(&::zip_get_num_entries) get_num_entries = nullptr;
    decltype(&::zip_get_name) get_name = nullptr;
    decltype(&::zip_fopen_index) fopen_index = nullptr;
    decltype(&::zip_fread) fread = nullptr;
    decltype(&::zip_fclose) fclose = nullptr;
    decltype(&::zip_strerror) strerror = nullptr;
    decltype(&::zip_file_strerror) file_strerror = nullptr;
    decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
    decltype(&::zip_error_strerror) error_strerror = nullptr;
    decltype(&::zip_error_fini) error_fini = nullptr;
};

// The library, loaded once per process; nullptr with `error` set when it cannot be loaded.
const ZipLibrary* zip_library(QString* error);

// Loads the library under `file_name` into `library`; false with `error` set when the file cannot
// be opened or lacks an entry point. Used by zip_library() and by tests.
bool load_zip_library(const QString& file_name, ZipLibrary* library, QString* error);

} // namespace tarnis
