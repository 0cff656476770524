// Repair: the release package laid out again over the deploy folder, optionally after moving the
// old folder into "repair-backups". The host's environment files survive both ways: a repair that
// lost root.env would make the next start generate database passwords that no longer match the
// existing database.
#include "backends/linux_docker_compose.h"
#include "backends/release_staging.h"
#include "backends/script_bundle.h"
#include "backends/wsl_docker_compose.h"
#include "config/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <system_error>

namespace tarnis {

namespace {

QString system_text(const std::error_code& code) {
    return QString::fromLocal8Bit(code.message().c_str());
}

// One of the host's environment files, as it was before the repair: its bytes, or the link it is.
struct RememberedFile {
    QString relative;
    QByteArray bytes;
    std::filesystem::path link_target;
    bool is_link = false;
};

QList<RememberedFile> remember_env_files(const QString& deploy_dir, QString* error) {
    QList<RememberedFile> remembered;
    for (const QString& relative : {ROOT_ENV_FILE, COMPOSE_ENV_FILE}) {
        const QString path = join_native_path(deploy_dir, relative);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            std::error_code code;
            RememberedFile link{relative, {}, std::filesystem::read_symlink(native_path(path), code), true};
            if (code) {
                *error = QStringLiteral("%1: %2").arg(path, system_text(code));
                return {};
            }
            remembered << link;
        } else if (info.isFile()) {
            const QByteArray bytes = read_file_bytes(path, error);
            if (!error->isEmpty()) {
                return {};
            }
            remembered << RememberedFile{relative, bytes, {}, false};
        }
    }
    return remembered;
}

QString restore_env_files(const QString& deploy_dir, const QList<RememberedFile>& remembered) {
    for (const RememberedFile& file : remembered) {
        const QString path = join_native_path(deploy_dir, file.relative);
        if (file.is_link) {
            std::error_code code;
            std::filesystem::create_directories(native_path(QFileInfo(path).absolutePath()), code);
            if (!code) {
                std::filesystem::create_symlink(file.link_target, native_path(path), code);
            }
            if (code) {
                return QStringLiteral("%1: %2").arg(path, system_text(code));
            }
            continue;
        }
        AtomicWriteOptions options;
        options.create_folder = true;
        if (const QString error = write_file_atomically(path, file.bytes, options); !error.isEmpty()) {
            return error;
        }
    }
    return QString();
}

// Moves the deploy folder to "repair-backups/Tarnis-Deploy_<local time>" below the root; gives the
// new path, or an empty text and `error`.
QString move_to_repair_backups(const QString& root, const QString& deploy_dir, QString* error) {
    const QString backups = join_native_path(root, QStringLiteral("repair-backups"));
    std::error_code code;
    std::filesystem::create_directories(native_path(backups), code);
    if (code) {
        *error = QStringLiteral("%1: %2").arg(backups, system_text(code));
        return QString();
    }
    const QString stem = join_native_path(
        backups, QStringLiteral("Tarnis-Deploy_") +
                     QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")));
    QString moved = stem;
    // Two repairs within one second must not meet in one folder.
    for (int n = 2; QFileInfo::exists(moved) || QFileInfo(moved).isSymLink(); ++n) {
        moved = stem + QLatin1Char('-') + QString::number(n);
    }
    std::filesystem::rename(native_path(deploy_dir), native_path(moved), code);
    if (code) {
        *error = QStringLiteral("%1: %2").arg(deploy_dir, system_text(code));
        return QString();
    }
    return moved;
}

// Puts the moved folder back in place of a half-made new one; gives what the caller reports.
QString move_back(const QString& deploy_dir, const QString& moved) {
    remove_path_without_following_links(deploy_dir);
    std::error_code code;
    std::filesystem::rename(native_path(moved), native_path(deploy_dir), code);
    if (code) {
        return QStringLiteral("Der bisherige Deploy-Ordner liegt weiterhin in %1 (%2).")
            .arg(moved, system_text(code));
    }
    // A "repair-backups" folder made for this repair alone goes again; rmdir keeps one with contents.
    QDir().rmdir(QFileInfo(moved).absolutePath());
    return QStringLiteral("Der bisherige Deploy-Ordner wurde wiederhergestellt.");
}

} // namespace

CommandResult WslDockerCompose::repair_from_release_zip(bool backup_existing) {
    const QString zip_path = resolve_release_zip_path(config());
    if (zip_path.isEmpty() || !QFileInfo(zip_path).isFile()) {
        return CommandResult::failure(RELEASE_ZIP_NOT_FOUND.arg(zip_path));
    }
    const QString root = config().hollowmark_root;
    const QString deploy_dir = config().deploy_dir;
    QStringList lines;
    auto fail = [&lines](const QString& error) {
        return CommandResult::failure(error, 1, lines.join(QLatin1Char('\n')));
    };
    if (!QDir().mkpath(root)) {
        return fail(QStringLiteral("%1: Ordner konnte nicht angelegt werden.").arg(root));
    }
    if (const QString secured = _secure_installation_root(); !secured.isEmpty()) {
        return fail(secured);
    }
    QString error;
    const QList<RememberedFile> remembered = remember_env_files(deploy_dir, &error);
    if (!error.isEmpty()) {
        return fail(error);
    }
    // The package is extracted and checked before the old folder is touched.
    QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("TarnisRepair_XXXXXX")));
    if (!temporary.isValid()) {
        return fail(QStringLiteral("%1: %2").arg(QDir::tempPath(), temporary.errorString()));
    }
    PackageSelectionRule rule;
    rule.prefixes = RELEASE_DEPLOY_PREFIXES;
    rule.layout_error =
        QStringLiteral("Release.zip does not contain Release\\Tarnis-Deploy or Tarnis-Deploy");
    const ExtractedPackage extracted = extract_release_files(zip_path, rule, temporary.path());
    if (!extracted.ok) {
        return fail(extracted.error);
    }

    QString moved;
    if (backup_existing && QFileInfo::exists(deploy_dir)) {
        moved = move_to_repair_backups(root, deploy_dir, &error);
        if (moved.isEmpty()) {
            return fail(error);
        }
        lines << QStringLiteral("Existing deploy directory moved to: ") + moved;
        error = restore_env_files(deploy_dir, remembered);
    }
    if (error.isEmpty()) {
        // The host's files stay as they are; after a move they were written back above.
        LayoutOptions options;
        options.env_policy = HostEnvPolicy::KeepExact;
        // The Windows deploy folder is on NTFS, where "Docker/Root.env" is the host's root.env.
        options.case_insensitive_names = true;
        const LayoutResult laid_out = lay_out_files(temporary.path(), extracted.files, deploy_dir, options);
        error = laid_out.error;
    }
    if (!error.isEmpty()) {
        return fail(moved.isEmpty() ? error : error + QLatin1Char('\n') + move_back(deploy_dir, moved));
    }
    lines << QStringLiteral("Repair completed: ") + deploy_dir;
    return CommandResult::success(lines.join(QLatin1Char('\n')));
}

CommandResult LinuxDockerCompose::repair_from_release_zip(bool backup_existing) {
    const QString zip_path = resolve_release_zip_path(config());
    if (zip_path.isEmpty() || !QFileInfo(zip_path).isFile()) {
        return CommandResult::failure(RELEASE_ZIP_NOT_FOUND.arg(zip_path));
    }
    const QString deploy_dir = config().deploy_dir;
    if (!backup_existing || !QFileInfo::exists(deploy_dir)) {
        return stage_deploy_files_from_release_zip(zip_path);
    }
    // A package that staging would refuse must not cost the host its deploy folder.
    PackageSelectionRule rule;
    rule.prefixes = RELEASE_DEPLOY_PREFIXES;
    rule.flat_marks = {QStringLiteral("docker/docker-compose.yml"), QStringLiteral("scripts/update.sh")};
    rule.layout_error = STAGING_LAYOUT_ERROR;
    const ExtractedPackage checked = extract_release_files(zip_path, rule, QString());
    if (!checked.ok) {
        return CommandResult::failure(STAGING_FAILED.arg(checked.error));
    }
    QString error;
    const QList<RememberedFile> remembered = remember_env_files(deploy_dir, &error);
    if (!error.isEmpty()) {
        return CommandResult::failure(STAGING_FAILED.arg(error));
    }
    const QString moved = move_to_repair_backups(config().hollowmark_root, deploy_dir, &error);
    if (moved.isEmpty()) {
        return CommandResult::failure(
            QStringLiteral("Bestehender Deploy-Ordner konnte nicht verschoben werden: %1").arg(error));
    }
    // Written into the new folder first, so that the staging keeps root.env and merges .env.
    error = restore_env_files(deploy_dir, remembered);
    CommandResult result = error.isEmpty() ? stage_deploy_files_from_release_zip(zip_path)
                                           : CommandResult::failure(STAGING_FAILED.arg(error));
    if (!result.ok) {
        result.stderr_text += QLatin1Char('\n') + move_back(deploy_dir, moved);
    }
    return result;
}

} // namespace tarnis
