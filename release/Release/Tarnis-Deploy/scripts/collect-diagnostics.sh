#!/usr/bin/env bash
# Collects what support needs into one ZIP file: the state of the containers ("docker compose ps"),
# their recent logs, the health check, Docker's and the host's versions and free space, the compose
# file, the environment files with every secret replaced by "<redacted>", and the manager's log
# files. Every secret of root.env and .env (values of keys that name a password, secret, token or
# key, and every other root.env value of 16 or more characters) is replaced in every collected
# file, so the ZIP can be sent on.
#   collect-diagnostics.sh [--output-path FILE.zip] [--manager-log-dir DIR] [--log-lines N]
#                          [--log-path FILE]
# Default output: <HOLLOWMARK_ROOT>/diagnostics/tarnis-diagnostics-YYYYMMDD-HHMMSS.zip. The last
# output line names the file.
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

output=
manager_logs=${XDG_STATE_HOME:-${HOME:-/root}/.local/state}/Hollowmark/TarnisManager/logs
log_lines=2000
while [ $# -gt 0 ]; do
    case "$1" in
        --output-path) tarnis_need_value "$@"; output=$2; shift ;;
        --manager-log-dir) tarnis_need_value "$@"; manager_logs=$2; shift ;;
        --log-lines) tarnis_need_value "$@"; log_lines=$2; shift ;;
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done
[[ "$log_lines" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_number --log-lines "$log_lines"
tarnis_require_command zip
[ -n "$output" ] || output=$HOLLOWMARK_ROOT/diagnostics/tarnis-diagnostics-$(date '+%Y%m%d-%H%M%S').zip
output=$(realpath -m -- "$output")
mkdir -p "$(dirname "$output")"

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-diagnostics.XXXXXX")
trap 'rm -rf "$work"' EXIT
raw=$work/raw
out=$work/tarnis-diagnostics
mkdir -p "$raw/manager-logs" "$out"

# The secrets, one per line, in a private file: they never appear on a command line.
secrets=$work/secrets
: >"$secrets"
for file in "$TARNIS_DOCKER_DIR/root.env" "$TARNIS_DOCKER_DIR/.env"; do
    [ -f "$file" ] || continue
    awk -v all="$([ "$(basename "$file")" = root.env ] && echo 1 || echo 0)" '
        { sub(/\r$/, "") }
        /^[[:space:]]*#/ || index($0, "=") == 0 { next }
        {
            key = substr($0, 1, index($0, "=") - 1); value = substr($0, index($0, "=") + 1)
            gsub(/^[[:space:]]+|[[:space:]]+$/, "", key)
            if (value ~ /^".*"$/ || value ~ /^'\''.*'\''$/) { value = substr(value, 2, length(value) - 2) }
            if (value == "") next
            if (toupper(key) ~ /PASS|SECRET|TOKEN|KEY|CREDENTIAL|PRIVATE/ || (all && length(value) >= 16)) print value
        }' "$file" >>"$secrets"
done

# Copies a file with every secret replaced (literal matching, longest secret first).
redact() { # source target
    awk -v secrets="$secrets" '
        BEGIN {
            n = 0
            while ((getline line < secrets) > 0) { if (line != "") s[++n] = line }
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (length(s[j]) > length(s[i])) { t = s[i]; s[i] = s[j]; s[j] = t }
        }
        {
            for (i = 1; i <= n; i++) {
                out = ""; rest = $0
                while ((p = index(rest, s[i])) > 0) { out = out substr(rest, 1, p - 1) "<redacted>"; rest = substr(rest, p + length(s[i])) }
                $0 = out rest
            }
            print
        }' "$1" >"$2"
}

# Keys only, values replaced, for the environment files themselves.
env_keys_only() { # source target
    awk '{ sub(/\r$/, "") } /^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*=/ { sub(/=.*/, "=<redacted>") } { print }' "$1" >"$2"
}

capture() { # name command...
    local name=$1
    shift
    { "$@" 2>&1 || echo "(Exitcode $?)"; } >"$raw/$name"
}

tarnis_log "Diagnose wird gesammelt ..."
capture host.txt sh -c 'date; uname -a; cat /etc/os-release 2>/dev/null; echo; df -h 2>/dev/null; echo; free -h 2>/dev/null || true'
capture docker-version.txt docker version
capture docker-info.txt docker info
capture compose-version.txt sh -c 'docker compose version 2>/dev/null || docker-compose version'
if [ -f "$TARNIS_DOCKER_DIR/docker-compose.yml" ]; then
    capture compose-ps.txt tarnis_compose_all ps -a
    capture compose-logs.txt tarnis_compose_all logs --no-color --timestamps --tail "$log_lines"
    capture health.txt bash "$TARNIS_SCRIPTS_DIR/test-deployment-health.sh"
    cp "$TARNIS_DOCKER_DIR/docker-compose.yml" "$raw/docker-compose.yml"
fi
if [ -f "$TARNIS_DOCKER_DIR/.env" ]; then
    redact "$TARNIS_DOCKER_DIR/.env" "$raw/env.txt"
fi
if [ -f "$TARNIS_DOCKER_DIR/root.env" ]; then
    env_keys_only "$TARNIS_DOCKER_DIR/root.env" "$raw/root.env.keys.txt"
fi
capture installed-files.txt ls -la "$TARNIS_DEPLOY_ROOT" "$TARNIS_DOCKER_DIR" "$TARNIS_SCRIPTS_DIR" "$HOLLOWMARK_ROOT"
if [ -d "$manager_logs" ]; then
    find "$manager_logs" -maxdepth 1 -type f -name '*.log' -mtime -30 -exec cp {} "$raw/manager-logs/" \; 2>/dev/null || true
fi

# Every collected file goes through the redaction, the logs included.
while IFS= read -r -d '' file; do
    relative=${file#"$raw"/}
    mkdir -p "$out/$(dirname "$relative")"
    redact "$file" "$out/$relative"
done < <(find "$raw" -type f -print0)

if ! (cd "$work" && zip -q -r diagnostics.zip tarnis-diagnostics) ||
    ! tarnis_copy_atomic "$work/diagnostics.zip" "$output" 600; then
    tarnis_die_msg diagnostics_zip_failed "$output"
fi
tarnis_log "Diagnose gespeichert: $output"
