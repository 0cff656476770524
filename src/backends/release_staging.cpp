// Laying the files of a release package out into the deploy folder without losing the host's own
// environment files.
#include "backends/release_staging.h"

#include "config/atomic_file.h"
#include "config/compose_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tarnis {

namespace {

// Files up to this size are compared with the package's before they are rewritten.
constexpr qint64 COMPARE_LIMIT_BYTES = qint64(16) << 20;

// Ored into a file's existing rights, so bits are only added, never taken away: 0640 becomes 0755,
// and 0664 becomes 0775, keeping the group's write bit.
constexpr QFile::Permissions EXECUTABLE_SCRIPT_BITS =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
    QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// An errno value of either kind sets LayoutResult::permission_denied; zero and any other code
// leave it false.
bool is_permission_error(int error) {
    return error == EACCES || error == EPERM;
}

// QFileInfo::exists follows links, so a dangling link would count as absent; isSymLink makes it
// count as present.
bool is_present(const QFileInfo& info) {
    return info.exists() || info.isSymLink();
}

// The first folder between `root` and the file `relative` that is a link, or an empty text.
QString linked_folder(const QString& root, const QString& relative) {
    // Only the folder components are checked, not the last one: for "docker/conf/a.yml" the paths
    // target/docker and target/docker/conf are tested. A link in the file's own place is replaced
    // later, through replace_link.
    const QStringList components = relative.split(QLatin1Char('/'));
    QString path = root;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        path = QDir(path).filePath(components.at(i));
        if (QFileInfo(path).isSymLink()) {
            return path;
        }
    }
    return QString();
}

// `a` is the package's file and `b` the target. Any false answer means the file is rewritten, so a
// target that is a link, not a plain file, of another size, above 16 MiB, or unreadable is never
// reported unchanged.
bool same_content(const QString& a, const QString& b) {
    const QFileInfo left(a);
    const QFileInfo right(b);
    if (right.isSymLink() || !right.isFile() || left.size() != right.size() ||
        left.size() > COMPARE_LIMIT_BYTES) {
        return false;
    }
    QString error;
    const QByteArray first = read_file_bytes(a, &error);
    if (!error.isEmpty()) {
        return false;
    }
    const QByteArray second = read_file_bytes(b, &error);
    return error.isEmpty() && first == second;
}

// Builds a filler that runs later, inside prepare_file_replacement. It captures the source path by
// value, so the filler outlives the loop that made it. It copies in 64 KiB chunks and gives an
// empty text on success.
AtomicFileFiller copy_from(const QString& source) {
    return [source](QFile& out) -> QString {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly)) {
            return QStringLiteral("%1: %2").arg(source, in.errorString());
        }
        QByteArray buffer(qint64(1) << 16, Qt::Uninitialized);
        while (true) {
            const qint64 got = in.read(buffer.data(), buffer.size());
            if (got < 0) {
                return QStringLiteral("%1: %2").arg(source, in.errorString());
            }
            if (got == 0) {
                return QString();
            }
            if (out.write(buffer.constData(), got) != got) {
                return out.errorString();
            }
        }
    };
}

// Captures the merged bytes by value; a short write gives the output file's error text.
AtomicFileFiller bytes_of(const QByteArray& data) {
    return [data](QFile& out) { return out.write(data) == data.size() ? QString() : out.errorString(); };
}

// One file on its way into the target.
struct PlannedFile {
    // Path below the target, after the case folding of the environment file names.
    QString relative;
    QString target;
    AtomicFileFiller fill;
    // Decides whether a written file is counted as replaced or as added; merged files are counted
    // as kept instead.
    bool existed = false;
    bool merged = false;
    // Holds the temporary file from the prepare pass until the commit; its cleared path tells the
    // scope guard that nothing is left to discard.
    PreparedFile prepared;
};

void emit_line(const LayoutOptions& options, const QString& line) {
    if (options.output_callback) {
        options.output_callback(line);
    }
}

} // namespace

LayoutResult lay_out_files(const QString& source_root, const QStringList& files, const QString& target_root,
                           const LayoutOptions& options) {
    LayoutResult result;
    // Gives back a copy of the partly filled result; permission_denied is set only from an errno
    // value passed in.
    auto fail = [&result](const QString& error, int system_error = 0) {
        result.ok = false;
        result.error = error;
        result.permission_denied = is_permission_error(system_error);
        return result;
    };
    std::error_code code;
    std::filesystem::create_directories(native_path(target_root), code);
    if (code) {
        return fail(QStringLiteral("%1: %2").arg(target_root, QString::fromLocal8Bit(code.message().c_str())),
                    code.value());
    }

    QList<PlannedFile> planned;
    QStringList kept_lines;
    const Qt::CaseSensitivity name_case = options.case_insensitive_names ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (const QString& package_name : files) {
        const QString source = QDir(source_root).filePath(package_name);
        // On a file system that ignores case the package's spelling of a host file names that file.
        QString relative = package_name;
        for (const QString& env_file : {ROOT_ENV_FILE, COMPOSE_ENV_FILE}) {
            if (relative.compare(env_file, name_case) == 0) {
                relative = env_file;
            }
        }
        const QString target = QDir(target_root).filePath(relative);
        const QFileInfo existing(target);
        // Checked while planning, before anything is prepared, so a linked folder stops the work
        // with the target untouched.
        if (const QString link = linked_folder(target_root, relative); !link.isEmpty()) {
            return fail(QStringLiteral("%1 ist ein symbolischer Link; durch Links wird nicht geschrieben.")
                            .arg(link));
        }
        const bool is_env = relative == ROOT_ENV_FILE || relative == COMPOSE_ENV_FILE;
        // Under Replace, or when the host has no such file, the environment file falls through and
        // is written like any other file.
        if (is_env && options.env_policy != HostEnvPolicy::Replace && is_present(existing)) {
            // A host file that is a link is left as it is: it is never read or written through.
            const bool merge = options.env_policy == HostEnvPolicy::KeepAndMerge &&
                               relative == COMPOSE_ENV_FILE && !existing.isSymLink();
            if (!merge) {
                ++result.kept;
                kept_lines << QStringLiteral("Beibehalten: %1").arg(relative);
                continue;
            }
            QString error;
            const QByteArray host = read_file_bytes(target, &error);
            // The release file is read only when the host file was read without error, so `error`
            // holds the first failure.
            const QByteArray release = error.isEmpty() ? read_file_bytes(source, &error) : QByteArray();
            if (!error.isEmpty()) {
                return fail(error);
            }
            const std::optional<QByteArray> joined = merge_release_compose_env(host, release, &error);
            if (!joined) {
                return fail(QStringLiteral("%1: %2").arg(target, error));
            }
            // A merge that changes nothing writes nothing and is reported as kept.
            if (*joined == host) {
                ++result.kept;
                kept_lines << QStringLiteral("Beibehalten: %1").arg(relative);
                continue;
            }
            planned.append({relative, target, bytes_of(*joined), true, true, {}});
            continue;
        }
        // A real folder in a file's place fails. A link to a folder is not a folder here, so it
        // falls through and is replaced by the file.
        if (existing.isDir() && !existing.isSymLink()) {
            return fail(QStringLiteral("%1 ist ein Ordner, das Paket enthält dort eine Datei.").arg(target));
        }
        if (same_content(source, target)) {
            // An unchanged script still gets its execute bits, taken from the target's present
            // rights.
            if (options.make_scripts_executable && relative.endsWith(QLatin1String(".sh"))) {
                QFile::setPermissions(target, existing.permissions() | EXECUTABLE_SCRIPT_BITS);
            }
            ++result.unchanged;
            emit_line(options, QStringLiteral("Unverändert: %1").arg(relative));
            continue;
        }
        planned.append({relative, target, copy_from(source), is_present(existing), false, {}});
    }

    // Every new content is written before the first one replaces anything.
    AtomicWriteOptions write_options;
    write_options.create_folder = true;
    write_options.replace_link = true;
    qsizetype prepared_count = 0;
    // Runs on every return. It discards the temporaries of the files prepared so far, bounded by
    // prepared_count. Files already committed have a cleared path and are skipped.
    const auto discard_rest = qScopeGuard([&] {
        for (qsizetype i = 0; i < prepared_count; ++i) {
            if (!planned.at(i).prepared.temporary.isEmpty()) {
                discard_prepared_file(planned.at(i).prepared);
            }
        }
    });
    for (PlannedFile& file : planned) {
        int system_error = 0;
        const QString error =
            prepare_file_replacement(file.target, file.fill, write_options, &file.prepared, &system_error);
        if (!error.isEmpty()) {
            return fail(error, system_error);
        }
        ++prepared_count;
        // Rights are set on the temporary before the rename, so the script is executable the
        // moment it takes its place.
        if (options.make_scripts_executable && file.relative.endsWith(QLatin1String(".sh"))) {
            QFile::setPermissions(file.prepared.temporary,
                                  QFile::permissions(file.prepared.temporary) | EXECUTABLE_SCRIPT_BITS);
        }
    }
    // Second pass: the renames. A failure here stops the loop; files renamed before it stay new
    // and the rest stay old.
    for (PlannedFile& file : planned) {
        int system_error = 0;
        const QString error = commit_prepared_file(file.prepared, &system_error);
        // Cleared before the error check, so the scope guard never discards a file that was just
        // committed.
        file.prepared.temporary.clear();
        if (!error.isEmpty()) {
            return fail(error, system_error);
        }
        if (file.merged) {
            ++result.kept;
            emit_line(options,
                      QStringLiteral("Zusammengeführt: %1 (Einträge des Hosts beibehalten, Release-Werte "
                                     "übernommen)")
                          .arg(file.relative));
        } else if (file.existed) {
            ++result.replaced;
            emit_line(options, QStringLiteral("Ersetzt: %1").arg(file.relative));
        } else {
            ++result.added;
            emit_line(options, QStringLiteral("Neu: %1").arg(file.relative));
        }
    }
    // Kept files are reported after the written ones, in package order.
    for (const QString& line : std::as_const(kept_lines)) {
        emit_line(options, line);
    }

    if (options.make_scripts_executable) {
        // Covers every "*.sh" directly in "scripts", including ones not in the package and hidden
        // ones. Subfolders are not searched, and links are skipped.
        QDirIterator scripts(QDir(target_root).filePath(QStringLiteral("scripts")), {QStringLiteral("*.sh")},
                             QDir::Files | QDir::Hidden);
        while (scripts.hasNext()) {
            const QFileInfo script(scripts.next());
            if (!script.isSymLink()) {
                QFile::setPermissions(script.filePath(), script.permissions() | EXECUTABLE_SCRIPT_BITS);
            }
        }
    }
    // Merged files are counted under "beibehalten" together with the ones left as they were.
    emit_line(options, QStringLiteral("Deploy-Dateien: %1 neu, %2 ersetzt, %3 unverändert, %4 beibehalten")
                           .arg(result.added)
                           .arg(result.replaced)
                           .arg(result.unchanged)
                           .arg(result.kept));
    result.ok = true;
    return result;
}

StagingOutcome stage_release_package(const StagingRequest& request) {
    StagingOutcome outcome;
    if (!QFileInfo(request.zip_path).isFile()) {
        // Reported by the flag alone, with no error text; staging_result turns it into
        // RELEASE_ZIP_NOT_FOUND.
        outcome.missing_package = true;
        return outcome;
    }
    // Private to the user (mode 0700) and removed whatever the outcome.
    QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("TarnisRelease_XXXXXX")));
    if (!temporary.isValid()) {
        outcome.error = QStringLiteral("%1: %2").arg(QDir::tempPath(), temporary.errorString());
        return outcome;
    }
    // The extraction target is a subfolder of the temporary folder, so it is removed along with
    // it.
    const QString tree = temporary.filePath(QStringLiteral("Tarnis-Deploy"));
    if (!QDir().mkpath(tree)) {
        outcome.error = QStringLiteral("%1: Ordner konnte nicht angelegt werden.").arg(tree);
        return outcome;
    }
    PackageSelectionRule rule;
    rule.prefixes = RELEASE_DEPLOY_PREFIXES;
    // The flat form needs the compose file and the backend's own update script at the package
    // root.
    rule.flat_marks = {QStringLiteral("docker/docker-compose.yml"), request.update_script};
    rule.layout_error = STAGING_LAYOUT_ERROR;
    rule.excluded_folders = request.excluded_folders;
    rule.case_insensitive_names = request.case_insensitive_names;
    const ExtractedPackage extracted = extract_release_files(request.zip_path, rule, tree, request.limits);
    if (!extracted.ok) {
        outcome.error = extracted.error;
        outcome.layout_error = extracted.layout_error;
        return outcome;
    }

    // The line is sent only when it is asked for and a callback exists.
    if (request.progress_line && request.output_callback) {
        request.output_callback(
            QStringLiteral("Deploy-Dateien werden nach %1 aktualisiert ...").arg(request.deploy_dir));
    }
    LayoutOptions options;
    options.env_policy = HostEnvPolicy::KeepAndMerge;
    options.case_insensitive_names = request.case_insensitive_names;
    options.make_scripts_executable = request.make_scripts_executable;
    options.output_callback = request.output_callback;
    const LayoutResult laid_out = lay_out_files(tree, extracted.files, request.deploy_dir, options);
    if (!laid_out.ok) {
        outcome.error = laid_out.error;
        outcome.permission_denied = laid_out.permission_denied;
        return outcome;
    }
    outcome.ok = true;
    // Counts every extracted file, including the unchanged and kept ones, not only those written.
    outcome.copied = static_cast<int>(extracted.files.size());
    return outcome;
}

// A missing package is checked before the generic failure. layout_error and permission_denied do
// not change the result's text.
CommandResult staging_result(const StagingOutcome& outcome, const QString& zip_path) {
    if (outcome.ok) {
        return CommandResult::success(STAGING_DONE.arg(outcome.copied));
    }
    if (outcome.missing_package) {
        return CommandResult::failure(RELEASE_ZIP_NOT_FOUND.arg(zip_path));
    }
    return CommandResult::failure(STAGING_FAILED.arg(outcome.error));
}

} // namespace tarnis
