#include "backends/update_journal.h"

#include "backends/docker_backend_base.h"
#include "backends/release_staging.h"
#include "config/atomic_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

namespace tarnis {

namespace {

const QString JOURNAL_FILE = QStringLiteral("journal");
const QString PREVIOUS_FOLDER = QStringLiteral("previous");
const QString STAGED_PHASE = QStringLiteral("staged");
// Below the docker folder but not part of a release's files: the offline images and installers
// are large, and an offline installation needs them after a rollback as well.
const QStringList NOT_COPIED = {QStringLiteral("images"), QStringLiteral("offline-prerequisites")};

QString recovery_root(const AppConfig& config) {
    return join_native_path(config.hollowmark_root, QStringLiteral(".tarnis-recovery"));
}

// The two folders an update replaces files in: the copy's name and the live folder.
struct CopiedFolder {
    QString name;
    QString live;
};

QList<CopiedFolder> copied_folders(const AppConfig& config) {
    return {{QStringLiteral("docker"), join_native_path(config.deploy_dir, QStringLiteral("docker"))},
            {QStringLiteral("scripts"), config.scripts_dir}};
}

bool is_left_alone(const QString& relative) {
    const QString top = relative.section(QLatin1Char('/'), 0, 0);
    return relative.contains(QLatin1Char('/')) && NOT_COPIED.contains(top);
}

// The files below `root` as relative paths; links are never followed and never copied.
QStringList files_below(const QString& root, bool with_links) {
    QStringList files;
    if (!QFileInfo(root).isDir()) {
        return files;
    }
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (is_left_alone(relative) || (it.fileInfo().isSymLink() && !with_links)) {
            continue;
        }
        files << relative;
    }
    return files;
}

QMap<QString, QString> read_journal(const QString& dir) {
    QMap<QString, QString> values;
    QString error;
    const QByteArray text = read_file_bytes(QDir(dir).filePath(JOURNAL_FILE), &error);
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        const qsizetype eq = line.indexOf('=');
        if (eq > 0) {
            values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
    }
    return values;
}

// Copies `files` from `from` to `to` (each written beside its target and renamed into place) and
// gives every copied file the mode of its source.
QString copy_files(const QString& from, const QStringList& files, const QString& to) {
    LayoutOptions options;
    options.env_policy = HostEnvPolicy::Replace;
    const LayoutResult laid_out = lay_out_files(from, files, to, options);
    if (!laid_out.ok) {
        return laid_out.error;
    }
    for (const QString& relative : files) {
        QFile::setPermissions(QDir(to).filePath(relative), QFile::permissions(QDir(from).filePath(relative)));
    }
    return QString();
}

// Puts the copy of one folder back and removes what the update added there. A root.env that the
// update had to create stays: the database may already use its secrets.
QString put_back_folder(const QString& copy, const QString& live) {
    const QStringList files = files_below(copy, false);
    if (const QString error = copy_files(copy, files, live); !error.isEmpty()) {
        return error;
    }
    for (const QString& relative : files_below(live, true)) {
        if (relative == QLatin1String("root.env") || files.contains(relative)) {
            continue;
        }
        const QString path = QDir(live).filePath(relative);
        if (!QFile::remove(path)) {
            return QStringLiteral("%1: konnte nicht entfernt werden").arg(path);
        }
    }
    return QString();
}

QString put_back_previous_release(const AppConfig& config, const QString& journal_dir) {
    for (const CopiedFolder& folder : copied_folders(config)) {
        const QString copy = QDir(journal_dir).filePath(PREVIOUS_FOLDER + QLatin1Char('/') + folder.name);
        if (const QString error = put_back_folder(copy, folder.live); !error.isEmpty()) {
            return error;
        }
    }
    return QString();
}

// Records the outcome as the update script does ("<recovery root>/update.last") and removes the
// journal folder.
void finish_journal(const AppConfig& config, const QString& journal_dir, const char* outcome) {
    const QString last = join_native_path(recovery_root(config), QStringLiteral("update.last"));
    write_file_atomically(last, QStringLiteral("outcome=%1\nfinished=%2\n")
                                    .arg(QLatin1String(outcome))
                                    .arg(QDateTime::currentSecsSinceEpoch())
                                    .toUtf8());
    QDir(journal_dir).removeRecursively();
}

QString own_pid() {
    return QString::number(QCoreApplication::applicationPid());
}

} // namespace

QString update_journal_dir(const AppConfig& config) {
    return join_native_path(recovery_root(config), QStringLiteral("update"));
}

PreviousReleaseCopy::PreviousReleaseCopy(AppConfig config) : _config(std::move(config)) {}

QString PreviousReleaseCopy::begin(const OutputCallback& output_callback) {
    _begun = false;
    if (_config.hollowmark_root.isEmpty()) {
        return QString();
    }
    const QString dir = update_journal_dir(_config);
    const QString failed =
        QStringLiteral("Die Kopie des vorherigen Releases konnte nicht angelegt werden: %1; "
                       "das Update wurde nicht begonnen.");
    if (QFileInfo::exists(QDir(dir).filePath(JOURNAL_FILE))) {
        const QString phase = read_journal(dir).value(QStringLiteral("phase"));
        if (phase != STAGED_PHASE) {
            return QStringLiteral(
                       "Ein unterbrochenes Update (Schritt: %1) ist noch nicht zurückgesetzt: %2. Starte "
                       "den Manager neu, damit es zurückgesetzt wird; es wurde nichts verändert.")
                .arg(phase, dir);
        }
        // An operation that ended before its update script ran and could not put its copy back.
        if (const QString error = put_back_previous_release(_config, dir); !error.isEmpty()) {
            return QStringLiteral("Die Deploy-Dateien eines abgebrochenen Updates konnten nicht zurückgeholt "
                                  "werden: %1; die Kopie liegt unter %2.")
                .arg(error, dir);
        }
        finish_journal(_config, dir, "rolled-back");
        if (output_callback) {
            output_callback(
                QStringLiteral("Die Deploy-Dateien eines abgebrochenen Updates wurden zurückgeholt."));
        }
    } else if (QFileInfo::exists(dir)) {
        // A folder without its journal file was never a journal: the copy below it was unfinished.
        QDir(dir).removeRecursively();
    }
    const QString compose = join_native_path(_config.deploy_dir, QStringLiteral("docker/docker-compose.yml"));
    if (!QFileInfo::exists(compose)) {
        return QString();
    }

    const QString root = recovery_root(_config);
    if (!QDir().mkpath(root)) {
        return failed.arg(QStringLiteral("%1: Ordner konnte nicht angelegt werden").arg(root));
    }
    // It holds copies of the secrets.
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Built under another name and renamed when complete, so that a journal always has its copy.
    QTemporaryDir building(QDir(root).filePath(QStringLiteral(".update.copy-XXXXXX")));
    if (!building.isValid()) {
        return failed.arg(QStringLiteral("%1: %2").arg(root, building.errorString()));
    }
    for (const CopiedFolder& folder : copied_folders(_config)) {
        const QString copy = building.filePath(PREVIOUS_FOLDER + QLatin1Char('/') + folder.name);
        if (!QDir().mkpath(copy)) {
            return failed.arg(QStringLiteral("%1: Ordner konnte nicht angelegt werden").arg(copy));
        }
        if (const QString error = copy_files(folder.live, files_below(folder.live, false), copy);
            !error.isEmpty()) {
            return failed.arg(error);
        }
    }
    const QByteArray journal = QStringLiteral("kind=update\npid=%1\nstarted=%2\nphase=%3\nsource=manager\n")
                                   .arg(own_pid())
                                   .arg(QDateTime::currentSecsSinceEpoch())
                                   .arg(STAGED_PHASE)
                                   .toUtf8();
    if (const QString error = write_file_atomically(building.filePath(JOURNAL_FILE), journal);
        !error.isEmpty()) {
        return failed.arg(error);
    }
    if (!QDir().rename(building.path(), dir)) {
        return failed.arg(
            QStringLiteral("%1: konnte nicht nach %2 umbenannt werden").arg(building.path(), dir));
    }
    building.setAutoRemove(false);
    _begun = true;
    if (output_callback) {
        output_callback(QStringLiteral("Kopie des vorherigen Releases angelegt: %1").arg(dir));
    }
    return QString();
}

CommandResult PreviousReleaseCopy::settle(const CommandResult& result, bool completed,
                                          const OutputCallback& output_callback) {
    if (!_begun) {
        return result;
    }
    _begun = false;
    const QString dir = update_journal_dir(_config);
    if (!QFileInfo::exists(QDir(dir).filePath(JOURNAL_FILE))) {
        return result;
    }
    const QMap<QString, QString> journal = read_journal(dir);
    if (journal.value(QStringLiteral("phase")) != STAGED_PHASE ||
        journal.value(QStringLiteral("pid")) != own_pid()) {
        // The update script took the journal over: its outcome, or its recovery, decides.
        return result;
    }
    if (completed) {
        finish_journal(_config, dir, "completed");
        return result;
    }
    CommandResult settled = result;
    if (const QString error = put_back_previous_release(_config, dir); !error.isEmpty()) {
        settled.ok = false;
        settled.stderr_text = join_non_empty(
            {settled.stderr_text,
             QStringLiteral(
                 "Die Deploy-Dateien des vorherigen Releases konnten nicht zurückgeholt werden: %1. "
                 "Die Kopie liegt unter %2; der nächste Start des Managers holt sie zurück.")
                 .arg(error, dir)},
            QStringLiteral("\n"));
        return settled;
    }
    finish_journal(_config, dir, "rolled-back");
    const QString line = QStringLiteral(
        "Die Deploy-Dateien des vorherigen Releases (docker-compose.yml, .env, root.env, Skripte) wurden "
        "zurückgeholt.");
    if (output_callback) {
        output_callback(line);
    }
    settled.stdout_text = join_non_empty({settled.stdout_text, line}, QStringLiteral("\n"));
    return settled;
}

} // namespace tarnis
