#pragma once

// The pieces of the installation's continuation across a Windows restart that need no window: the
// boot times and restart requests recorded by the preparation, the claims that let one manager
// process act on a request once, and the RunOnce registration that starts the manager after the
// next sign-in.

#include "config/json_file.h"

#include <QString>

#include <compare>
#include <memory>
#include <optional>

namespace tarnis {

class WindowsHost;

// A point in time in UTC, exact to the microsecond (boot times arrive with seven fractional digits,
// more than QDateTime keeps).
struct UtcDateTime {
    qint64 seconds = 0; // since the Unix epoch
    int microseconds = 0;

    auto operator<=>(const UtcDateTime&) const = default;
    // "yyyy-MM-ddTHH:mm:ss[.ffffff]+00:00": the microseconds only when they are not zero.
    QString to_text() const;
};

// An ISO date with optional time, seconds, fraction of any length (digits past microseconds are
// dropped) and offset; "Z" stands for "+00:00" and no offset means UTC. Nothing for empty or
// unparsable text.
std::optional<UtcDateTime> parse_utc_datetime(const QString& text);

// The restart request a preparation left behind: its operation id, restart state and the boot time
// at the request, rendered in UTC. Nothing unless the state is a restart state, the id is not empty
// and the boot time parses.
struct RestartIdentity {
    QString operation_id;
    QString state;
    QString boot_time;

    bool operator==(const RestartIdentity&) const = default;
    OrderedJson to_json() const;
};
std::optional<RestartIdentity> wsl_prerequisite_restart_identity(const OrderedJson& state);

// Whether Windows was restarted since the request: the current boot time is later than the recorded
// one by more than a second (the same boot read twice may differ by less).
bool wsl_prerequisite_restart_satisfied(const OrderedJson& state, const QString& current_boot_time);

// The identity plus "currentBootTime" (UTC) when the restart is satisfied.
std::optional<OrderedJson> prerequisite_auto_resume_marker(const OrderedJson& state,
                                                           const QString& current_boot_time);

// Claims in the runtime state file at `runtime_state_path`; true for the one caller that may act.
// The automatic continuation is refused when the same request was already continued after a boot
// that lies within the tolerance of the current one (a second manager start in the same boot).
bool claim_prerequisite_auto_resume(const QString& runtime_state_path, const OrderedJson& state,
                                    const QString& current_boot_time);
bool claim_prerequisite_restart_prompt(const QString& runtime_state_path, const OrderedJson& state);

// The RunOnce value that starts the manager once after the next sign-in.
inline constexpr char RUN_ONCE_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char RUN_ONCE_VALUE_NAME[] = "Hollowmark.Tarnis.PrerequisiteResume";

// The command line that starts this manager: only for a packaged build on Windows whose executable
// ends in ".exe" and exists; quoted when it holds a blank.
std::optional<QString> manager_executable_command(WindowsHost& host, bool packaged_build);

// Registers (`enabled`) or removes the RunOnce value; false off Windows, without a command line to
// register, or on any registry failure. Removing a value that is not there succeeds.
bool set_prerequisite_resume_run_once(WindowsHost* host, bool packaged_build, bool enabled);

} // namespace tarnis
