#pragma once

#include "platform/windows_host.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace tarnis {

// A scriptable stand-in for Windows, used to run the Windows backend on Linux in tests. Processes
// are ordinary child processes; fixed "C:\..." paths are mapped below a folder the test chooses.
// An elevated launch starts an ordinary child (its own pid, its output discarded) from the split
// command line, with the test process's environment, as the real one gets the user's and not the
// manager's. Windows exit codes are 32 bits wide; a child reports one beyond 255 by writing it to
// the file named by TARNIS_SIMULATED_EXIT_CODE_FILE before it exits.
class SimulatedWindowsHost : public WindowsHost {
public:
    // `fixed_root` receives the fixed Windows paths: "C:\Hollowmark\x" becomes
    // "<fixed_root>/C/Hollowmark/x".
    explicit SimulatedWindowsHost(QString fixed_root = QString());
    // Kills and reaps every child that is still running.
    ~SimulatedWindowsHost() override;
    SimulatedWindowsHost(const SimulatedWindowsHost&) = delete;
    SimulatedWindowsHost& operator=(const SimulatedWindowsHost&) = delete;

    bool is_windows() const override;
    std::uint32_t no_window_creation_flags() const override { return 0; }
    bool terminate_process(std::int64_t pid, std::uint32_t exit_code) override;
    std::string fixed_path(const std::string& windows_path) const override;
    std::optional<std::uint32_t> os_build_number() const override;
    std::optional<std::vector<std::string>> current_user_subkeys(const std::string& key_path) const override;
    std::optional<std::string> current_user_string_value(const std::string& key_path,
                                                         const std::string& value_name) const override;
    bool set_current_user_string_value(const std::string& key_path, const std::string& value_name,
                                       const std::string& value) override;
    bool delete_current_user_value(const std::string& key_path, const std::string& value_name) override;
    std::optional<std::string> executable_path() const override;
    // Answers as set with set_code_signature, after the hook (if any) has run.
    CodeSignatureCheck code_signature(const std::string& file) override;
    std::optional<HostProcessHandle> shell_execute_runas(const std::string& file,
                                                         const std::string& parameters,
                                                         const std::string& directory) override;
    std::int64_t process_id(HostProcessHandle process) override;
    std::uint32_t wait_for_process(HostProcessHandle process, std::uint32_t timeout_ms) override;
    bool terminate_handle(HostProcessHandle process, std::uint32_t exit_code) override;
    std::optional<std::uint32_t> process_exit_code(HostProcessHandle process) override;
    void close_handle(HostProcessHandle process) override;
    // Records the folder and leaves it to its owner alone (mode 0700), or fails with the error set.
    bool restrict_folder_to_user_and_administrators(const std::string& folder) override;
    std::optional<std::uint32_t> window_extended_style(std::uintptr_t window) override;
    bool set_window_extended_style(std::uintptr_t window, std::uint32_t style) override;
    bool set_foreground_window(std::uintptr_t window) override;
    std::uint32_t last_error() const override;
    std::string error_message(std::uint32_t code) const override;

    void set_is_windows(bool windows);
    // Nothing: the build number cannot be read.
    void set_build_number(std::optional<std::uint32_t> build);

    // The current user's registry. Keys are paths below HKEY_CURRENT_USER with backslashes and are
    // matched without regard to case; a key exists once it or one of its subkeys was added, and
    // subkeys are enumerated in the order they were added.
    void add_registry_key(const QString& key_path);
    void set_registry_value(const QString& key_path, const QString& name, const QString& value);
    // Reading, writing or removing values of an unreadable key fails with "access denied".
    void set_registry_key_unreadable(const QString& key_path, bool unreadable);
    // What executable_path answers (nothing: it cannot be read); the test process's own by default.
    void set_executable_path(std::optional<QString> path);

    // What following code-signature checks answer (default: valid, code 0).
    void set_code_signature(CodeSignatureState state, std::uint32_t code = 0);
    // Called during each code-signature check, on the checking thread, before it answers.
    void set_code_signature_hook(std::function<void()> hook);
    struct SignatureQuery {
        QString file;
        Qt::HANDLE thread = nullptr;
    };
    // The checks made so far, in order, with the thread each was made on.
    QList<SignatureQuery> code_signature_queries() const;

    // Every following elevated launch fails with this error (1223: the user declines the prompt);
    // 0 lets launches succeed again.
    void set_launch_error(std::uint32_t error);
    // Launches start the process but return no handle.
    void set_launch_without_handle(bool without_handle);
    // Called during each launch, as if while the security prompt is shown.
    void set_launch_hook(std::function<void()> hook);
    // Every wait answers `wait_result` with the last error `error` (0 as result: waits work again).
    void set_wait_override(std::uint32_t wait_result, std::uint32_t error);
    // Reading an exit code fails with this error (0: reads work again).
    void set_exit_code_error(std::uint32_t error);
    // Where the standard output and error of elevated children go (default: discarded).
    void set_elevated_output(const QString& path);

    // Every following folder restriction fails with this error (0: they succeed again).
    void set_folder_restriction_error(std::uint32_t error);
    // The folders restricted so far, in order.
    QStringList restricted_folders() const;

    // A window's extended style as the system would report it; windows never set read as 0.
    void set_window_style(std::uintptr_t window, std::uint32_t style);
    // Every window call fails while this is set.
    void set_window_calls_fail(bool fail);
    // The window calls so far, in order: "read <handle>", "write <handle> 0x<style>", "foreground <handle>".
    QStringList window_calls() const;

    struct Launch {
        QString file;
        QString parameters;
        QString directory;
        std::int64_t pid = 0;
    };
    QList<Launch> launches() const;

private:
    struct RegistryKey {
        QString path;
        std::vector<std::pair<QString, QString>> values;
        bool unreadable = false;
    };
    struct Child {
        std::int64_t pid = 0;
        bool reaped = false;
        int status = 0;
        std::optional<std::uint32_t> terminated_with;
        bool closed = false;
        QString exit_code_file;
    };

    RegistryKey& _key(const QString& key_path);
    // Collects a child that has ended, without blocking; true when it has ended. Under _lock.
    bool _poll_child(Child& child);

    QString _fixed_root;
    mutable std::mutex _lock;
    bool _is_windows = true;
    std::optional<std::uint32_t> _build_number = 19045;
    std::vector<RegistryKey> _registry;
    std::optional<QString> _executable_path;
    bool _executable_path_set = false;
    std::uint32_t _launch_error = 0;
    bool _launch_without_handle = false;
    std::function<void()> _launch_hook;
    std::uint32_t _wait_override = 0;
    std::uint32_t _wait_override_error = 0;
    std::uint32_t _exit_code_error = 0;
    QString _elevated_output;
    QList<Launch> _launches;
    CodeSignatureCheck _code_signature{CodeSignatureState::valid, 0};
    std::function<void()> _code_signature_hook;
    QList<SignatureQuery> _code_signature_queries;
    std::uint32_t _folder_restriction_error = 0;
    QStringList _restricted_folders;
    std::map<HostProcessHandle, Child> _children;
    std::map<std::uintptr_t, std::uint32_t> _window_styles;
    bool _window_calls_fail = false;
    QStringList _window_calls;
    HostProcessHandle _next_handle = 0x100;
};

} // namespace tarnis
