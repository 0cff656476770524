/*
 * Gives test code named access to MainWindow's private members and member functions through a
 * probe that holds a reference to one window. Two macros generate the accessors: one returns a
 * reference to a data member, the other forwards a call to a member function. Each pastes an
 * underscore before the name it is given. The probe owns nothing, so the window must outlive it,
 * and both macros are undefined before the class ends so no including test sees them.
 */
#pragma once

#include "app/log_search_bar.h"
#include "app/log_view.h"
#include "app/main_window.h"

#include <utility>

namespace tarnis::test {

// The tests' one way into MainWindow's private state and steps. Each accessor carries the
// member's name without its leading underscore; steps forward their arguments unchanged.
class MainWindowProbe {
public:
    // The probe copies nothing from the window, so every accessor sees the window's current state.
    explicit MainWindowProbe(MainWindow& window) : _window(window) {}

// For status_label this expands to status_label() returning _window._status_label. Because the
// window is held by a plain reference, a const probe still yields a modifiable reference, so tests
// can set state as well as read it; auto& keeps the member's own type.
#define TARNIS_PROBE_STATE(name)                                                                             \
    auto& name() const {                                                                                     \
        return _window._##name;                                                                              \
    }
// Arguments keep their value category, so overload resolution and default arguments work as in a
// direct call on the window. decltype(auto) returns exactly what the member returns: a reference
// stays a reference, and void stays void.
#define TARNIS_PROBE_STEP(name)                                                                              \
    template <typename... Args> decltype(auto) name(Args&&... args) const {                                  \
        return _window._##name(std::forward<Args>(args)...);                                                 \
    }

    // Steps.
    TARNIS_PROBE_STEP(run_async)
    TARNIS_PROBE_STEP(set_busy)
    TARNIS_PROBE_STEP(run_operation)
    TARNIS_PROBE_STEP(cancel_current_action)
    TARNIS_PROBE_STEP(update_tray_status)
    TARNIS_PROBE_STEP(on_status_loaded)
    TARNIS_PROBE_STEP(rebuild_service_select)
    TARNIS_PROBE_STEP(refresh_installation_state)
    TARNIS_PROBE_STEP(refresh_status)
    TARNIS_PROBE_STEP(theme_color)
    TARNIS_PROBE_STEP(refresh_logs)
    TARNIS_PROBE_STEP(new_log_lines)
    TARNIS_PROBE_STEP(enable_monitoring)
    TARNIS_PROBE_STEP(update_control_state)
    TARNIS_PROBE_STEP(on_language_changed)
    TARNIS_PROBE_STEP(handle_installation_action)
    TARNIS_PROBE_STEP(run_prerequisite_preparation)
    TARNIS_PROBE_STEP(record_offline_installation_outcome)
    TARNIS_PROBE_STEP(check_code_signature)
    TARNIS_PROBE_STEP(create_backup)
    TARNIS_PROBE_STEP(restore_backup)
    TARNIS_PROBE_STEP(ask_update_backup)
    TARNIS_PROBE_STEP(refresh_gateway_certificate)
    TARNIS_PROBE_STEP(refresh_host_gateway_ip)
    TARNIS_PROBE_STEP(refresh_network_info)
    TARNIS_PROBE_STEP(open_settings_dialog)
    TARNIS_PROBE_STEP(check_online_update)
    TARNIS_PROBE_STEP(prompt_pending_online_update)
    TARNIS_PROBE_STEP(show_release_changelog)
    TARNIS_PROBE_STEP(install_online_update)

    // State and widgets.
    TARNIS_PROBE_STATE(status_label)
    TARNIS_PROBE_STATE(status_table)
    TARNIS_PROBE_STATE(installation_state)
    TARNIS_PROBE_STATE(active_workers)
    TARNIS_PROBE_STATE(is_busy)
    TARNIS_PROBE_STATE(pending_initial_autostart)
    TARNIS_PROBE_STATE(allow_exit)
    TARNIS_PROBE_STATE(monitoring_enabled)
    TARNIS_PROBE_STATE(is_checking_installation_state)
    TARNIS_PROBE_STATE(installation_status_details)
    TARNIS_PROBE_STATE(is_checking_restart_boot)
    TARNIS_PROBE_STATE(automatic_restart_continuation_attempted)
    TARNIS_PROBE_STATE(pending_stack_start_after_restart)
    TARNIS_PROBE_STATE(is_requesting_windows_restart)
    TARNIS_PROBE_STATE(tray_status_key)
    TARNIS_PROBE_STATE(displayed_rows)
    TARNIS_PROBE_STATE(status_timer)
    TARNIS_PROBE_STATE(log_timer)
    TARNIS_PROBE_STATE(settings_button)
    TARNIS_PROBE_STATE(installation_banner_label)
    TARNIS_PROBE_STATE(installation_continue_button)
    TARNIS_PROBE_STATE(cancel_button)
    TARNIS_PROBE_STATE(main_buttons)
    TARNIS_PROBE_STATE(maintenance_actions)
    TARNIS_PROBE_STATE(operation_buttons)
    TARNIS_PROBE_STATE(service_combo)
    TARNIS_PROBE_STATE(maintenance_button)
    TARNIS_PROBE_STATE(quit_button)
    TARNIS_PROBE_STATE(log_source_combo)
    TARNIS_PROBE_STATE(log_view)
    TARNIS_PROBE_STATE(log_search_bar)
    TARNIS_PROBE_STATE(log_lines_chronological)
    TARNIS_PROBE_STATE(log_source_key)
    TARNIS_PROBE_STATE(log_since_utc)
    TARNIS_PROBE_STATE(is_refreshing_logs)
    TARNIS_PROBE_STATE(footer_label)
    TARNIS_PROBE_STATE(tray_operation_actions)
    TARNIS_PROBE_STATE(tray_icon)
    TARNIS_PROBE_STATE(container_notices_action)
    TARNIS_PROBE_STATE(container_notices_enabled)
    TARNIS_PROBE_STATE(operation_generation)
    TARNIS_PROBE_STATE(language)
    TARNIS_PROBE_STATE(language_combo)
    TARNIS_PROBE_STATE(is_refreshing_status)
    // The storage line and the Docker clean-ups.
    TARNIS_PROBE_STEP(refresh_storage)
    TARNIS_PROBE_STEP(compact_wsl_disk)
    TARNIS_PROBE_STATE(storage_label)
    TARNIS_PROBE_STATE(storage_info)
    TARNIS_PROBE_STATE(is_refreshing_storage)
    TARNIS_PROBE_STATE(config)
    TARNIS_PROBE_STATE(local_ipv4)
    TARNIS_PROBE_STATE(host_ip)
    TARNIS_PROBE_STATE(gateway_fingerprint)
    TARNIS_PROBE_STATE(gateway_certificate_url)
    TARNIS_PROBE_STATE(is_refreshing_host_gateway)
    TARNIS_PROBE_STATE(is_refreshing_gateway_certificate)
    TARNIS_PROBE_STATE(ipv4_label)
    TARNIS_PROBE_STATE(host_ip_label)
    TARNIS_PROBE_STATE(fingerprint_label)
    TARNIS_PROBE_STATE(ipv4_copy_button)
    TARNIS_PROBE_STATE(host_ip_copy_button)
    TARNIS_PROBE_STATE(fingerprint_copy_button)
    TARNIS_PROBE_STATE(title_label)
    TARNIS_PROBE_STATE(is_checking_online_update)
    TARNIS_PROBE_STATE(pending_online_update)
    TARNIS_PROBE_STATE(is_loading_changelog)
    TARNIS_PROBE_STATE(update_request_timeout_sec)
    TARNIS_PROBE_STATE(release_keys)
    TARNIS_PROBE_STATE(online_update_installer)
    TARNIS_PROBE_STATE(url_opener)

#undef TARNIS_PROBE_STEP
#undef TARNIS_PROBE_STATE

private:
    // Being a reference, this member means the probe cannot be default-built or reseated onto
    // another window, and it must not be used after its window is destroyed.
    MainWindow& _window;
};

} // namespace tarnis::test
