#pragma once

#include "updates/http_fetch.h"
#include "updates/release_records.h"

#include <QString>

#include <functional>
#include <optional>

namespace tarnis {

// Bytes received so far and the announced size, absent when the server did not announce one.
using DownloadProgress = std::function<void(qint64 received, std::optional<qint64> total)>;

inline constexpr qint64 DOWNLOAD_CHUNK_BYTES = 524288;
inline constexpr double DEFAULT_DOWNLOAD_TIMEOUT_SEC = 60;
// Far above any release package; a server that sends without end is cut off here instead of
// filling the disk.
inline constexpr qint64 MAX_RELEASE_ZIP_BYTES = 4LL * 1024 * 1024 * 1024;

inline const QString NO_RELEASE_ZIP_URL = QStringLiteral("No release ZIP URL available.");
inline const QString RELEASE_NOT_VERIFIED =
    QStringLiteral("Release manifest was not cryptographically verified.");
inline const QString RELEASE_WITHOUT_SHA256 =
    QStringLiteral("Verified release manifest does not contain a release ZIP SHA256 hash.");
inline const QString RELEASE_SHA256_MISMATCH = QStringLiteral("Release ZIP SHA256 verification failed.");

struct DownloadResult {
    bool ok = false;
    QString path;
    QString error;
    bool cancelled = false;
};

// The user's own download folder: on Linux under the XDG cache folder (never the shared temporary
// folder, where another user could create it first), elsewhere under the user's temporary folder.
QString release_download_dir();

// Creates the download folder readable only by its owner and checks that it is a folder of the
// current user; returns the failure's text or an empty text.
QString _prepare_download_dir(const QString& folder);

// The version as a file-name part: runs of other characters than ASCII letters, digits, "_", "."
// and "-" become one "-", outer "-" go, and an empty result is "latest".
QString _safe_release_version(const QString& version);

// Downloads the release package of a verified release into the download folder and returns its
// path once its SHA-256 matches the release's hash. The body goes to "<name>.part" while it
// arrives; after any failure or a cancellation no partial file remains and an earlier package of
// the same name is untouched. `cancellation` may be triggered from any thread; a body past its
// "Content-Length" or past `max_bytes` is cut off with an error.
DownloadResult download_release_zip(const UpdateInfo& release, const DownloadProgress& progress = {},
                                    double timeout_sec = DEFAULT_DOWNLOAD_TIMEOUT_SEC,
                                    TransferCancellation* cancellation = nullptr,
                                    qint64 max_bytes = MAX_RELEASE_ZIP_BYTES);

// Lower-case hexadecimal SHA-256 of a file; empty with `error` set when it cannot be read.
QString file_sha256(const QString& path, QString* error = nullptr);

// Checks a downloaded package against the release's hash again, right before it is staged, so that
// a file swapped in after the download is not used. Returns the failure's text or an empty text.
QString verify_release_zip(const QString& path, const QString& expected_sha256);

} // namespace tarnis
