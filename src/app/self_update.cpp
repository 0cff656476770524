#include "app/self_update.h"

#include "config/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace tarnis {

bool write_self_update_ready_file(const QString& ready_path, const QString& executable_folder, qint64 pid) {
    const QFileInfo ready(ready_path);
    if (ready_path.isEmpty() || !ready.fileName().startsWith(SELF_UPDATE_READY_PREFIX)) {
        return false;
    }
    // Only the folder is resolved: the ready file does not exist yet, and a link in its place must
    // not lead the write somewhere else.
    const QString folder = QFileInfo(ready.absolutePath()).canonicalFilePath();
    const QString own_folder = QFileInfo(executable_folder).canonicalFilePath();
    if (folder.isEmpty() || own_folder.isEmpty() || folder != own_folder) {
        return false;
    }
    const QString target = QDir(folder).filePath(ready.fileName());
    if (QFileInfo(target).isSymLink()) {
        return false;
    }
    const QString temporary = target + QLatin1Char('.') + QString::number(pid) + QStringLiteral(".tmp");
    // Created exclusively: whatever already sits under the temporary name (a link included) is
    // never opened, and then never removed either.
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return false;
    }
    const QByteArray content = QByteArray::number(pid);
    const bool written = file.write(content) == content.size() && file.flush() && sync_file(file);
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        QFile::remove(temporary);
        return false;
    }
    std::error_code code;
    std::filesystem::rename(native_path(temporary), native_path(target), code);
    if (code) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

void signal_self_update_startup() {
    const QString path = qEnvironmentVariable(SELF_UPDATE_READY_ENVIRONMENT).trimmed();
    qunsetenv(SELF_UPDATE_READY_ENVIRONMENT);
    if (path.isEmpty()) {
        return;
    }
    // A failed write is not reported: the self-update process then waits for the ready file until
    // its own time-out, as it would for a manager that did not start.
    write_self_update_ready_file(path, QCoreApplication::applicationDirPath(),
                                 QCoreApplication::applicationPid());
}

} // namespace tarnis
