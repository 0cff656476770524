#include "backends/installation_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace tarnis {

bool is_system_folder(const QString& folder) {
    const QString clean = QDir::cleanPath(folder);
    if (!clean.startsWith(QLatin1Char('/'))) {
        return true;
    }
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() <= 1) {
        return true;
    }
    static const QStringList system_trees = {
        QStringLiteral("usr"),  QStringLiteral("etc"), QStringLiteral("boot"), QStringLiteral("dev"),
        QStringLiteral("proc"), QStringLiteral("sys"), QStringLiteral("run")};
    static const QStringList shared_parents = {QStringLiteral("var"), QStringLiteral("home"),
                                               QStringLiteral("mnt"), QStringLiteral("media")};
    return system_trees.contains(parts.first()) ||
           (parts.size() == 2 && shared_parents.contains(parts.first()));
}

HandOverResult hand_over_folder(const QString& folder, unsigned uid, unsigned gid) {
    const QString clean = QDir::cleanPath(folder);
    if (is_system_folder(clean)) {
        return {HandOver::SystemFolder, {}};
    }
    const QFileInfo info(clean);
    if (!info.exists() && !info.isSymLink()) {
        return {HandOver::NotAFolder, {}};
    }
    // The real path differs from the written one exactly when a link lies on the way: whoever may
    // write the folder holding that link could point it anywhere, at a system folder too.
    if (info.canonicalFilePath() != clean) {
        return {HandOver::ThroughLink, {}};
    }
    if (!info.isDir()) {
        return {HandOver::NotAFolder, {}};
    }
#ifdef Q_OS_WIN
    Q_UNUSED(uid);
    Q_UNUSED(gid);
    return {HandOver::Done, {}};
#else
    // lchown: should the folder be swapped for a link meanwhile, only that link changes hands.
    if (::lchown(QFile::encodeName(clean).constData(), uid, gid) != 0) {
        return {HandOver::Failed,
                QStringLiteral("%1: %2").arg(clean, QString::fromLocal8Bit(std::strerror(errno)))};
    }
    return {HandOver::Done, {}};
#endif
}

bool folder_writable_by_current_user(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        return false;
    }
#ifdef Q_OS_WIN
    return true;
#else
    // access() asks the kernel, which knows access lists and read-only mounts; the permission bits
    // alone would not tell.
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
#endif
}

bool folder_creatable_by_current_user(const QString& folder) {
    if (folder.isEmpty()) {
        return false;
    }
    QString existing = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing) {
            return false;
        }
        existing = parent;
    }
    return folder_writable_by_current_user(existing);
}

bool folder_is_below(const QString& folder, const QString& root, Qt::CaseSensitivity name_case) {
    if (folder.isEmpty() || root.isEmpty()) {
        return false;
    }
    const QString clean_root = QDir::cleanPath(root);
    const QString prefix = clean_root.endsWith(QLatin1Char('/')) ? clean_root : clean_root + QLatin1Char('/');
    return QDir::cleanPath(folder).startsWith(prefix, name_case);
}

} // namespace tarnis
