/*
 * Keeps a copy of a release package in a "release" folder beside the runtime state file. The copy
 * goes through the atomic replacement helpers, so the kept package is either the previous one or
 * the complete new one, never a partial copy.
 */
#include "config/applied_release.h"

#include "config/atomic_file.h"
#include "config/runtime_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnis {

QString applied_release_zip_path() {
    // The folder of the runtime state path plus "release/Release.zip"; a state file at
    // X/state.json gives X/release/Release.zip.
    return QFileInfo(current_runtime_state_path()).dir().filePath(QStringLiteral("release/Release.zip"));
}

QString keep_applied_release_zip(const QString& release_zip_path) {
    const QString target = applied_release_zip_path();
    // When both paths resolve to the same file after links, copying is skipped and an empty text
    // returned.
    if (QFileInfo(release_zip_path).canonicalFilePath() == QFileInfo(target).canonicalFilePath()) {
        return QString();
    }
    AtomicWriteOptions options;
    options.create_folder = true;
    options.replace_link = true;
    options.keep_permissions = false;
    PreparedFile prepared;
    const QString error = prepare_file_replacement(
        target,
        [&release_zip_path](QFile& out) -> QString {
            QFile in(release_zip_path);
            if (!in.open(QIODevice::ReadOnly)) {
                return QStringLiteral("%1: %2").arg(release_zip_path, in.errorString());
            }
            // The copy goes in 64 KiB chunks, so the package is never held whole in memory.
            QByteArray buffer(qint64(1) << 16, Qt::Uninitialized);
            // A read returns 0 at end of file and a negative count on error.
            for (qint64 got = 0; (got = in.read(buffer.data(), buffer.size())) != 0;) {
                if (got < 0) {
                    return QStringLiteral("%1: %2").arg(release_zip_path, in.errorString());
                }
                if (out.write(buffer.constData(), got) != got) {
                    return out.errorString();
                }
            }
            return QString();
        },
        options, &prepared);
    // Nothing is renamed into place unless the whole copy was written and synced.
    return error.isEmpty() ? commit_prepared_file(prepared) : error;
}

} // namespace tarnis
