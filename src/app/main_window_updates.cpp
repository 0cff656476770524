// The online update check at start and from the maintenance menu, the offer of its release in two
// phases, the decisions that outlive restarts, and the change-log window.
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/update_dialog.h"
#include "app/update_state.h"
#include "config/runtime_state.h"
#include "updates/change_logs.h"
#include "updates/version.h"

#include <QSystemTrayIcon>

#include <algorithm>

namespace tarnis {

namespace {

// The background check's result on its way to the user-interface thread.
struct OnlineCheckOutcome {
    UpdateCheckResult result;
};

// What the change-log window got: the combined text and why the others could not be had.
struct ReleaseChangeLogs {
    QString text;
    QMap<QString, FetchProblem> problems;
};

// While an action runs or the installation is not "ready", the start check waits this long and
// tries again.
constexpr int START_CHECK_RETRY_MS = 5000;
// The tray message announcing a held release stays up this long.
constexpr int UPDATE_TRAY_MESSAGE_MS = 7000;

} // namespace

} // namespace tarnis

// Q_DECLARE_METATYPE must be used at global scope. It lets QVariant carry these types from the
// background task to the callback on the UI thread.
Q_DECLARE_METATYPE(tarnis::OnlineCheckOutcome)
Q_DECLARE_METATYPE(tarnis::ReleaseChangeLogs)

namespace tarnis {

// A start check runs when the setting asks for it. It also runs while either follow-up marker is
// set, which happens when a staged manager update still has components to follow, or when a
// manager offer was answered neither by install nor by skip. In those cases the offer returns at
// the next start even with the setting off.
bool MainWindow::_should_check_online_update_on_start(const OrderedJson& runtime_state) const {
    return _config.update_check_on_start ||
           !runtime_text(runtime_state, runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER).isEmpty() ||
           !runtime_text(runtime_state, runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION).isEmpty();
}

// This check reschedules itself with no limit until the window is idle and ready, then runs as an
// automatic check.
void MainWindow::_check_online_update_on_start() {
    if (_is_busy || _installation_state != QLatin1String("ready")) {
        QTimer::singleShot(START_CHECK_RETRY_MS, this, &MainWindow::_check_online_update_on_start);
        return;
    }
    _check_online_update(false);
}

void MainWindow::_check_online_update_manually() {
    _check_online_update(true);
}

// Only one check runs at a time; a second request is dropped silently, even a manual one. While an
// action runs, automatic checks are dropped and manual ones get a message. The request is built
// here and captured by value, so the background task touches no window state.
void MainWindow::_check_online_update(bool manual) {
    if (_is_checking_online_update) {
        return;
    }
    if (_is_busy) {
        if (manual) {
            show_information(this, _language, tr_text(QStringLiteral("action_running_title")),
                             tr_text(QStringLiteral("action_running_message")));
        }
        return;
    }
    _is_checking_online_update = true;
    OnlineCheckRequest request =
        online_check_request(_config, read_runtime_state_file(_runtime_state_path).state, manual, _displayed_rows);
    request.keys = _release_keys;
    request.timeout_sec = _update_request_timeout_sec;
    if (manual) {
        _set_status_text(QStringLiteral("update_checking"));
    }
    _run_async(
        [request](const OutputCallback&) {
            return QVariant::fromValue(OnlineCheckOutcome{resolve_online_update_check(request)});
        },
        [this, manual](const QVariant& result) { _on_online_update_checked(result, manual); });
}

void MainWindow::_on_online_update_checked(const QVariant& value, bool manual) {
    _is_checking_online_update = false;
    UpdateCheckResult result;
    QString failure;
    // The check's result arrives only in this type; any other value is a failed task, so the
    // result stays default-constructed and its stderr (else stdout) becomes the failure text.
    // Accepted sequences are recorded even when the result carries an error, and the state is
    // written only if they change it.
    if (value.metaType() == QMetaType::fromType<OnlineCheckOutcome>()) {
        result = value.value<OnlineCheckOutcome>().result;
        failure = result.error;
        _edit_runtime_state(
            [&result](OrderedJson& state) { record_accepted_document_sequences(state, result.accepted_sequences); });
    } else {
        const CommandResult task = command_result_from(value);
        failure = !task.stderr_text.isEmpty() ? task.stderr_text : task.stdout_text;
    }
    if (manual) {
        // The check's own status line ends with its result, whichever it is.
        _set_status_text(QStringLiteral("status_idle"));
    }
    // Automatic failures stay silent and return before the markers are erased below, so a forced
    // check is tried again at the next start.
    if (!result.ok) {
        if (manual) {
            ask_message_box(
                this, _language, QMessageBox::Warning, tr_text(QStringLiteral("update_check_failed_title")),
                tr_text(QStringLiteral("update_check_failed_message"),
                        {{QStringLiteral("details"),
                          failure.isEmpty() ? tr_text(QStringLiteral("unknown_error")) : failure}}),
                QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
        }
        return;
    }
    if (result.update_available && result.info) {
        // A hidden or busy window keeps only one release to offer; a later result replaces an
        // earlier one. _prompt_pending_online_update shows it afterwards.
        if (isVisible() && !_is_busy) {
            _prompt_online_update(*result.info, QString(), manual);
            return;
        }
        _pending_online_update = *result.info;
        _pending_online_update_manual = manual;
        if (_tray_messages_supported()) {
            _show_tray_message(tr_text(QStringLiteral("update_available_tray"),
                                       {{QStringLiteral("version"), result.info->version}}),
                               QSystemTrayIcon::Information, UPDATE_TRAY_MESSAGE_MS);
        }
        return;
    }
    if (manual) {
        show_information(this, _language, tr_text(QStringLiteral("update_no_update_title")),
                         tr_text(QStringLiteral("update_no_update_message"),
                                 {{QStringLiteral("current"), _config.app_version}}));
    }
    // Whatever forced this check is settled once nothing is offered.
    _edit_runtime_state([](OrderedJson& state) {
        state.erase(runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER);
        state.erase(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION);
    });
}

void MainWindow::_prompt_pending_online_update() {
    if (_is_busy || !_pending_online_update) {
        return;
    }
    // The held release is cleared before the prompt, so it is offered only once.
    const UpdateInfo release = *_pending_online_update;
    const bool manual = _pending_online_update_manual;
    _pending_online_update.reset();
    _pending_online_update_manual = false;
    _prompt_online_update(release, QString(), manual);
}

void MainWindow::_prompt_online_update(const UpdateInfo& release, const QString& given_phase, bool manual) {
    const OrderedJson state = read_runtime_state_file(_runtime_state_path).state;
    const InstalledVersions installed = current_installed_versions(_config, state, _displayed_rows);
    // A manual check ignores the recorded manager skip, so it offers even a skipped manager
    // version.
    const QString manager_skip = manual ? QString() : recorded_update_skips(state).manager;
    const QString phase =
        given_phase.isEmpty() ? online_update_phase(release, installed, manager_skip) : given_phase;
    // Offering the manager again consumes a reminder for that same version; an answer other than
    // install or skip in this dialog records it anew.
    if (phase == UPDATE_PHASE_MANAGER) {
        const QString manager_version = release_manager_version(release);
        _edit_runtime_state([&manager_version](OrderedJson& edited) {
            if (runtime_text(edited, runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION) ==
                manager_version) {
                edited.erase(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION);
            }
        });
    }
    const QList<ComponentChange> changes = updated_components(release, installed);
    // Components are installed only in the component phase and only when a component really
    // changes. This is worked out from the state read before the dialog.
    const bool update_components = phase == UPDATE_PHASE_COMPONENTS && has_component_update(changes);
    UpdateDialog dialog(_language, release, phase, phase_changes(changes, phase), installed.manager_version,
                        this);
    exec_dialog(dialog);
    _handle_online_update_action(release, phase, dialog.action(), manual, update_components);
}

void MainWindow::_handle_online_update_action(const UpdateInfo& release, const QString& phase,
                                              const QString& action, bool manual, bool update_components) {
    const bool manager_phase = phase == UPDATE_PHASE_MANAGER;
    const QString manager_version = release_manager_version(release);
    if (action == UPDATE_ACTION_INSTALL) {
        if (manager_phase) {
            _edit_runtime_state([](OrderedJson& state) {
                state.erase(runtime_key::SKIPPED_MANAGER_UPDATE_VERSION);
                state.erase(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION);
            });
        }
        OnlineInstallOptions options;
        options.update_manager = manager_phase;
        options.update_components = update_components;
        // An injected installer takes the place of the window's own installation. An install
        // always returns here without chaining to the component phase.
        if (_online_update_installer) {
            _online_update_installer(release, options);
        } else {
            _install_online_update(release, options);
        }
        return;
    }
    if (action == UPDATE_ACTION_SKIP) {
        if (manager_phase) {
            _edit_runtime_state([&manager_version](OrderedJson& state) {
                set_runtime_text(state, runtime_key::SKIPPED_MANAGER_UPDATE_VERSION, manager_version);
                state.erase(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION);
            });
        } else {
            const QString identity = update_identity(release);
            _edit_runtime_state([&release, &identity](OrderedJson& state) {
                set_runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION, release.version);
                set_runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY, identity);
                state.erase(runtime_key::LEGACY_SKIPPED_UPDATE_VERSION);
                state.erase(runtime_key::LEGACY_SKIPPED_UPDATE_KEY);
                state.erase(runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER);
            });
        }
    } else if (manager_phase) {
        _edit_runtime_state([&manager_version](OrderedJson& state) {
            set_runtime_text(state, runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION, manager_version);
            state.erase(runtime_key::SKIPPED_MANAGER_UPDATE_VERSION);
        });
    }
    if (manager_phase) {
        // The state is read again after the edits above. If components still differ, the component
        // phase follows with the same release; that call is given its phase, so the chain stops
        // there. For example, skipping manager 1.3 records the skip, then the component dialog
        // opens.
        const OrderedJson state = read_runtime_state_file(_runtime_state_path).state;
        if (has_component_update(
                updated_components(release, current_installed_versions(_config, state, _displayed_rows)))) {
            _prompt_online_update(release, UPDATE_PHASE_COMPONENTS, manual);
        }
    }
}

// This is read, edit and write in one step. An edit that changes nothing leaves the file
// untouched.
void MainWindow::_edit_runtime_state(const std::function<void(OrderedJson&)>& edit) {
    RuntimeStateLoad load = read_runtime_state_file(_runtime_state_path);
    // A file that exists but cannot be read keeps its recorded decisions; writing would replace them.
    if (load.read == RuntimeStateRead::Unreadable) {
        return;
    }
    const OrderedJson before = load.state;
    edit(load.state);
    if (load.state != before) {
        write_runtime_state_file(_runtime_state_path, load.state);
    }
}

void MainWindow::_show_release_changelog() {
    // Only one change-log load runs at a time. Without any source, a warning is shown and nothing
    // starts.
    if (_is_loading_changelog) {
        return;
    }
    const QMap<QString, QString> urls = release_change_log_urls(_config);
    if (urls.isEmpty()) {
        ask_message_box(this, _language, QMessageBox::Warning,
                        tr_text(QStringLiteral("changelog_load_failed_title")),
                        tr_text(QStringLiteral("changelog_load_failed_message"),
                                {{QStringLiteral("details"), tr_text(QStringLiteral("changelog_reason_no_source"))}}),
                        QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    _is_loading_changelog = true;
    _set_status_text(QStringLiteral("changelog_loading"));
    _run_async(
        [urls](const OutputCallback&) {
            ReleaseChangeLogs logs;
            // The background task fetches every source, joins the texts that arrived and fills
            // problems with the reason for each key that failed.
            logs.text = combine_change_log_texts(fetch_change_logs(urls, std::nullopt, {}, &logs.problems));
            return QVariant::fromValue(logs);
        },
        [this](const QVariant& result) { _on_release_changelog_loaded(result); });
}

void MainWindow::_on_release_changelog_loaded(const QVariant& result) {
    _is_loading_changelog = false;
    _set_status_text(QStringLiteral("status_idle"));
    ReleaseChangeLogs logs;
    QStringList problems;
    if (result.metaType() == QMetaType::fromType<ReleaseChangeLogs>()) {
        logs = result.value<ReleaseChangeLogs>();
        // Known components are listed in CHANGE_LOG_COMPONENTS order; any other keys follow in the
        // map's sorted order.
        for (const ComponentLabel& component : CHANGE_LOG_COMPONENTS) {
            if (logs.problems.contains(component.key)) {
                problems.append(change_log_problem_line(_language, component.key, logs.problems.value(component.key)));
            }
        }
        for (auto it = logs.problems.cbegin(); it != logs.problems.cend(); ++it) {
            if (!std::any_of(CHANGE_LOG_COMPONENTS.cbegin(), CHANGE_LOG_COMPONENTS.cend(),
                             [&it](const ComponentLabel& component) { return component.key == it.key(); })) {
                problems.append(change_log_problem_line(_language, it.key(), it.value()));
            }
        }
    } else {
        // A task that did not return ReleaseChangeLogs is reported as a single generic problem
        // under "manager".
        problems.append(change_log_problem_line(_language, QStringLiteral("manager"), {FetchFailure::Other, 0}));
    }
    if (!logs.text.trimmed().isEmpty()) {
        QString text = logs.text;
        // The ones that could not be loaded are named below the others, one paragraph each.
        for (const QString& line : problems) {
            text += QStringLiteral("\n\n") + line;
        }
        show_scrollable_message(this, _language, tr_text(QStringLiteral("changelog_title")), text, true);
        return;
    }
    // With no text at all, the problems become the warning's details, one per line.
    ask_message_box(this, _language, QMessageBox::Warning,
                    tr_text(QStringLiteral("changelog_load_failed_title")),
                    tr_text(QStringLiteral("changelog_load_failed_message"),
                            {{QStringLiteral("details"), problems.join(QLatin1Char('\n'))}}),
                    QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
}

} // namespace tarnis
