/*
 * Downloads a verified release package into a per-user cache folder and checks files on disk
 * against a SHA-256 hash. download_release_zip first makes sure the folder exists, belongs to the
 * current user and is owner-only. It then streams the body into an exclusively created ".part"
 * file, feeding each written chunk to a Sha256 hasher, and after a flush, sync and digest compare
 * renames the partial file onto the final name. file_sha256 and verify_release_zip use the same
 * hasher to check a file already on disk. Sha256 remembers the first OpenSSL failure, so that
 * hex() yields an empty text instead of a wrong hash.
 */
#include "updates/release_download.h"

#include "config/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace tarnis {

namespace {

// Read size for file_sha256: 1 MiB per read, so a 4 GiB package takes 4096 reads without being
// held in memory at once.
constexpr qint64 HASH_READ_BYTES = 1024 * 1024;

// Lets unique_ptr hand the OpenSSL context back to EVP_MD_CTX_free when the hasher is destroyed.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Incremental SHA-256: add() may be called any number of times, and hex() finalises the context,
// so it belongs after the last add().
class Sha256 {
public:
    Sha256() : _context(EVP_MD_CTX_new()) {
        // _ok is false when the context could not be allocated or initialised; add() and hex()
        // check it first.
        _ok = _context && EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) == 1;
    }
    void add(const char* data, qint64 size) {
        // The short-circuit stops a failed context from being updated; once false, _ok stays false
        // and hex() returns an empty text.
        _ok = _ok && EVP_DigestUpdate(_context.get(), data, static_cast<size_t>(size)) == 1;
    }
    // Lower-case hexadecimal, or empty when the digest could not be computed.
    QString hex() {
        // EVP_MAX_MD_SIZE fits any digest; for SHA-256 `size` comes back as 32, which gives 64 hex
        // characters.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!_ok || EVP_DigestFinal_ex(_context.get(), digest, &size) != 1) {
            return {};
        }
        // toHex() writes lower-case digits, which is why callers lower-case the expected hash
        // before comparing.
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(size)).toHex());
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> _context;
    bool _ok = false;
};

// Returns a problem text or an empty text. A symbolic link is refused even when it points at a
// folder. Outside Windows the owner must be the effective user. When any group or other permission
// bit is set, the folder is narrowed to owner-only, and it only fails when that is refused.
QString folder_problem(const QString& folder) {
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir()) {
        return QStringLiteral("%1 is not a folder").arg(folder);
    }
#ifndef Q_OS_WIN
    if (info.ownerId() != ::geteuid()) {
        return QStringLiteral("%1 belongs to another user").arg(folder);
    }
#endif
    constexpr QFile::Permissions OWNER_ONLY = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    constexpr QFile::Permissions OTHERS = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // Example: a folder with mode 0755 has group and other bits, so it is reset to 0700; a 0700
    // folder is left as it is.
    if ((info.permissions() & OTHERS) != 0 && !QFile::setPermissions(folder, OWNER_ONLY)) {
        return QStringLiteral("%1: its permissions cannot be narrowed to its owner").arg(folder);
    }
    return {};
}

} // namespace

QString release_download_dir() {
#ifdef Q_OS_WIN
    const QString base = QDir::tempPath();
#else
    // XDG_CACHE_HOME is only used when it is an absolute path; an empty or relative value falls
    // back to ~/.cache.
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.cache");
    }
#endif
    // cleanPath removes doubled separators, for example from a cache variable that ends in "/".
    return QDir::cleanPath(base + QStringLiteral("/Hollowmark/TarnisManager/updates"));
}

QString _prepare_download_dir(const QString& folder) {
    const QString cleaned = QDir::cleanPath(folder);
    // The three folders of our own are made owner-only as they are created; the folders above
    // them (the user's cache folder) are the user's.
    const QString tarnis = QFileInfo(cleaned).absolutePath();
    const QString hollowmark = QFileInfo(tarnis).absolutePath();
    // mkpath creates everything above the two parent levels with default permissions; those
    // folders are the user's own.
    if (!QDir().mkpath(QFileInfo(hollowmark).absolutePath())) {
        return QStringLiteral("%1: the folder cannot be created").arg(QFileInfo(hollowmark).absolutePath());
    }
    // Each of the three levels is created with owner-only mode. An existing entry or a link is not
    // created over, and a failed mkdir is only an error when the entry is still not a folder,
    // which covers another process creating it in between.
    for (const QString& level : {hollowmark, tarnis, cleaned}) {
        if (!QFileInfo::exists(level) && !QFileInfo(level).isSymLink() &&
            !QDir().mkdir(level, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
            !QFileInfo(level).isDir()) {
            return QStringLiteral("%1: the folder cannot be created").arg(level);
        }
    }
    // The ownership and permission checks apply to the download folder itself.
    return folder_problem(cleaned);
}

QString _safe_release_version(const QString& version) {
    QString safe;
    bool in_run = false;
    for (const QChar c : version) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'-';
        if (allowed) {
            safe.append(c);
            in_run = false;
        } else if (!in_run) {
            safe.append(u'-');
            in_run = true;
        }
    }
    // Trims every leading and trailing "-", whether inserted or original; for example "-rc-"
    // becomes "rc".
    qsizetype first = 0;
    qsizetype last = safe.size();
    while (first < last && safe.at(first) == u'-') {
        ++first;
    }
    while (last > first && safe.at(last - 1) == u'-') {
        --last;
    }
    safe = safe.mid(first, last - first);
    return safe.isEmpty() ? QStringLiteral("latest") : safe;
}

DownloadResult download_release_zip(const UpdateInfo& release, const DownloadProgress& progress,
                                    double timeout_sec, TransferCancellation* cancellation,
                                    qint64 max_bytes) {
    // These three checks run before the folder is touched, so a release without a URL, without
    // verification or without a hash leaves no file behind.
    if (release.release_zip_url.trimmed().isEmpty()) {
        return {false, {}, NO_RELEASE_ZIP_URL};
    }
    if (!release.manifest_verified) {
        return {false, {}, RELEASE_NOT_VERIFIED};
    }
    const QString expected = release.release_zip_sha256.trimmed().toLower();
    if (expected.isEmpty()) {
        return {false, {}, RELEASE_WITHOUT_SHA256};
    }

    const QString folder = release_download_dir();
    if (const QString problem = _prepare_download_dir(folder); !problem.isEmpty()) {
        return {false, {}, problem};
    }
    // The final name is a fixed prefix plus the sanitised version plus ".zip"; for example,
    // version "2.1.0" ends in "-2.1.0.zip".
    const QString final_path = QDir(folder).filePath(
        QStringLiteral("Tarnis-Release-") + _safe_release_version(release.version) + QStringLiteral(".zip"));
    const QString partial_path = final_path + QStringLiteral(".part");

    // A partial file left by a crash is removed (a link as the link itself), and the new one is
    // created exclusively, so nothing placed there beforehand receives the package.
    QFile::remove(partial_path);
    QFile partial(partial_path);
    // NewOnly makes the open fail when an entry of that name appeared after the remove.
    if (!partial.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return {false, {}, QStringLiteral("%1: %2").arg(partial_path, partial.errorString())};
    }
    // Every error after the open goes through here, so the partial file is closed and deleted;
    // `cancelled` is passed on so the caller can tell a cancellation from an error.
    const auto fail = [&](const QString& error, bool cancelled = false) {
        partial.close();
        QFile::remove(partial_path);
        return DownloadResult{false, {}, error, cancelled};
    };

    Sha256 digest;
    qint64 received = 0;
    StreamRequest request;
    request.send_accept = false;
    // No overall deadline is set here; the size limit is max_bytes, and timeout_sec is passed
    // separately.
    request.limits = {max_bytes, QDeadlineTimer(QDeadlineTimer::Forever)};
    request.chunk_bytes = DOWNLOAD_CHUNK_BYTES;
    request.cancellation = cancellation;
    const StreamResult streamed =
        _request_stream(release.release_zip_url, timeout_sec, request,
                        [&](const QByteArray& chunk, std::optional<qint64> total) -> QString {
                            if (partial.write(chunk) != chunk.size()) {
                                return QStringLiteral("%1: %2").arg(partial_path, partial.errorString());
                            }
                            digest.add(chunk.constData(), chunk.size());
                            received += chunk.size();
                            if (progress) {
                                // `received` is cumulative, so the callback gets the running total
                                // and not the chunk size.
                                progress(received, total);
                            }
                            return {};
                        });
    if (!streamed.ok) {
        return fail(streamed.error, streamed.cancelled);
    }
    // A cancellation that arrives after the last chunk still discards the file.
    if (cancellation != nullptr && cancellation->is_cancelled()) {
        return fail(TRANSFER_CANCELLED, true);
    }
    // Qt's write buffer is flushed before the file is synced and renamed; a failure of either
    // drops the file.
    if (!partial.flush() || !sync_file(partial)) {
        return fail(QStringLiteral("%1: %2").arg(partial_path, partial.errorString()));
    }
    partial.close();
    // hex() is empty after an OpenSSL failure, and that never equals the non-empty expected text,
    // so such a failure is reported as a mismatch.
    if (digest.hex() != expected) {
        return fail(RELEASE_SHA256_MISMATCH);
    }
    std::error_code code;
    // std::filesystem::rename replaces an existing file of the final name, so an earlier package
    // stays untouched until this step succeeds.
    std::filesystem::rename(native_path(partial_path), native_path(final_path), code);
    if (code) {
        return fail(QStringLiteral("%1: %2").arg(final_path, QString::fromLocal8Bit(code.message().c_str())));
    }
    return {true, final_path, {}};
}

QString file_sha256(const QString& path, QString* error) {
    QFile file(path);
    // A link is refused before the open, so the hash is never taken of a file it points to.
    if (QFileInfo(path).isSymLink() || !file.open(QIODevice::ReadOnly)) {
        if (error != nullptr) {
            *error = QStringLiteral("%1: %2").arg(
                path, QFileInfo(path).isSymLink() ? QStringLiteral("is a link") : file.errorString());
        }
        return {};
    }
    Sha256 digest;
    QByteArray buffer(HASH_READ_BYTES, Qt::Uninitialized);
    for (;;) {
        // read() returns -1 on an error and 0 at the end of the file; any other count is hashed.
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0) {
            if (error != nullptr) {
                *error = QStringLiteral("%1: %2").arg(path, file.errorString());
            }
            return {};
        }
        if (read == 0) {
            break;
        }
        digest.add(buffer.constData(), read);
    }
    return digest.hex();
}

QString verify_release_zip(const QString& path, const QString& expected_sha256) {
    const QString expected = expected_sha256.trimmed().toLower();
    // An empty expected hash is reported as a missing hash without reading the file.
    if (expected.isEmpty()) {
        return RELEASE_WITHOUT_SHA256;
    }
    QString error;
    const QString actual = file_sha256(path, &error);
    if (actual.isEmpty()) {
        return error;
    }
    return actual == expected ? QString() : RELEASE_SHA256_MISMATCH;
}

} // namespace tarnis
