#include "config/runtime_state.h"

#include "config/atomic_file.h"
#include "config/paths.h"
#include "updates/version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QScopeGuard>

#include <QCoreApplication>

#include <cerrno>
#include <limits>
#include <mutex>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace tarnis {

namespace {

constexpr qint64 STALE_TEMPORARY_SECONDS = 600;

// Paths whose last read in this process found the file unreadable. A save to such a path would
// replace every decision the file holds with the few the caller has, so it waits for a good read.
std::mutex unreadable_lock;
QHash<QString, bool>& unreadable_paths() {
    static QHash<QString, bool> paths;
    return paths;
}

void remember_read(const QString& path, RuntimeStateRead read) {
    const std::lock_guard guard(unreadable_lock);
    if (read == RuntimeStateRead::Unreadable) {
        unreadable_paths().insert(path, true);
    } else {
        unreadable_paths().remove(path);
    }
}

bool last_read_unreadable(const QString& path) {
    const std::lock_guard guard(unreadable_lock);
    return unreadable_paths().contains(path);
}

QString base_folder(const char* variable, const QStringList& home_parts) {
    QString base = qEnvironmentVariable(variable);
    if (base.isEmpty()) {
        base = QDir::homePath();
        for (const QString& part : home_parts) {
            base = QDir(base).filePath(part);
        }
    }
    return base;
}

// An empty file (perhaps only a byte-order mark) holds nothing yet; it is no damaged one.
bool is_blank(QByteArray bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    return bytes.trimmed().isEmpty();
}

// Equal as markers: both objects with the same fields and values, in any order (older files may
// have stored them in another order).
bool same_marker(const OrderedJson& stored, const OrderedJson& marker) {
    if (!stored.is_object() || !marker.is_object() || stored.size() != marker.size()) {
        return stored == marker;
    }
    for (const auto& [name, value] : marker.items()) {
        const auto found = stored.find(name);
        if (found == stored.end() || *found != value) {
            return false;
        }
    }
    return true;
}

// Moves a corrupt file aside so that the operator can still look at what it held.
QString set_corrupt_file_aside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString aside = QStringLiteral("%1.corrupt-%2").arg(path, stamp);
    QFile file(path);
    if (!file.rename(aside)) {
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    }
    return {};
}

// A temporary file is left behind only by a writer that was killed mid-write; one whose process is
// gone will never be renamed. On Linux the process id tells; elsewhere a file old enough that no
// write can still be running counts as left behind.
bool temporary_left_behind(const QFileInfo& file, qint64 pid) {
    if (pid == QCoreApplication::applicationPid()) {
        return false;
    }
#ifdef Q_OS_UNIX
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) {
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
#endif
    return file.lastModified().secsTo(QDateTime::currentDateTime()) > STALE_TEMPORARY_SECONDS;
}

void remove_left_behind_temporaries(const QString& path) {
    const QFileInfo target(path);
    const QDir folder = target.dir();
    const QString prefix = QLatin1Char('.') + target.fileName() + QLatin1Char('.');
    const QStringList names =
        folder.entryList({prefix + QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        bool numeric = false;
        const qint64 pid = name.mid(prefix.size(), name.size() - prefix.size() - 4).toLongLong(&numeric);
        if (numeric && temporary_left_behind(QFileInfo(folder.filePath(name)), pid)) {
            QFile::remove(folder.filePath(name));
        }
    }
}

} // namespace

QString current_runtime_state_path() {
    const QString base =
        is_linux() ? base_folder("XDG_STATE_HOME", {QStringLiteral(".local"), QStringLiteral("state")})
                   : base_folder("LOCALAPPDATA", {QStringLiteral("AppData"), QStringLiteral("Local")});
    return QDir(base).filePath(QStringLiteral("Hollowmark/TarnisManager/runtime_state.json"));
}

QString runtime_state_path() {
    static const QString path = current_runtime_state_path();
    return path;
}

RuntimeStateLoad read_runtime_state_file(const QString& path) {
    RuntimeStateLoad load;
    const QFileInfo info(path);
    if (!info.exists()) {
        remember_read(path, load.read);
        return load;
    }
    QString error;
    const QByteArray bytes = read_file_bytes(path, &error);
    if (!error.isEmpty() || info.isDir()) {
        load.read = RuntimeStateRead::Unreadable;
    } else if (is_blank(bytes)) {
        load.read = RuntimeStateRead::Missing;
    } else {
        const std::optional<OrderedJson> parsed = parse_json_text(bytes, path, nullptr);
        if (parsed && parsed->is_object()) {
            load.state = *parsed;
            load.read = RuntimeStateRead::Loaded;
        } else {
            load.read = RuntimeStateRead::Corrupt;
        }
    }
    remember_read(path, load.read);
    return load;
}

QByteArray runtime_state_bytes(const OrderedJson& state) {
    return dump_json_pretty(state.is_object() ? state : OrderedJson::object(), true);
}

bool write_runtime_state_file(const QString& path, const OrderedJson& state, QString* error) {
    const auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (last_read_unreadable(path)) {
        return fail(
            QStringLiteral("%1: the file could not be read before, so saving would lose what it holds")
                .arg(path));
    }
    // The file as it is now: one that has turned unreadable is left alone; a corrupt one is kept aside.
    const QFileInfo info(path);
    if (info.exists()) {
        QString read_error;
        const QByteArray bytes = read_file_bytes(path, &read_error);
        if (!read_error.isEmpty() || info.isDir()) {
            return fail(read_error.isEmpty() ? QStringLiteral("%1: not a file").arg(path) : read_error);
        }
        if (!is_blank(bytes)) {
            const std::optional<OrderedJson> parsed = parse_json_text(bytes, path, nullptr);
            if (!parsed || !parsed->is_object()) {
                if (const QString aside_error = set_corrupt_file_aside(path); !aside_error.isEmpty()) {
                    return fail(aside_error);
                }
            }
        }
    }
    remove_left_behind_temporaries(path);
    AtomicWriteOptions options;
    options.temporary_path = process_temporary_path(path);
    options.create_folder = true;
    const QString write_error = write_file_atomically(path, runtime_state_bytes(state), options);
    if (!write_error.isEmpty()) {
        return fail(write_error);
    }
    return true;
}

OrderedJson load_runtime_state() {
    return read_runtime_state_file(runtime_state_path()).state;
}

bool save_runtime_state(const OrderedJson& state) {
    return write_runtime_state_file(runtime_state_path(), state);
}

QString runtime_text(const OrderedJson& state, const char* key) {
    if (!state.is_object()) {
        return {};
    }
    const auto found = state.find(key);
    if (found == state.end() || !found->is_string()) {
        return {};
    }
    return text_from_utf8(found->get_ref<const std::string&>()).trimmed();
}

void set_runtime_text(OrderedJson& state, const char* key, const QString& value) {
    if (value.isEmpty()) {
        state.erase(key);
    } else {
        state[key] = value.toStdString();
    }
}

QString skipped_component_update(const OrderedJson& state) {
    for (const char* key :
         {runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION,
          runtime_key::LEGACY_SKIPPED_UPDATE_KEY, runtime_key::LEGACY_SKIPPED_UPDATE_VERSION}) {
        if (const QString value = runtime_text(state, key); !value.isEmpty()) {
            return value;
        }
    }
    return {};
}

bool claim_runtime_marker_at(const QString& path, const char* key, const OrderedJson& marker,
                             const MarkerMatch& already_handled) {
    // Read, compare and save under one lock: otherwise two processes could both read "not yet
    // handled" and both act, each having written its own marker.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(30000);
    if (!lock.tryLock(10000)) {
        return false;
    }
    RuntimeStateLoad load = read_runtime_state_file(path);
    if (load.read == RuntimeStateRead::Unreadable) {
        return false;
    }
    if (const auto found = load.state.find(key);
        found != load.state.end() &&
        (already_handled ? already_handled(*found, marker) : same_marker(*found, marker))) {
        return false;
    }
    load.state[key] = marker;
    if (!write_runtime_state_file(path, load.state)) {
        return false;
    }
    const RuntimeStateLoad again = read_runtime_state_file(path);
    const auto stored = again.state.find(key);
    return stored != again.state.end() && same_marker(*stored, marker);
}

bool claim_runtime_marker(const char* key, const OrderedJson& marker) {
    return claim_runtime_marker_at(runtime_state_path(), key, marker);
}

QString runtime_marker_time(const QDateTime& time) {
    const QDateTime utc = time.toUTC();
    QString text = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (const int ms = utc.time().msec(); ms != 0) {
        // Microseconds, as the boot times already on record were written.
        text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    }
    return text + QStringLiteral("+00:00");
}

bool prune_runtime_manager_version_at(const QString& path, const QString& running_version,
                                      OrderedJson* tidied) {
    RuntimeStateLoad load = read_runtime_state_file(path);
    OrderedJson& state = load.state;
    // The caller gets the map as it ends up in memory, whether or not the save below works.
    const auto hand_over = qScopeGuard([&] {
        if (tidied) {
            *tidied = state;
        }
    });
    if (load.read != RuntimeStateRead::Loaded) {
        return load.read == RuntimeStateRead::Missing;
    }
    bool changed = false;

    const QString legacy_version = runtime_text(state, runtime_key::LEGACY_SKIPPED_UPDATE_VERSION);
    const QString legacy_identity = runtime_text(state, runtime_key::LEGACY_SKIPPED_UPDATE_KEY);
    const bool had_legacy = state.contains(runtime_key::LEGACY_SKIPPED_UPDATE_VERSION) ||
                            state.contains(runtime_key::LEGACY_SKIPPED_UPDATE_KEY);
    if (had_legacy) {
        state.erase(runtime_key::LEGACY_SKIPPED_UPDATE_VERSION);
        state.erase(runtime_key::LEGACY_SKIPPED_UPDATE_KEY);
        if (runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION).isEmpty() &&
            !legacy_version.isEmpty()) {
            set_runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION, legacy_version);
        }
        if (runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY).isEmpty() &&
            !legacy_identity.isEmpty()) {
            set_runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY, legacy_identity);
        }
        changed = true;
    }
    if (state.erase(runtime_key::LEGACY_INSTALLED_VERSION) > 0) {
        changed = true;
    }
    // The running manager's version always comes from the build, never from the file.
    for (const char* key :
         {runtime_key::INSTALLED_COMPONENT_VERSIONS, runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES}) {
        if (const auto found = state.find(key);
            found != state.end() && found->is_object() && found->erase("manager") > 0) {
            changed = true;
        }
    }
    for (const char* key :
         {runtime_key::PENDING_MANAGER_UPDATE_VERSION, runtime_key::SKIPPED_MANAGER_UPDATE_VERSION,
          runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION}) {
        const QString version = runtime_text(state, key);
        if (!version.isEmpty() && !is_newer_version(version, running_version)) {
            state.erase(key);
            changed = true;
        }
    }
    return !changed || write_runtime_state_file(path, state);
}

bool prune_runtime_manager_version(const QString& running_version) {
    return prune_runtime_manager_version_at(runtime_state_path(), running_version);
}

} // namespace tarnis
