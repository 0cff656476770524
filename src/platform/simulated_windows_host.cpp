/*
 * Imitates Windows host calls on a POSIX system. Registry keys and values live in an in-memory
 * list. An elevated launch spawns a real child with posix_spawn and hands out a numbered handle,
 * which waits, exit codes and termination then act on. A failing call stores a Win32 error code in
 * a per-thread variable that last_error reads, as GetLastError would. Setters preset results and
 * failures, and launches, signature checks and window calls are recorded for reading back. One
 * mutex guards the shared state, and hooks are copied under it but run after it is released.
 */
#include "platform/simulated_windows_host.h"

#include "platform/windows_command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process's environment, copied into the environment of each child that shell_execute_runas
// spawns.
extern char** environ;

namespace tarnis {

namespace {

// Win32 error codes the stand-in reports.
constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr std::uint32_t ERROR_GEN_FAILURE_CODE = 31;
constexpr std::uint32_t ERROR_BAD_EXE_FORMAT_CODE = 193;
// The exit code process_exit_code reports while the child has not yet been collected.
constexpr std::uint32_t STILL_ACTIVE_CODE = 259;
// The exit code of a process that `taskkill /F` or a crash ended.
constexpr std::uint32_t FORCED_EXIT_CODE = 1;

// Numbers the exit code files of all stand-ins in this process.
std::atomic<int> exit_code_files{0};

// Like GetLastError, per thread.
thread_local std::uint32_t simulated_last_error = 0;

// Maps the error number posix_spawn returns to the nearest Win32 code. For example, ENOTDIR for a
// path through a plain file gives 2 (not found), and any errno not listed here gives 31.
std::uint32_t win32_error_for_errno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED_CODE;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT_CODE;
    default:
        return ERROR_GEN_FAILURE_CODE;
    }
}

QString key_lookup_form(const QString& key_path) {
    QString key = key_path.toLower();
    while (key.endsWith(QLatin1Char('\\'))) {
        key.chop(1);
    }
    return key;
}

} // namespace

// An empty root makes fixed_path return Windows paths unchanged.
SimulatedWindowsHost::SimulatedWindowsHost(QString fixed_root) : _fixed_root(std::move(fixed_root)) {}

// Kills and reaps each child not yet collected, closed handles included, so none runs on or
// lingers after the object. It also removes every exit code file.
SimulatedWindowsHost::~SimulatedWindowsHost() {
    std::lock_guard guard(_lock);
    for (auto& [handle, child] : _children) {
        if (!child.reaped && child.pid > 0) {
            ::kill(static_cast<pid_t>(child.pid), SIGKILL);
            int status = 0;
            ::waitpid(static_cast<pid_t>(child.pid), &status, 0);
        }
        QFile::remove(child.exit_code_file);
    }
}

bool SimulatedWindowsHost::is_windows() const {
    std::lock_guard guard(_lock);
    return _is_windows;
}

void SimulatedWindowsHost::set_is_windows(bool windows) {
    std::lock_guard guard(_lock);
    _is_windows = windows;
}

// The requested exit code is not kept. If the pid belongs to a launched child, process_exit_code
// later reports 1 for it, because terminated_with stays unset.
bool SimulatedWindowsHost::terminate_process(std::int64_t pid, std::uint32_t) {
    // TerminateProcess ends the process at once; SIGKILL is its closest match.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// Backslashes become slashes and the drive colon is dropped, so C:\Tools\x.exe under root /tmp/r
// gives /tmp/r/C/Tools/x.exe. A path that starts with a slash after conversion, such as a UNC
// path, is absolute, and filePath returns it without the root.
std::string SimulatedWindowsHost::fixed_path(const std::string& windows_path) const {
    if (_fixed_root.isEmpty()) {
        return windows_path;
    }
    QString path = QString::fromStdString(windows_path);
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':')) {
        path = path.left(1) + path.mid(2);
    }
    return QDir(_fixed_root).filePath(path).toStdString();
}

std::optional<std::uint32_t> SimulatedWindowsHost::os_build_number() const {
    std::lock_guard guard(_lock);
    return _build_number;
}

void SimulatedWindowsHost::set_build_number(std::optional<std::uint32_t> build) {
    std::lock_guard guard(_lock);
    _build_number = build;
}

// Returns the key whose normal form matches, else appends a readable key with no values under the
// path as given. Callers must hold _lock.
SimulatedWindowsHost::RegistryKey& SimulatedWindowsHost::_key(const QString& key_path) {
    const QString lookup = key_lookup_form(key_path);
    for (RegistryKey& key : _registry) {
        if (key_lookup_form(key.path) == lookup) {
            return key;
        }
    }
    _registry.push_back(RegistryKey{key_path, {}, false});
    return _registry.back();
}

// Creates the key even without values, so current_user_subkeys can find it and report its parent
// as existing.
void SimulatedWindowsHost::add_registry_key(const QString& key_path) {
    std::lock_guard guard(_lock);
    _key(key_path);
}

// Value names match without regard to case, so setting Path after PATH replaces the data but keeps
// the spelling PATH.
void SimulatedWindowsHost::set_registry_value(const QString& key_path, const QString& name,
                                              const QString& value) {
    std::lock_guard guard(_lock);
    RegistryKey& key = _key(key_path);
    for (auto& [existing, data] : key.values) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0) {
            data = value;
            return;
        }
    }
    key.values.emplace_back(name, value);
}

// The flag makes string reads, writes and deletes under this key fail with access denied;
// current_user_subkeys ignores it.
void SimulatedWindowsHost::set_registry_key_unreadable(const QString& key_path, bool unreadable) {
    std::lock_guard guard(_lock);
    _key(key_path).unreadable = unreadable;
}

// Once this is called, executable_path stops reporting the real application path. A nullopt makes
// executable_path fail with file not found.
void SimulatedWindowsHost::set_executable_path(std::optional<QString> path) {
    std::lock_guard guard(_lock);
    _executable_path = std::move(path);
    _executable_path_set = true;
}

std::optional<std::string> SimulatedWindowsHost::executable_path() const {
    std::lock_guard guard(_lock);
    if (!_executable_path_set) {
        return QCoreApplication::applicationFilePath().toStdString();
    }
    if (!_executable_path) {
        simulated_last_error = ERROR_FILE_NOT_FOUND_CODE;
        return std::nullopt;
    }
    return _executable_path->toStdString();
}

// Lists the first path component below key_path of every nested key, once per name regardless of
// case, in insertion order. The parent exists if it was added itself or if any key below it was,
// so a key added only as A\B\C makes A list B. A missing parent fails with file not found.
std::optional<std::vector<std::string>>
SimulatedWindowsHost::current_user_subkeys(const std::string& key_path) const {
    std::lock_guard guard(_lock);
    const QString parent = key_lookup_form(QString::fromStdString(key_path));
    const QString prefix = parent + QLatin1Char('\\');
    bool exists = false;
    std::vector<std::string> names;
    QStringList seen;
    for (const RegistryKey& key : _registry) {
        const QString lookup = key_lookup_form(key.path);
        if (lookup == parent) {
            exists = true;
            continue;
        }
        if (!lookup.startsWith(prefix)) {
            continue;
        }
        exists = true;
        // The child's name keeps the case it was added with.
        const QString name = key.path.mid(prefix.size()).section(QLatin1Char('\\'), 0, 0);
        if (!seen.contains(name.toLower())) {
            seen << name.toLower();
            names.push_back(name.toStdString());
        }
    }
    if (!exists) {
        simulated_last_error = ERROR_FILE_NOT_FOUND_CODE;
        return std::nullopt;
    }
    return names;
}

// A matching key marked unreadable fails with access denied. A missing key or value fails with
// file not found.
std::optional<std::string>
SimulatedWindowsHost::current_user_string_value(const std::string& key_path,
                                                const std::string& value_name) const {
    std::lock_guard guard(_lock);
    const QString lookup = key_lookup_form(QString::fromStdString(key_path));
    const QString name = QString::fromStdString(value_name);
    for (const RegistryKey& key : _registry) {
        if (key_lookup_form(key.path) != lookup) {
            continue;
        }
        if (key.unreadable) {
            simulated_last_error = ERROR_ACCESS_DENIED_CODE;
            return std::nullopt;
        }
        for (const auto& [existing, data] : key.values) {
            if (existing.compare(name, Qt::CaseInsensitive) == 0) {
                return data.toStdString();
            }
        }
    }
    simulated_last_error = ERROR_FILE_NOT_FOUND_CODE;
    return std::nullopt;
}

// Unlike the read and delete calls, a write creates a missing key first; an unreadable key refuses
// with access denied.
bool SimulatedWindowsHost::set_current_user_string_value(const std::string& key_path,
                                                         const std::string& value_name,
                                                         const std::string& value) {
    std::lock_guard guard(_lock);
    RegistryKey& key = _key(QString::fromStdString(key_path));
    if (key.unreadable) {
        simulated_last_error = ERROR_ACCESS_DENIED_CODE;
        return false;
    }
    const QString name = QString::fromStdString(value_name);
    for (auto& [existing, data] : key.values) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0) {
            data = QString::fromStdString(value);
            return true;
        }
    }
    key.values.emplace_back(name, QString::fromStdString(value));
    return true;
}

// Deleting a value or key that does not exist still succeeds; only an unreadable key fails.
bool SimulatedWindowsHost::delete_current_user_value(const std::string& key_path,
                                                     const std::string& value_name) {
    std::lock_guard guard(_lock);
    const QString lookup = key_lookup_form(QString::fromStdString(key_path));
    const QString name = QString::fromStdString(value_name);
    for (RegistryKey& key : _registry) {
        if (key_lookup_form(key.path) != lookup) {
            continue;
        }
        if (key.unreadable) {
            simulated_last_error = ERROR_ACCESS_DENIED_CODE;
            return false;
        }
        std::erase_if(key.values,
                      [&](const auto& value) { return value.first.compare(name, Qt::CaseInsensitive) == 0; });
    }
    return true;
}

// Records the file and the calling thread, then runs the hook without the lock held. The result is
// read after the hook, so a hook that calls set_code_signature decides what this call returns.
CodeSignatureCheck SimulatedWindowsHost::code_signature(const std::string& file) {
    std::function<void()> hook;
    {
        std::lock_guard guard(_lock);
        _code_signature_queries.append(
            SignatureQuery{QString::fromStdString(file), QThread::currentThreadId()});
        hook = _code_signature_hook;
    }
    if (hook) {
        hook();
    }
    std::lock_guard guard(_lock);
    return _code_signature;
}

void SimulatedWindowsHost::set_code_signature(CodeSignatureState state, std::uint32_t code) {
    std::lock_guard guard(_lock);
    _code_signature = CodeSignatureCheck{state, code};
}

void SimulatedWindowsHost::set_code_signature_hook(std::function<void()> hook) {
    std::lock_guard guard(_lock);
    _code_signature_hook = std::move(hook);
}

QList<SimulatedWindowsHost::SignatureQuery> SimulatedWindowsHost::code_signature_queries() const {
    std::lock_guard guard(_lock);
    return _code_signature_queries;
}

void SimulatedWindowsHost::set_launch_error(std::uint32_t error) {
    std::lock_guard guard(_lock);
    _launch_error = error;
}

void SimulatedWindowsHost::set_launch_without_handle(bool without_handle) {
    std::lock_guard guard(_lock);
    _launch_without_handle = without_handle;
}

void SimulatedWindowsHost::set_launch_hook(std::function<void()> hook) {
    std::lock_guard guard(_lock);
    _launch_hook = std::move(hook);
}

// While either the result or the error is nonzero, wait_for_process returns this result at once
// with this error, even for unknown handles. Setting both to zero turns the override off.
void SimulatedWindowsHost::set_wait_override(std::uint32_t wait_result, std::uint32_t error) {
    std::lock_guard guard(_lock);
    _wait_override = wait_result;
    _wait_override_error = error;
}

// A nonzero code makes every process_exit_code call fail with it; zero restores normal reads.
void SimulatedWindowsHost::set_exit_code_error(std::uint32_t error) {
    std::lock_guard guard(_lock);
    _exit_code_error = error;
}

void SimulatedWindowsHost::set_elevated_output(const QString& path) {
    std::lock_guard guard(_lock);
    _elevated_output = path;
}

// A preset error fails without touching the folder. Otherwise the folder becomes owner-only
// (0700), any permission failure is reported as file not found, and the path is recorded only on
// success.
bool SimulatedWindowsHost::restrict_folder_to_user_and_administrators(const std::string& folder) {
    const QString path = QString::fromStdString(folder);
    std::lock_guard guard(_lock);
    if (_folder_restriction_error != 0) {
        simulated_last_error = _folder_restriction_error;
        return false;
    }
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        simulated_last_error = ERROR_FILE_NOT_FOUND_CODE;
        return false;
    }
    _restricted_folders << path;
    return true;
}

void SimulatedWindowsHost::set_folder_restriction_error(std::uint32_t error) {
    std::lock_guard guard(_lock);
    _folder_restriction_error = error;
}

QStringList SimulatedWindowsHost::restricted_folders() const {
    std::lock_guard guard(_lock);
    return _restricted_folders;
}

// The read is logged even when it fails, and a window never given a style reads as 0. The write
// and foreground calls below also log before checking for failure.
std::optional<std::uint32_t> SimulatedWindowsHost::window_extended_style(std::uintptr_t window) {
    std::lock_guard guard(_lock);
    _window_calls << QStringLiteral("read %1").arg(window);
    if (_window_calls_fail) {
        return std::nullopt;
    }
    const auto found = _window_styles.find(window);
    return found == _window_styles.end() ? 0U : found->second;
}

bool SimulatedWindowsHost::set_window_extended_style(std::uintptr_t window, std::uint32_t style) {
    std::lock_guard guard(_lock);
    _window_calls << QStringLiteral("write %1 0x%2").arg(window).arg(style, 0, 16);
    if (_window_calls_fail) {
        return false;
    }
    _window_styles[window] = style;
    return true;
}

bool SimulatedWindowsHost::set_foreground_window(std::uintptr_t window) {
    std::lock_guard guard(_lock);
    _window_calls << QStringLiteral("foreground %1").arg(window);
    return !_window_calls_fail;
}

// Presets a style without logging a call, unlike set_window_extended_style.
void SimulatedWindowsHost::set_window_style(std::uintptr_t window, std::uint32_t style) {
    std::lock_guard guard(_lock);
    _window_styles[window] = style;
}

void SimulatedWindowsHost::set_window_calls_fail(bool fail) {
    std::lock_guard guard(_lock);
    _window_calls_fail = fail;
}

QStringList SimulatedWindowsHost::window_calls() const {
    std::lock_guard guard(_lock);
    return _window_calls;
}

QList<SimulatedWindowsHost::Launch> SimulatedWindowsHost::launches() const {
    std::lock_guard guard(_lock);
    return _launches;
}

// Records the launch first, with pid 0, so even a refused launch shows in launches(). The hook
// then runs unlocked, and _launch_error is read after it, so a hook can make this launch fail. On
// success the child gets the parameters split by Windows command-line rules, stdin from /dev/null,
// and stdout and stderr appended to the output file.
std::optional<HostProcessHandle> SimulatedWindowsHost::shell_execute_runas(const std::string& file,
                                                                           const std::string& parameters,
                                                                           const std::string& directory) {
    std::function<void()> hook;
    std::uint32_t launch_error = 0;
    bool without_handle = false;
    QByteArray output;
    qsizetype launch_index = 0;
    {
        std::lock_guard guard(_lock);
        launch_index = _launches.size();
        _launches.append(Launch{QString::fromStdString(file), QString::fromStdString(parameters),
                                QString::fromStdString(directory), 0});
        hook = _launch_hook;
        without_handle = _launch_without_handle;
        // Without a preset output file, the child's output is discarded.
        output = _elevated_output.isEmpty() ? QByteArrayLiteral("/dev/null") : _elevated_output.toLocal8Bit();
    }
    if (hook) {
        hook();
    }
    {
        std::lock_guard guard(_lock);
        launch_error = _launch_error;
    }
    if (launch_error != 0) {
        simulated_last_error = launch_error;
        return std::nullopt;
    }

    // argv and envp point into these arrays, which must stay alive until the spawn call returns.
    std::vector<QByteArray> storage;
    storage.push_back(QByteArray::fromStdString(file));
    for (const QString& arg : split_windows_command_line(QString::fromStdString(parameters))) {
        storage.push_back(arg.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // The test process's environment plus the file for a wide exit code.
    const QString exit_code_file =
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("tarnis-simulated-exit-%1-%2").arg(::getpid()).arg(++exit_code_files));
    // Removes any leftover file of the same name, so an old code is never read as this child's.
    QFile::remove(exit_code_file);
    std::vector<QByteArray> env_storage;
    // An inherited TARNIS_SIMULATED_EXIT_CODE_FILE is dropped, so the child sees only this
    // launch's file.
    for (char** entry = environ; *entry; ++entry) {
        if (!QByteArray(*entry).startsWith("TARNIS_SIMULATED_EXIT_CODE_FILE=")) {
            env_storage.emplace_back(*entry);
        }
    }
    env_storage.push_back("TARNIS_SIMULATED_EXIT_CODE_FILE=" + QFile::encodeName(exit_code_file));
    std::vector<char*> envp;
    for (QByteArray& entry : env_storage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opening in append mode lets several launches share one output file; stderr is then a
    // duplicate of stdout.
    posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    pid_t pid = 0;
    // A file name without a slash is searched for in PATH by posix_spawnp; a name with a slash is
    // used as given.
    const bool search = file.find('/') == std::string::npos;
    const int spawned = search ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                               : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than setting errno, and that number is mapped to
    // a Win32 code.
    if (spawned != 0) {
        simulated_last_error = win32_error_for_errno(spawned);
        return std::nullopt;
    }

    std::lock_guard guard(_lock);
    _launches[launch_index].pid = pid;
    // Handles step by 4 from _next_handle, so each launch gets its own value. A launch without a
    // handle returns 0 but is still tracked under its value.
    const HostProcessHandle handle = _next_handle;
    _next_handle += 4;
    // A launch without a handle still leaves a child to collect at the end.
    _children.emplace(handle, Child{pid, false, 0, std::nullopt, without_handle, exit_code_file});
    return without_handle ? HostProcessHandle(0) : handle;
}

// Collects the child without blocking and returns true once it has ended. waitpid returns 0 while
// the child runs; its status is kept for process_exit_code. Callers must hold _lock.
bool SimulatedWindowsHost::_poll_child(Child& child) {
    if (child.reaped) {
        return true;
    }
    int status = 0;
    const pid_t result = ::waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
    if (result == static_cast<pid_t>(child.pid)) {
        child.reaped = true;
        child.status = status;
    } else if (result < 0) {
        // Collected elsewhere; it has ended, with an unknown status.
        child.reaped = true;
        child.status = -1;
    }
    return child.reaped;
}

// An unknown or closed handle fails with invalid handle and gives pid 0.
std::int64_t SimulatedWindowsHost::process_id(HostProcessHandle process) {
    std::lock_guard guard(_lock);
    const auto it = _children.find(process);
    if (it == _children.end() || it->second.closed) {
        simulated_last_error = ERROR_INVALID_HANDLE_CODE;
        return 0;
    }
    return it->second.pid;
}

// Polls until the child ends or the timeout passes, releasing the lock while sleeping at most 2
// ms. A timeout of 0 checks once, and a 5 ms timeout checks at about 0, 2, 4 and 5 ms before
// returning HOST_WAIT_TIMEOUT.
std::uint32_t SimulatedWindowsHost::wait_for_process(HostProcessHandle process, std::uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        {
            std::lock_guard guard(_lock);
            if (_wait_override != 0 || _wait_override_error != 0) {
                simulated_last_error = _wait_override_error;
                return _wait_override;
            }
            const auto it = _children.find(process);
            if (it == _children.end() || it->second.closed) {
                simulated_last_error = ERROR_INVALID_HANDLE_CODE;
                return HOST_WAIT_FAILED;
            }
            if (_poll_child(it->second)) {
                return HOST_WAIT_OBJECT_0;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return HOST_WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(2)));
    }
}

// A child already collected fails with access denied. Only the first requested exit code is kept,
// so a second call made before the child is collected does not change it.
bool SimulatedWindowsHost::terminate_handle(HostProcessHandle process, std::uint32_t exit_code) {
    std::lock_guard guard(_lock);
    const auto it = _children.find(process);
    if (it == _children.end() || it->second.closed) {
        simulated_last_error = ERROR_INVALID_HANDLE_CODE;
        return false;
    }
    Child& child = it->second;
    if (_poll_child(child)) {
        simulated_last_error = ERROR_ACCESS_DENIED_CODE;
        return false;
    }
    if (::kill(static_cast<pid_t>(child.pid), SIGKILL) != 0) {
        simulated_last_error = ERROR_ACCESS_DENIED_CODE;
        return false;
    }
    if (!child.terminated_with) {
        child.terminated_with = exit_code;
    }
    return true;
}

// A preset error fails first, and an unknown or closed handle fails with invalid handle. A child
// still running gives STILL_ACTIVE_CODE.
std::optional<std::uint32_t> SimulatedWindowsHost::process_exit_code(HostProcessHandle process) {
    std::lock_guard guard(_lock);
    if (_exit_code_error != 0) {
        simulated_last_error = _exit_code_error;
        return std::nullopt;
    }
    const auto it = _children.find(process);
    if (it == _children.end() || it->second.closed) {
        simulated_last_error = ERROR_INVALID_HANDLE_CODE;
        return std::nullopt;
    }
    Child& child = it->second;
    if (!_poll_child(child)) {
        return STILL_ACTIVE_CODE;
    }
    // A normal exit prefers the number in the child's exit code file, which is not limited to the
    // 8 bits waitpid reports. A file holding 1000 gives 1000, where the status alone would give
    // 232. An unreadable or non-numeric file falls back to the status.
    if (child.status >= 0 && WIFEXITED(child.status)) {
        QFile wide(child.exit_code_file);
        if (wide.open(QIODevice::ReadOnly)) {
            bool number = false;
            const std::uint32_t code = wide.readAll().trimmed().toUInt(&number);
            if (number) {
                return code;
            }
        }
        return static_cast<std::uint32_t>(WEXITSTATUS(child.status));
    }
    // A SIGKILL after terminate_handle reports the code passed there. Any other signal, or a
    // status lost to another waitpid, reports 1.
    if (child.status >= 0 && WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL &&
        child.terminated_with) {
        return *child.terminated_with;
    }
    return FORCED_EXIT_CODE;
}

void SimulatedWindowsHost::close_handle(HostProcessHandle process) {
    std::lock_guard guard(_lock);
    const auto it = _children.find(process);
    // An unknown handle is ignored, without setting an error.
    if (it == _children.end()) {
        return;
    }
    // The process goes on running, as on Windows; it is collected when it ends or at the end.
    it->second.closed = true;
    // Closing also sweeps every closed handle whose child has now ended, removing its exit code
    // file and entry. Closed children that still run stay until a later close or the destructor.
    for (auto child = _children.begin(); child != _children.end();) {
        if (child->second.closed && _poll_child(child->second)) {
            QFile::remove(child->second.exit_code_file);
            child = _children.erase(child);
        } else {
            ++child;
        }
    }
}

// Reads only the calling thread's code, so failures on other threads never change it.
std::uint32_t SimulatedWindowsHost::last_error() const {
    return simulated_last_error;
}

std::string SimulatedWindowsHost::error_message(std::uint32_t code) const {
    // FormatMessage ends its texts with a line break and gives nothing for unknown codes.
    switch (code) {
    case ERROR_FILE_NOT_FOUND_CODE:
        return "The system cannot find the file specified.\r\n";
    case ERROR_ACCESS_DENIED_CODE:
        return "Access is denied.\r\n";
    case ERROR_INVALID_HANDLE_CODE:
        return "The handle is invalid.\r\n";
    case ERROR_GEN_FAILURE_CODE:
        return "A device attached to the system is not functioning.\r\n";
    case ERROR_BAD_EXE_FORMAT_CODE:
        // The %1 placeholder is returned as it stands, for the caller to fill in.
        return "%1 is not a valid Win32 application.\r\n";
    case HOST_ERROR_CANCELLED:
        return "The operation was canceled by the user.\r\n";
    default:
        return {};
    }
}

} // namespace tarnis
