/*
 * Gathers disk figures for a storage report and supports clean-up of the Docker stack.
 * storage_report_skeleton fills in local folder sizes and free space and sets every Docker and
 * database key to null. add_storage_probe_figures then runs a shell probe and, when root.env has
 * entries, a database stats script; each prints one JSON line whose keys overwrite those nulls.
 * reclaimable_space parses the plain and verbose docker system df output joined by
 * read_docker_disk_usage. VOLUME_PATTERN and the image name lists are shared by the shell probe
 * and the C++ matchers, so both count the same objects.
 */
#include "backends/storage_operations.h"

#include "backends/docker_backend.h"
#include "backends/docker_backend_base.h"
#include "backends/wsl_docker_compose.h"
#include "config/env_file.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

namespace tarnis {

namespace {

// The stack's images as the Docker probe counts them.
const QStringList PROBE_IMAGE_NAMES = {QStringLiteral("tarnis-api"), QStringLiteral("tarnis-web"),
                                       QStringLiteral("tarnis-ingestion"), QStringLiteral("tarnis-mongodb"),
                                       QStringLiteral("tarnis-mongo-keyfile-init")};
// The compose clean-up removes the images of every service, the remote ones too.
const QStringList PRUNED_IMAGE_NAMES =
    PROBE_IMAGE_NAMES +
    QStringList{QStringLiteral("tarnis-remote-gateway"), QStringLiteral("tarnis-remote-agent")};

// Matches "tarnis", "mongo_data" or "mongo_keyfile" at the start of a volume name or right after
// "_" or "-", and is not anchored at the end. "deploy_mongo_data" and "tarnis-x" match;
// "mymongo_data" does not. The same text is handed to grep -E in the probe script.
const QString VOLUME_PATTERN = QStringLiteral("(^|[_-])(tarnis|mongo_data|mongo_keyfile)|^tarnis");

// Takes the last path part of a repository: "org/tarnis-api" gives "tarnis-api", and a name
// without "/" is returned whole.
QString image_name(const QString& repository) {
    return repository.section(QLatin1Char('/'), -1);
}

// Produces a quoted, escaped JSON string. It is used as a JavaScript literal, so quotes or
// backslashes in a password cannot end the string early in the database script.
QString json_string_literal(const QString& value) {
    return QString::fromStdString(OrderedJson(value.toStdString()).dump());
}

// Empty when the key is absent or its value is not a string.
QString json_text(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Text that parse_docker_size cannot read leaves sum unchanged. The first readable size turns an
// empty sum into that size.
void add_size(std::optional<qint64>& sum, const QString& text) {
    if (const std::optional<qint64> size = parse_docker_size(text)) {
        sum = sum.value_or(0) + *size;
    }
}

} // namespace

// Arguments for docker compose: stop the stack and remove its volumes, orphan containers and every
// image its services use. The list is built once, on the first call, and returned by reference.
const QStringList& TARNIS_PRUNE_COMPOSE_ARGS() {
    static const QStringList args = {QStringLiteral("down"), QStringLiteral("--volumes"),
                                     QStringLiteral("--remove-orphans"), QStringLiteral("--rmi"),
                                     QStringLiteral("all")};
    return args;
}

// Arguments for a forced, system-wide prune of all unused images and volumes, not only those of
// this stack.
const QStringList& DOCKER_SYSTEM_PRUNE_ARGS() {
    static const QStringList args = {QStringLiteral("system"), QStringLiteral("prune"), QStringLiteral("-a"),
                                     QStringLiteral("--volumes"), QStringLiteral("-f")};
    return args;
}

// Divides by 1024 per step and stops at TB: 1536 gives "1.5 KB", 1023 gives "1023 B" and a
// negative count gives "0 B". A value above 1024 TB stays in TB.
QString format_bytes(qint64 bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double amount = static_cast<double>(std::max<qint64>(0, bytes));
    int unit = 0;
    while (amount >= 1024.0 && unit < 4) {
        amount /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        return QStringLiteral("%1 B").arg(std::max<qint64>(0, bytes));
    }
    return QStringLiteral("%1 %2").arg(amount, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

std::optional<qint64> directory_size(const QString& path) {
    // The configured path itself may be a link; only the links below it are never followed.
    const QFileInfo info(path);
    // nullopt means unknown; a single file reports its own size.
    if (!info.exists()) {
        return std::nullopt;
    }
    if (info.isFile()) {
        return info.size();
    }
    if (!info.isDir()) {
        return std::nullopt;
    }
    qint64 total = 0;
    // Without FollowSymlinks the iterator never enters a linked folder, and NoSymLinks leaves linked
    // files out, so nothing outside the folder is counted and no link loop is walked.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo file = it.fileInfo();
        if (file.isFile() && !file.isSymLink()) {
            total += file.size();
        }
    }
    return total;
}

std::optional<qint64> drive_free_bytes(const QString& path) {
    // Walks up to the nearest existing ancestor, so a folder not yet created still reports the
    // drive it would be on. The loop stops at the root, where the parent equals the path.
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current) {
            break;
        }
        current = parent;
    }
    const QStorageInfo storage(current);
    if (!storage.isValid()) {
        return std::nullopt;
    }
    const qint64 available = storage.bytesAvailable();
    // A negative reading becomes nullopt rather than a number.
    return available < 0 ? std::nullopt : std::optional<qint64>(available);
}

namespace {

// An unknown figure becomes JSON null, so the key is present either way.
OrderedJson figure(std::optional<qint64> value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

} // namespace

OrderedJson storage_report_skeleton(const AppConfig& config) {
    OrderedJson report = OrderedJson::object();
    // state and media lie under hollowmark_root, so their sizes are also part of
    // hollowmarkRootBytes.
    report["hollowmarkRootBytes"] = figure(directory_size(config.hollowmark_root));
    report["deployDirBytes"] = figure(directory_size(config.deploy_dir));
    report["stateDirBytes"] =
        figure(directory_size(join_native_path(config.hollowmark_root, QStringLiteral("state"))));
    report["mediaDirBytes"] =
        figure(directory_size(join_native_path(config.hollowmark_root, QStringLiteral("media"))));
    report["backupRootBytes"] = figure(directory_size(config.backup_root));
    report["hollowmarkRootFreeBytes"] = figure(drive_free_bytes(config.hollowmark_root));
    // These keys stay null until add_storage_probe_figures merges probe answers over them; a probe
    // that does not succeed leaves them null.
    for (const char* key : {"dockerVolumesBytes", "dockerImagesBytes", "mongoDataSizeBytes",
                            "mongoStorageSizeBytes", "mongoIndexSizeBytes", "mongoTotalSizeBytes"}) {
        report[key] = nullptr;
    }
    return report;
}

// Scans from the last line backwards and returns the first line wrapped in braces that parses as
// an object. Parsing runs without exceptions, so a bad line is skipped. Other output, such as
// profile text from a login shell, is ignored, and an empty object comes back when nothing fits.
OrderedJson json_line(const QString& output) {
    const QStringList lines = output.split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")));
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines.at(i).trimmed();
        if (!line.startsWith(QLatin1Char('{')) || !line.endsWith(QLatin1Char('}'))) {
            continue;
        }
        OrderedJson parsed = OrderedJson::parse(line.toStdString(), nullptr, false);
        if (parsed.is_object()) {
            return parsed;
        }
    }
    return OrderedJson::object();
}

// Volumes are those whose name matches VOLUME_PATTERN, measured with du -sb on their mountpoint.
// Images are the IDs whose last repository part is a probe name, sized with docker image inspect;
// sort -u counts an ID listed under several repositories once. A size that is empty or not all
// digits counts as 0.
QString docker_storage_probe_script() {
    QStringList names;
    // Builds the awk test, such as n == "tarnis-api" || n == "tarnis-web", used by the image loop.
    for (const QString& name : PROBE_IMAGE_NAMES) {
        names << QStringLiteral("n == \"%1\"").arg(name);
    }
    // One line: it reaches the shell inside the distribution as one argument of wsl.exe.
    return QStringLiteral(
               "volumes=0; "
               "for v in $(docker volume ls --format '{{.Name}}' 2>/dev/null | grep -E '%1'); do "
               "mp=$(docker volume inspect --format '{{.Mountpoint}}' \"$v\" 2>/dev/null); "
               "if [ -n \"$mp\" ] && [ -e \"$mp\" ]; then "
               "s=$(du -sb \"$mp\" 2>/dev/null | awk '{print $1}'); "
               "case \"$s\" in ''|*[!0-9]*) s=0 ;; esac; "
               "volumes=$((volumes + s)); "
               "fi; "
               "done; "
               "images=0; "
               "for id in $(docker images --format '{{.Repository}} {{.ID}}' 2>/dev/null | "
               "awk '{k = split($1, part, \"/\"); n = part[k]; if (%2) print $2}' | sort -u); do "
               "s=$(docker image inspect --format '{{.Size}}' \"$id\" 2>/dev/null); "
               "case \"$s\" in ''|*[!0-9]*) s=0 ;; esac; "
               "images=$((images + s)); "
               "done; "
               "echo '{\"dockerVolumesBytes\": '\"$volumes\"', \"dockerImagesBytes\": '\"$images\"'}'")
        .arg(VOLUME_PATTERN, names.join(QStringLiteral(" || ")));
}

// The database defaults to "tarnis". The app account authenticates against MONGO_AUTH_SOURCE, or
// against the database itself when that is empty. The script skips authentication when user or
// password is empty, and uses storage plus index size when stats gives no total.
QString mongo_stats_script(const QMap<QString, QString>& secrets) {
    const QString database = secrets.value(QStringLiteral("MONGO_DB")).isEmpty()
                                 ? QStringLiteral("tarnis")
                                 : secrets.value(QStringLiteral("MONGO_DB"));
    QString user;
    QString password;
    QString auth_database;
    const QString root_user = secrets.value(QStringLiteral("MONGO_INITDB_ROOT_USERNAME"));
    const QString root_password = secrets.value(QStringLiteral("MONGO_INITDB_ROOT_PASSWORD"));
    // Root credentials are used only when both are set and then authenticate against "admin"; a
    // root user without a password falls through to the app account.
    if (!root_user.isEmpty() && !root_password.isEmpty()) {
        user = root_user;
        password = root_password;
        auth_database = QStringLiteral("admin");
    } else {
        user = secrets.value(QStringLiteral("MONGO_APP_USER"));
        password = secrets.value(QStringLiteral("MONGO_APP_PASS"));
        auth_database = secrets.value(QStringLiteral("MONGO_AUTH_SOURCE"));
        if (auth_database.isEmpty()) {
            auth_database = database;
        }
    }
    // "var" and no arrow functions: the older database shell understands only that.
    return QStringLiteral(
               "var user = %1;\n"
               "var password = %2;\n"
               "var authDatabase = %3;\n"
               "var databaseName = %4;\n"
               "if (user && password) { db.getSiblingDB(authDatabase).auth(user, password); }\n"
               "var stats = db.getSiblingDB(databaseName).stats();\n"
               "var dataSize = Number(stats.dataSize || 0);\n"
               "var storageSize = Number(stats.storageSize || 0);\n"
               "var indexSize = Number(stats.indexSize || 0);\n"
               "var totalSize = Number(stats.totalSize || 0);\n"
               "if (!totalSize) { totalSize = storageSize + indexSize; }\n"
               "print(JSON.stringify({mongoDataSizeBytes: dataSize, mongoStorageSizeBytes: storageSize, "
               "mongoIndexSizeBytes: indexSize, mongoTotalSizeBytes: totalSize}));\n")
        .arg(json_string_literal(user), json_string_literal(password), json_string_literal(auth_database),
             json_string_literal(database));
}

void add_storage_probe_figures(DockerBackend& backend, const QStringList& root_prefix, OrderedJson& report) {
    // A run that is not ok adds nothing. A successful run's JSON keys overwrite the same keys in
    // report, and keys its answer lacks stay as they were.
    const auto merge = [&report](const CommandResult& run) {
        if (!run.ok) {
            return;
        }
        const OrderedJson answer = json_line(run.stdout_text);
        for (const auto& [key, value] : answer.items()) {
            report[key] = value;
        }
    };
    // The probe runs through sh -lc after root_prefix; if the run is not ok, the Docker volume and
    // image keys stay null.
    merge(backend._run_command(
        root_prefix + QStringList{QStringLiteral("sh"), QStringLiteral("-lc"), docker_storage_probe_script()},
        STORAGE_PROBE_TIMEOUT_SEC, {.auto_track = false}));

    const AppConfig& config = backend.config();
    const QMap<QString, QString> secrets =
        read_env_file(join_native_path(config.deploy_dir, QStringLiteral("docker/root.env")));
    // With no entries read from docker/root.env there are no credentials, and the database figures
    // stay null.
    if (secrets.isEmpty()) {
        return;
    }
    // The script goes to standard input, so the password never shows in a process list.
    merge(backend._run_command(
        root_prefix + QStringList{QStringLiteral("docker"), QStringLiteral("exec"), QStringLiteral("-i"),
                                  config.mongo_container_name, QStringLiteral("sh"), QStringLiteral("-lc"),
                                  MONGO_SHELL_COMMAND},
        STORAGE_PROBE_TIMEOUT_SEC, {.input_text = mongo_stats_script(secrets), .auto_track = false}));
}

// Runs docker system df twice: the plain form gives the per-type summary rows and -v gives the
// per-object lists that reclaimable_space needs. The plain failure is returned only when both
// fail. Otherwise the outputs of the runs that worked are joined by a newline, so one failing form
// still yields partial figures.
CommandResult read_docker_disk_usage(DockerBackend& backend, const QStringList& docker) {
    const RunOptions quiet{.auto_track = false};
    const CommandResult plain =
        backend._run_command(docker + QStringList{QStringLiteral("system"), QStringLiteral("df"),
                                                  QStringLiteral("--format"), QStringLiteral("{{json .}}")},
                             STORAGE_PROBE_TIMEOUT_SEC, quiet);
    const CommandResult verbose = backend._run_command(
        docker + QStringList{QStringLiteral("system"), QStringLiteral("df"), QStringLiteral("-v"),
                             QStringLiteral("--format"), QStringLiteral("{{json .}}")},
        STORAGE_PROBE_TIMEOUT_SEC, quiet);
    if (!plain.ok && !verbose.ok) {
        return plain;
    }
    return CommandResult::success(join_non_empty({plain.ok ? plain.stdout_text.trimmed() : QString(),
                                                  verbose.ok ? verbose.stdout_text.trimmed() : QString()},
                                                 QStringLiteral("\n")));
}

// nullopt for a missing path or a folder.
std::optional<qint64> regular_file_size(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() ? std::optional<qint64>(info.size()) : std::nullopt;
}

// ok and the exit code come from the prune alone, so a failed compose step does not fail the
// result. The outputs of both steps and the summary are joined by a blank line.
CommandResult join_system_prune_result(const CommandResult& compose, const CommandResult& prune,
                                       const QString& summary) {
    const QString gap = QStringLiteral("\n\n");
    return {prune.ok, join_non_empty({compose.stdout_text, prune.stdout_text, summary}, gap),
            join_non_empty({compose.stderr_text, prune.stderr_text}, gap), prune.returncode};
}

// Example: before 10 GiB and after 8 GiB give "10.0 GB -> 8.0 GB" and a freed line of "2.0 GB".
// Equal or larger sizes give the note that the file did not shrink. With a path but no sizes, only
// the measurement note follows; with neither, only the first line is returned.
QString cleanup_storage_summary(const QString& action_label, std::optional<qint64> before,
                                std::optional<qint64> after, const QString& vhdx_path, bool ok) {
    QStringList lines;
    lines << action_label + (ok ? QStringLiteral(" abgeschlossen.") : QStringLiteral(" fehlgeschlagen."));
    if (!vhdx_path.isEmpty()) {
        lines << QStringLiteral("WSL-Festplatte: ") + vhdx_path;
    }
    if (before && after) {
        lines << QStringLiteral("WSL-Dateigröße vorher/nachher: ") + format_bytes(*before) +
                     QStringLiteral(" -> ") + format_bytes(*after);
        if (*before - *after > 0) {
            lines << QStringLiteral("Auf Windows freigegeben: ") + format_bytes(*before - *after);
        } else {
            lines << QStringLiteral(
                "Die ext4.vhdx wurde nicht kleiner. Entweder ist darin kein ungenutzter Speicher "
                "vorhanden oder Windows konnte die Datei nicht weiter verkleinern.");
        }
    } else if (!vhdx_path.isEmpty()) {
        lines << QStringLiteral(
            "Die Größe der WSL-Festplatte konnte nicht gemessen werden. Docker-Bereinigung gibt "
            "Speicher in WSL frei; Windows verkleinert ext4.vhdx erst nach einer Kompaktierung.");
    }
    return lines.join(QLatin1Char('\n'));
}

// PowerShell script taking the distribution, the disk file and a log path. It stops the
// distribution and then all of WSL, waits three seconds, and compacts with Optimize-VHD. Where
// that cmdlet is missing, it uses a temporary diskpart script that is deleted afterwards. Each
// step is appended to the log and printed; exit 1 follows any error, whose message is logged.
QString wsl_compaction_script() {
    return QStringLiteral(R"ps(param(
    [Parameter(Mandatory = $true)][string]$Distro,
    [Parameter(Mandatory = $true)][string]$VhdxPath,
    [Parameter(Mandatory = $true)][string]$LogPath
)
$ErrorActionPreference = 'Stop'

function Write-Log([string]$Message) {
    $line = '[' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] ' + $Message
    Add-Content -LiteralPath $LogPath -Value $line -Encoding UTF8
    Write-Output $line
}

function Invoke-Diskpart([string[]]$Lines) {
    $scriptPath = Join-Path ([System.IO.Path]::GetTempPath()) ('tarnis-compact-' + [guid]::NewGuid().ToString('N') + '.txt')
    Set-Content -LiteralPath $scriptPath -Value $Lines -Encoding ASCII
    try {
        $process = Start-Process -FilePath 'diskpart.exe' -ArgumentList @('/s', ('"' + $scriptPath + '"')) -NoNewWindow -Wait -PassThru
        return $process.ExitCode
    } finally {
        Remove-Item -LiteralPath $scriptPath -Force -ErrorAction SilentlyContinue
    }
}

try {
    Write-Log ('Logdatei: ' + $LogPath)
    Write-Log ('WSL-Distribution: ' + $Distro)
    Write-Log ('VHDX: ' + $VhdxPath)
    if (-not (Test-Path -LiteralPath $VhdxPath -PathType Leaf)) {
        throw ('WSL-Festplatte nicht gefunden: ' + $VhdxPath)
    }
    $before = (Get-Item -LiteralPath $VhdxPath).Length
    Write-Log ('VHDX-Größe vorher: ' + $before + ' Bytes')

    Write-Log 'WSL-Distribution wird beendet.'
    & wsl.exe --terminate $Distro | Out-Null
    Write-Log 'WSL wird heruntergefahren.'
    & wsl.exe --shutdown | Out-Null
    Start-Sleep -Seconds 3

    if (Get-Command Optimize-VHD -ErrorAction SilentlyContinue) {
        Write-Log 'Optimize-VHD wird verwendet.'
        Optimize-VHD -Path $VhdxPath -Mode Full
    } else {
        Write-Log 'Optimize-VHD ist nicht verfügbar. Fallback auf diskpart compact vdisk.'
        $select = 'select vdisk file="' + $VhdxPath + '"'
        $code = Invoke-Diskpart @($select, 'attach vdisk readonly', 'compact vdisk', 'detach vdisk')
        Write-Log ('diskpart ExitCode: ' + $code)
        if ($code -ne 0) {
            # diskpart stops its script at the failing command; a disk left attached keeps WSL from starting.
            $detached = Invoke-Diskpart @($select, 'detach vdisk')
            Write-Log ('diskpart detach ExitCode: ' + $detached)
            throw 'diskpart compact vdisk ist fehlgeschlagen. Installiere/aktiviere Hyper-V PowerShell oder führe die Kompaktierung manuell mit Administratorrechten aus.'
        }
    }

    $after = (Get-Item -LiteralPath $VhdxPath).Length
    Write-Log ('VHDX-Größe nachher: ' + $after + ' Bytes')
    if ($null -ne $before -and $null -ne $after) {
        Write-Log ('Freigegeben auf Windows: ' + [Math]::Max([long]0, [long]($before - $after)) + ' Bytes')
    }
    exit 0
} catch {
    Write-Log ('FEHLER: ' + $_.Exception.Message)
    exit 1
}
)ps");
}

// Reads the leading size of a Docker text and ignores anything after the unit: "1.5GB" gives
// 1500000000, "2KiB" gives 2048 and "12.3MB (45%)" gives 12300000. Only "k" is accepted in lower
// case, a letter right after "B" rejects the match, and the result is rounded to the nearest byte.
std::optional<qint64> parse_docker_size(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*([0-9]+(?:\\.[0-9]+)?)\\s*([kKMGTP]?)(i?)B(?![A-Za-z])"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Docker prints decimal units ("kB", "MB"); binary ones carry an "i".
    const double base = match.captured(3).isEmpty() ? 1000.0 : 1024.0;
    const QString prefix = match.captured(2).toUpper();
    // indexOf gives 0 for "K" up to 4 for "P", so the power runs from 1 to 5.
    const int power = prefix.isEmpty() ? 0 : static_cast<int>(QStringLiteral("KMGTP").indexOf(prefix)) + 1;
    double value = match.captured(1).toDouble();
    for (int i = 0; i < power; ++i) {
        value *= base;
    }
    return static_cast<qint64>(value + 0.5);
}

// Summary rows with Type and Reclaimable add to system. A verbose row with Images, Containers or
// Volumes lists sets tarnis. Other lines and values that are not objects are skipped.
ReclaimableSpace reclaimable_space(const QString& disk_usage_output) {
    ReclaimableSpace space;
    const QStringList lines = disk_usage_output.split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1Char('{'))) {
            continue;
        }
        const OrderedJson row = OrderedJson::parse(line.toStdString(), nullptr, false);
        if (!row.is_object()) {
            continue;
        }
        if (row.contains("Type") && row.contains("Reclaimable")) {
            add_size(space.system, json_text(row, "Reclaimable"));
            continue;
        }
        if (!row.contains("Images") && !row.contains("Containers") && !row.contains("Volumes")) {
            continue;
        }
        // Starts at 0 rather than unknown, so a verbose row without any stack objects reports 0; a
        // later such row replaces the earlier total.
        std::optional<qint64> tarnis = 0;
        QStringList seen_images;
        // An image listed under several repositories is counted by ID only once, and UniqueSize is
        // used in place of Size when Docker gives it.
        for (const OrderedJson& image : row.value("Images", OrderedJson::array())) {
            const QString id = json_text(image, "ID");
            if (!image.is_object() || !is_tarnis_image_repository(json_text(image, "Repository")) ||
                seen_images.contains(id)) {
                continue;
            }
            seen_images << id;
            const QString unique = json_text(image, "UniqueSize");
            add_size(tarnis, unique.isEmpty() ? json_text(image, "Size") : unique);
        }
        for (const OrderedJson& container : row.value("Containers", OrderedJson::array())) {
            // A container matches only when its Names value equals an entry of
            // TARNIS_CONTAINER_NAMES exactly.
            if (container.is_object() && TARNIS_CONTAINER_NAMES().contains(json_text(container, "Names"))) {
                add_size(tarnis, json_text(container, "Size"));
            }
        }
        for (const OrderedJson& volume : row.value("Volumes", OrderedJson::array())) {
            if (volume.is_object() && is_tarnis_volume_name(json_text(volume, "Name"))) {
                add_size(tarnis, json_text(volume, "Size"));
            }
        }
        space.tarnis = tarnis;
    }
    return space;
}

bool is_tarnis_volume_name(const QString& name) {
    // Compiled once from the same pattern that the shell probe hands to grep -E.
    static const QRegularExpression pattern(VOLUME_PATTERN);
    return pattern.match(name).hasMatch();
}

// Uses the wider prune list, so images of the remote services count as stack images here even
// though the probe script does not size them.
bool is_tarnis_image_repository(const QString& repository) {
    return PRUNED_IMAGE_NAMES.contains(image_name(repository));
}

} // namespace tarnis
