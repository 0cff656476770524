/*
 * Reads the restart request that a WSL prerequisite preparation left in a JSON state, decides from
 * boot times whether Windows has restarted since, and records claims under runtime keys so that a
 * request is acted on through a single marker. Boot times are kept as whole seconds plus
 * microseconds, so comparisons keep digits that a QDateTime would lose. The identity re-renders
 * the recorded boot time through to_text, so equal instants always yield equal text however the
 * state wrote them. The auto-resume claim builds its marker only once the restart is satisfied.
 * The RunOnce helpers build the manager's command line through WindowsHost and write or delete the
 * current user's value.
 */
#include "app/restart_continuation.h"

#include "backends/wsl_docker_compose.h"
#include "config/runtime_state.h"
#include "platform/windows_command_line.h"
#include "platform/windows_host.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <cstdlib>

namespace tarnis {

namespace {

// Serves as the unit factor and also as the strict restart margin in
// wsl_prerequisite_restart_satisfied.
constexpr qint64 MICROSECONDS_PER_SECOND = 1000000;
// Two reads of the boot time within the same boot may differ by up to this much.
constexpr qint64 SAME_BOOT_TOLERANCE_MICROSECONDS = MICROSECONDS_PER_SECOND;

// Flattens a time into one integer, so comparing and subtracting are plain arithmetic; for example
// 10 s and 250000 µs give 10250000.
qint64 total_microseconds(const UtcDateTime& time) {
    return time.seconds * MICROSECONDS_PER_SECOND + time.microseconds;
}

// Returns an empty string both for a non-object and for a missing key, so callers treat empty as
// absent.
QString json_field(const OrderedJson& object, const char* name) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(name);
    return found == object.end() ? QString() : json_to_qstring(*found);
}

} // namespace

// The seconds are read in UTC and the suffix is always "+00:00", so parse_utc_datetime reads the
// text back to the same value.
QString UtcDateTime::to_text() const {
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
    QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (microseconds != 0) {
        // Pads to six digits so the fraction keeps its place value: 5 µs renders as ".000005"
        // rather than ".5".
        text += QStringLiteral(".%1").arg(microseconds, 6, 10, QLatin1Char('0'));
    }
    return text + QStringLiteral("+00:00");
}

std::optional<UtcDateTime> parse_utc_datetime(const QString& text) {
    QString value = text.trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    // Every "Z" is replaced, not only a trailing one; any that lands elsewhere simply makes the
    // pattern fail.
    value.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?(?:([+-])(\d{2}):?(\d{2}))?$)"));
    // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction, 8 the sign, and 9 and 10 the
    // offset; the colon in the offset is optional.
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // A group that did not take part captures an empty string, and toInt reads that as 0, so a
    // missing time means midnight and missing seconds mean :00.
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    int offset_seconds = 0;
    if (match.hasCaptured(8)) {
        const int hours = number(9);
        const int minutes = number(10);
        // Offsets are bounded at 23:59 here because the pattern only limits them to two digits
        // each.
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offset_seconds = (hours * 3600 + minutes * 60) * (match.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    UtcDateTime result;
    // Subtracting the offset turns local time into UTC: 10:00+02:00 gives the seconds of 10:00
    // minus 7200, which is 08:00 UTC.
    result.seconds = QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch() - offset_seconds;
    // The fraction to microseconds: missing digits count as zeros, further ones are dropped.
    const QString fraction = QString(match.captured(7) + QStringLiteral("000000")).left(6);
    // For ".5" the padded text "5000000…" is cut to "500000", giving 500000 µs; ".1234567" gives
    // 123456; no fraction gives "000000", which is 0.
    result.microseconds = fraction.toInt();
    return result;
}

OrderedJson RestartIdentity::to_json() const {
    OrderedJson object = OrderedJson::object();
    object["operationId"] = operation_id.toStdString();
    object["state"] = state.toStdString();
    object["bootTime"] = boot_time.toStdString();
    return object;
}

std::optional<RestartIdentity> wsl_prerequisite_restart_identity(const OrderedJson& state) {
    const QString value = wsl_prerequisite_state_text(state).trimmed();
    if (!WSL_PREREQUISITE_RESTART_STATES.contains(value)) {
        return std::nullopt;
    }
    const QString operation_id = json_field(state, "operationId").trimmed();
    if (operation_id.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<UtcDateTime> boot_time = parse_utc_datetime(json_field(state, "bootTime"));
    if (!boot_time) {
        return std::nullopt;
    }
    // The identity stores the trimmed state and the normalised boot time, so later text
    // comparisons of markers do not depend on how the state file spelled them.
    return RestartIdentity{operation_id, value, boot_time->to_text()};
}

bool wsl_prerequisite_restart_satisfied(const OrderedJson& state, const QString& current_boot_time) {
    const std::optional<RestartIdentity> identity = wsl_prerequisite_restart_identity(state);
    if (!identity) {
        return false;
    }
    const std::optional<UtcDateTime> recorded = parse_utc_datetime(identity->boot_time);
    const std::optional<UtcDateTime> current = parse_utc_datetime(current_boot_time);
    if (!recorded || !current) {
        return false;
    }
    // The comparison is strict: recorded 100.000000 s and current 101.000000 s give false, while
    // 101.000001 s gives true.
    return total_microseconds(*current) > total_microseconds(*recorded) + MICROSECONDS_PER_SECOND;
}

std::optional<OrderedJson> prerequisite_auto_resume_marker(const OrderedJson& state,
                                                           const QString& current_boot_time) {
    if (!wsl_prerequisite_restart_satisfied(state, current_boot_time)) {
        return std::nullopt;
    }
    // Both dereferences rely on the check above, which returns true only when the identity and the
    // current boot time both parse.
    OrderedJson marker = wsl_prerequisite_restart_identity(state)->to_json();
    marker["currentBootTime"] = parse_utc_datetime(current_boot_time)->to_text().toStdString();
    return marker;
}

bool claim_prerequisite_auto_resume(const QString& runtime_state_path, const OrderedJson& state,
                                    const QString& current_boot_time) {
    // With no marker, the function returns false without touching the runtime state file.
    const std::optional<OrderedJson> marker = prerequisite_auto_resume_marker(state, current_boot_time);
    if (!marker) {
        return false;
    }
    // The same request continued after a boot time within the tolerance of this one: that was this
    // boot, read again by a second manager start.
    const auto same_boot = [](const OrderedJson& stored, const OrderedJson& wanted) {
        // The three identity fields are compared as text; this works because both markers came
        // from the same normalised rendering.
        for (const char* field : {"operationId", "state", "bootTime"}) {
            if (json_field(stored, field) != json_field(wanted, field)) {
                return false;
            }
        }
        const std::optional<UtcDateTime> before = parse_utc_datetime(json_field(stored, "currentBootTime"));
        const std::optional<UtcDateTime> now = parse_utc_datetime(json_field(wanted, "currentBootTime"));
        // The tolerance is absolute in both directions. A stored marker without a parsable
        // currentBootTime never counts as the same boot. For example, 500.2 s against 500.9 s
        // differ by 700000 µs, which counts as the same boot.
        return before && now &&
               std::llabs(total_microseconds(*now) - total_microseconds(*before)) <=
                   SAME_BOOT_TOLERANCE_MICROSECONDS;
    };
    return claim_runtime_marker_at(runtime_state_path, runtime_key::WSL_PREREQUISITE_AUTO_RESUME_ATTEMPT,
                                   *marker, same_boot);
}

bool claim_prerequisite_restart_prompt(const QString& runtime_state_path, const OrderedJson& state) {
    const std::optional<RestartIdentity> identity = wsl_prerequisite_restart_identity(state);
    if (!identity) {
        return false;
    }
    // Unlike the auto-resume claim, this one needs no restart to have happened and passes no
    // comparison, only the identity.
    return claim_runtime_marker_at(runtime_state_path, runtime_key::WSL_PREREQUISITE_RESTART_PROMPT,
                                   identity->to_json());
}

std::optional<QString> manager_executable_command(WindowsHost& host, bool packaged_build) {
    // Returns nothing early for unpackaged builds and off Windows, so no executable path is
    // queried in those cases.
    if (!packaged_build || !host.is_windows()) {
        return std::nullopt;
    }
    const std::optional<std::string> path = host.executable_path();
    if (!path) {
        return std::nullopt;
    }
    const QString executable = QString::fromStdString(*path);
    // The ".exe" test ignores case. Existence is checked on host.fixed_path of the path, while the
    // command line is built from the path as returned.
    if (!executable.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ||
        !QFileInfo(QString::fromStdString(host.fixed_path(*path))).isFile()) {
        return std::nullopt;
    }
    return windows_command_line({executable});
}

bool set_prerequisite_resume_run_once(WindowsHost* host, bool packaged_build, bool enabled) {
    // A null host and a non-Windows host both return false before any registry access.
    if (host == nullptr || !host->is_windows()) {
        return false;
    }
    if (!enabled) {
        // Removal needs no command line, so it also works in unpackaged builds where registration
        // would fail.
        return host->delete_current_user_value(RUN_ONCE_KEY, RUN_ONCE_VALUE_NAME);
    }
    const std::optional<QString> command = manager_executable_command(*host, packaged_build);
    if (!command) {
        return false;
    }
    return host->set_current_user_string_value(RUN_ONCE_KEY, RUN_ONCE_VALUE_NAME, command->toStdString());
}

} // namespace tarnis
