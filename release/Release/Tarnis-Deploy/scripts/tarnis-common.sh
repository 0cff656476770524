# Shared helpers of the Tarnis deployment scripts; sourced, never run on its own.
# shellcheck shell=bash
#
# Paths come from the environment that Tarnis Manager sets for every script (TARNIS_DEPLOY_ROOT,
# HOLLOWMARK_ROOT, HOLLOWMARK_STATE_DIR, HOLLOWMARK_MEDIA_DIR); without it they follow the installed
# layout: <root>/Tarnis-Deploy/scripts/<this file>, <root>/state, <root>/media.
#
# Exit codes of every script: 0 done; 1 failed; 2 wrong arguments; 130 stopped because its cancel
# file appeared (see tarnis_check_cancel). An exit status has 8 bits on Linux, so the manager's own
# cancelled code 1223 cannot be one; the manager reads 130 after creating the cancel file as cancelled.

TARNIS_SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TARNIS_DEPLOY_ROOT=${TARNIS_DEPLOY_ROOT:-$(dirname "$TARNIS_SCRIPTS_DIR")}
HOLLOWMARK_ROOT=${HOLLOWMARK_ROOT:-$(dirname "$TARNIS_DEPLOY_ROOT")}
HOLLOWMARK_STATE_DIR=${HOLLOWMARK_STATE_DIR:-$HOLLOWMARK_ROOT/state}
HOLLOWMARK_MEDIA_DIR=${HOLLOWMARK_MEDIA_DIR:-$HOLLOWMARK_ROOT/media}
export TARNIS_DEPLOY_ROOT HOLLOWMARK_ROOT HOLLOWMARK_STATE_DIR HOLLOWMARK_MEDIA_DIR
TARNIS_DOCKER_DIR=$TARNIS_DEPLOY_ROOT/docker

TARNIS_USAGE_EXIT_CODE=2
TARNIS_CANCELLED_EXIT_CODE=130
# Set by --log-path; every message is appended there as well.
TARNIS_LOG_PATH=${TARNIS_LOG_PATH:-}
# Set by --cancel-path, else taken from the environment, else "<log path>.cancel" once a log path
# is known: the manager creates this file to stop a run it cannot signal (a root run).
TARNIS_CANCEL_PATH=${TARNIS_CANCEL_PATH:-}
_tarnis_cancel_from_log=0

# Services that stop and start around a restore: everything that reads or writes the data.
# shellcheck disable=SC2034 # used by the scripts that source this file
TARNIS_APP_SERVICES=(api ingestion web tarnis-remote-gateway tarnis-remote-agent)

tarnis_timestamp() {
    date '+%Y-%m-%d %H:%M:%S'
}

# A reader that went away (the manager was killed) must not end a run half-way: a failed write to
# standard output is ignored, and the log file still gets every line.
tarnis_log() {
    local line
    line="[$(tarnis_timestamp)] $*"
    printf '%s\n' "$line" 2>/dev/null || true
    if [ -n "$TARNIS_LOG_PATH" ]; then
        printf '%s\n' "$line" >>"$TARNIS_LOG_PATH" 2>/dev/null || true
    fi
}

tarnis_error() {
    local line
    line="[$(tarnis_timestamp)] FEHLER: $*"
    printf '%s\n' "$line" >&2 2>/dev/null || true
    if [ -n "$TARNIS_LOG_PATH" ]; then
        printf '%s\n' "$line" >>"$TARNIS_LOG_PATH" 2>/dev/null || true
    fi
}

# tarnis_die message [exit code]
tarnis_die() {
    tarnis_error "$1"
    exit "${2:-1}"
}

tarnis_usage_error() {
    tarnis_die "$1" "$TARNIS_USAGE_EXIT_CODE"
}

# Fails with the usage code unless the option in $1 has a value in $2: tarnis_need_value "$@".
tarnis_need_value() {
    [ $# -ge 2 ] || tarnis_usage_error "Option $1 braucht einen Wert."
}

tarnis_set_log_path() {
    TARNIS_LOG_PATH=$1
    mkdir -p "$(dirname "$TARNIS_LOG_PATH")" 2>/dev/null || true
    if [ -z "$TARNIS_CANCEL_PATH" ] || [ "$_tarnis_cancel_from_log" -eq 1 ]; then
        TARNIS_CANCEL_PATH=$TARNIS_LOG_PATH.cancel
        _tarnis_cancel_from_log=1
    fi
}

# The whole option parsing of the scripts whose only option is --log-path.
tarnis_parse_log_path_only() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
            *) tarnis_usage_error "Unbekannte Option: $1" ;;
        esac
        shift
    done
}

tarnis_set_cancel_path() {
    TARNIS_CANCEL_PATH=$1
    _tarnis_cancel_from_log=0
}

tarnis_cancel_requested() {
    [ -n "$TARNIS_CANCEL_PATH" ] && [ -e "$TARNIS_CANCEL_PATH" ]
}

# Ends the script with the cancelled code when its cancel file exists. Called between steps; inside
# the journalled part of a run the rollback runs first, as for a cancel signal.
tarnis_check_cancel() {
    if tarnis_cancel_requested; then
        if [ -n "${_tarnis_rollback_function:-}" ]; then
            _tarnis_on_interrupt TERM
        fi
        tarnis_error "Abgebrochen (Abbruchdatei $TARNIS_CANCEL_PATH)."
        exit "$TARNIS_CANCELLED_EXIT_CODE"
    fi
}

# Runs a long command while watching the cancel file every second; on cancel the command's process
# group is ended and the script exits with the cancelled code. Without a cancel file it just runs.
tarnis_run_cancellable() {
    if [ -z "$TARNIS_CANCEL_PATH" ]; then
        "$@"
        return
    fi
    tarnis_check_cancel
    set -m
    "$@" &
    local pid=$! status=0
    set +m
    # Its own process group: a signal to the script's group does not reach it (see _tarnis_on_interrupt).
    _tarnis_cancellable_pid=$pid
    while kill -0 "$pid" 2>/dev/null; do
        if tarnis_cancel_requested; then
            kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            tarnis_check_cancel
        fi
        sleep 1 &
        wait $! || true
    done
    wait "$pid" || status=$?
    _tarnis_cancellable_pid=
    tarnis_check_cancel
    return "$status"
}

tarnis_require_root() {
    [ "$(id -u)" -eq 0 ] || tarnis_die "Dieses Script braucht Root-Rechte (pkexec oder sudo)."
}

tarnis_require_command() {
    command -v "$1" >/dev/null 2>&1 || tarnis_die "Programm nicht gefunden: $1${2:+ ($2)}"
}

# The compose program: the Docker CLI plugin, else the standalone docker-compose.
_tarnis_compose_base=()
tarnis_compose_base() {
    if [ ${#_tarnis_compose_base[@]} -eq 0 ]; then
        if docker compose version >/dev/null 2>&1; then
            _tarnis_compose_base=(docker compose)
        elif command -v docker-compose >/dev/null 2>&1; then
            _tarnis_compose_base=(docker-compose)
        else
            tarnis_die "Docker Compose ist nicht installiert."
        fi
    fi
}

tarnis_remote_enabled() {
    [ "${TARNIS_REMOTE_STACK_ENABLED:-false}" = true ]
}

# Runs compose in the deployment's docker folder (so that .env is read and root.env is found),
# with the remote-access profile when remote access is on.
tarnis_compose() {
    tarnis_compose_base
    local profile=()
    if tarnis_remote_enabled; then
        profile=(--profile remote)
    fi
    (cd "$TARNIS_DOCKER_DIR" && "${_tarnis_compose_base[@]}" -f docker-compose.yml "${profile[@]}" "$@")
}

# Compose with every profile, for commands that must reach optional services too (down, ps).
tarnis_compose_all() {
    tarnis_compose_base
    (cd "$TARNIS_DOCKER_DIR" && "${_tarnis_compose_base[@]}" -f docker-compose.yml --profile remote "$@")
}

tarnis_require_deployment() {
    [ -f "$TARNIS_DOCKER_DIR/docker-compose.yml" ] ||
        tarnis_die "Docker Compose Datei fehlt: $TARNIS_DOCKER_DIR/docker-compose.yml"
    tarnis_require_command docker
}

tarnis_ensure_secrets() {
    bash "$TARNIS_SCRIPTS_DIR/ensure-root-env-secrets.sh" || tarnis_die "root.env konnte nicht vervollständigt werden."
}

# The services compose would start now (remote ones only when remote access is on).
tarnis_desired_services() {
    tarnis_compose config --services
}

# Whether the named container exists and runs.
tarnis_container_running() {
    [ "$(docker inspect --format '{{.State.Running}}' "$1" 2>/dev/null)" = true ]
}

# The value of one KEY=value line of an env file (last one wins), without surrounding quotes.
tarnis_env_value() { # file key
    [ -f "$1" ] || return 0
    awk -v key="$2" '
        { sub(/\r$/, "") }
        index($0, key "=") == 1 { value = substr($0, length(key) + 2); found = 1 }
        END {
            if (found) {
                if (value ~ /^".*"$/ || value ~ /^'\''.*'\''$/) { value = substr(value, 2, length(value) - 2) }
                print value
            }
        }' "$1"
}

# Sets KEY=value in an env file, replacing the first line of that key (or appending), through a
# temporary file and a rename so that a reader never sees half a file. Keeps the file's mode.
tarnis_set_env_value() { # file key value
    local file=$1 tmp
    tmp=$(mktemp "$file.XXXXXX")
    if [ -f "$file" ]; then
        chmod --reference="$file" "$tmp" 2>/dev/null || true
    fi
    # The value travels in the environment, not on awk's command line.
    TARNIS_SET_VALUE=$3 awk -v key="$2" '
        BEGIN { value = ENVIRON["TARNIS_SET_VALUE"] }
        { sub(/\r$/, "") }
        !done && index($0, key "=") == 1 { print key "=" value; done = 1; next }
        { print }
        END { if (!done) print key "=" value }' "$file" >"$tmp" || {
        rm -f "$tmp"
        return 1
    }
    mv -f "$tmp" "$file"
}

# Copies a file through a temporary file beside the target and a rename.
tarnis_copy_atomic() { # source target [mode]
    local tmp
    tmp=$(mktemp "$2.XXXXXX") || return 1
    if ! cat "$1" >"$tmp"; then
        rm -f "$tmp"
        return 1
    fi
    chmod "${3:-644}" "$tmp" && mv -f "$tmp" "$2"
}

# Runs a shell script inside the database container (its own tools and its own environment, which
# holds the credentials from root.env); when the container lacks the tool, in a helper container of
# the database image that shares the container's network. Standard input and output pass through.
tarnis_mongo_run() { # container image tool script
    local container=$1 image=$2 tool=$3 script=$4
    if docker exec "$container" sh -c "command -v $tool" >/dev/null 2>&1; then
        docker exec -i "$container" sh -c "$script"
    else
        [ -n "$image" ] || tarnis_die "$tool fehlt im Container $container, und kein Datenbank-Image ist angegeben."
        local env_args=()
        if [ -f "$TARNIS_DOCKER_DIR/root.env" ]; then
            env_args=(--env-file "$TARNIS_DOCKER_DIR/root.env")
        fi
        docker run --rm -i --network "container:$container" "${env_args[@]}" --entrypoint sh "$image" -c "$script"
    fi
}

# The shell text that authenticates the database tools as the administrator of root.env. The
# password goes into a private configuration file inside the container, never onto a command line;
# the text sets the positional parameters to the tool's options and removes the file at its end.
# shellcheck disable=SC2034 # used by the scripts that source this file
TARNIS_MONGO_AUTH_SNIPPET=$(
    cat <<'EOF'
set --
if [ -n "${MONGO_INITDB_ROOT_USERNAME:-}" ] && [ -n "${MONGO_INITDB_ROOT_PASSWORD:-}" ]; then
    umask 077
    cfg=$(mktemp /tmp/tarnis-mongo.XXXXXX)
    trap 'rm -f "$cfg"' EXIT
    { printf "password: '"; printf '%s' "$MONGO_INITDB_ROOT_PASSWORD" | sed "s/'/''/g"; printf "'\n"; } >"$cfg"
    set -- "--config=$cfg" "--username=$MONGO_INITDB_ROOT_USERNAME" --authenticationDatabase=admin
fi
EOF
)

# ---------------------------------------------------------------------------------------------
# Runs that change live data (restore, update) end in one of two states whatever stops them: done,
# or everything as before with the stack running again.
#
# Such a run holds an exclusive lock on <recovery root>/<kind>.lock for its whole life (children
# inherit it, so an orphaned step still counts as running), and keeps a journal folder
# <recovery root>/<kind>/ from its first change of live data until the outcome is certain. The
# folder holds the journal (key=value lines), the safety copies and whatever the rollback needs;
# nothing else ever deletes it. On success, or once a rollback is finished, the folder goes and
# <kind>.last records the outcome.
#
# A cancel (SIGTERM to the group), a hang-up or an interrupt inside the journalled part runs the
# script's rollback once, with those signals ignored from then on, and ends with the cancelled code.
# A reader that went away (SIGPIPE) changes nothing: the run goes on and writes to its log file only.
# A run killed outright leaves the folder behind with its lock free; "<script> --recover" (which the
# manager runs when it finds one) rolls it back, or finishes what was already committed.
TARNIS_RECOVERY_ROOT=${TARNIS_RECOVERY_ROOT:-$HOLLOWMARK_ROOT/.tarnis-recovery}
TARNIS_JOURNAL_KIND=
TARNIS_JOURNAL_DIR=
_tarnis_rollback_function=
_tarnis_rolling_back=0

# The journal folder of a kind; it exists only while a run of that kind is unfinished.
tarnis_journal_path() { # kind
    printf '%s/%s' "$TARNIS_RECOVERY_ROOT" "$1"
}

# Takes the run lock of `kind` on file descriptor 9, waiting up to `wait_seconds` (0: not at all)
# for a run that still holds it. Dies with a clear message when another run keeps it.
tarnis_lock_run() { # kind [wait_seconds]
    tarnis_require_command flock "util-linux"
    mkdir -p "$TARNIS_RECOVERY_ROOT" || tarnis_die "Ordner $TARNIS_RECOVERY_ROOT konnte nicht angelegt werden."
    chmod 700 "$TARNIS_RECOVERY_ROOT" 2>/dev/null || true
    exec 9>>"$TARNIS_RECOVERY_ROOT/$1.lock" || tarnis_die "Sperrdatei $TARNIS_RECOVERY_ROOT/$1.lock ist nicht beschreibbar."
    if ! flock -w "${2:-0}" 9; then
        tarnis_die "Ein anderer Lauf ($1) ist noch aktiv; warte, bis er beendet ist, und versuche es dann erneut."
    fi
    TARNIS_JOURNAL_KIND=$1
    TARNIS_JOURNAL_DIR=$(tarnis_journal_path "$1")
}

tarnis_journal_exists() {
    [ -f "$TARNIS_JOURNAL_DIR/journal" ]
}

# Creates the journal folder (private: it holds copies of the secrets) with its first entries.
tarnis_journal_begin() {
    rm -rf "$TARNIS_JOURNAL_DIR"
    mkdir -p "$TARNIS_JOURNAL_DIR" || tarnis_die "Journal-Ordner $TARNIS_JOURNAL_DIR konnte nicht angelegt werden; es wurde nichts verändert."
    chmod 700 "$TARNIS_JOURNAL_DIR"
    {
        echo "kind=$TARNIS_JOURNAL_KIND"
        echo "pid=$$"
        echo "started=$(date +%s)"
        echo "phase=prepared"
    } >"$TARNIS_JOURNAL_DIR/journal.new" || tarnis_die "Journal $TARNIS_JOURNAL_DIR/journal konnte nicht geschrieben werden; es wurde nichts verändert."
    tarnis_sync_file "$TARNIS_JOURNAL_DIR/journal.new"
    mv -f "$TARNIS_JOURNAL_DIR/journal.new" "$TARNIS_JOURNAL_DIR/journal" ||
        tarnis_die "Journal $TARNIS_JOURNAL_DIR/journal konnte nicht geschrieben werden; es wurde nichts verändert."
}

# Flushes one file to disk, so that a journal entry survives a power loss; best effort where the
# coreutils are too old for a file argument.
tarnis_sync_file() {
    sync "$1" 2>/dev/null || true
}

tarnis_journal_get() { # key
    tarnis_env_value "$TARNIS_JOURNAL_DIR/journal" "$1"
}

# Records one entry; the journal is replaced as a whole, so a reader sees the old or the new one.
tarnis_journal_set() { # key value
    tarnis_set_env_value "$TARNIS_JOURNAL_DIR/journal" "$1" "$2" || {
        tarnis_error "Journal $TARNIS_JOURNAL_DIR/journal konnte nicht geschrieben werden."
        return 1
    }
    tarnis_sync_file "$TARNIS_JOURNAL_DIR/journal"
}

# Records the outcome of the last run of this kind and removes the journal folder.
tarnis_journal_finish() { # outcome: completed | rolled-back | rollback-failed
    local last=$TARNIS_RECOVERY_ROOT/$TARNIS_JOURNAL_KIND.last
    if printf 'outcome=%s\nfinished=%s\n' "$1" "$(date +%s)" >"$last.new"; then
        mv -f "$last.new" "$last" || true
    fi
    if [ "$1" != rollback-failed ]; then
        rm -rf "$TARNIS_JOURNAL_DIR"
    fi
}

# The outcome that the last finished run of `kind` recorded, or nothing.
tarnis_last_outcome() { # kind
    tarnis_env_value "$TARNIS_RECOVERY_ROOT/$1.last" outcome
}

_tarnis_on_interrupt() { # signal name
    if [ "$1" = PIPE ]; then
        exec >/dev/null 2>&1
        return 0
    fi
    [ "$_tarnis_rolling_back" -eq 0 ] || return 0
    trap '' TERM HUP INT
    # A command run by tarnis_run_cancellable is ended first, so that nothing of the run goes on
    # beside the rollback (a pull that still moves an image tag, say).
    if [ -n "${_tarnis_cancellable_pid:-}" ]; then
        kill -TERM -- "-$_tarnis_cancellable_pid" 2>/dev/null || kill -TERM "$_tarnis_cancellable_pid" 2>/dev/null || true
        wait "$_tarnis_cancellable_pid" 2>/dev/null || true
        _tarnis_cancellable_pid=
    fi
    if [ -n "$_tarnis_rollback_function" ] && tarnis_journal_exists; then
        _tarnis_rolling_back=1
        tarnis_error "Unterbrochen (SIG$1); der vorherige Stand wird zurückgeholt. Das kann einige Minuten dauern."
        "$_tarnis_rollback_function" || true
    else
        tarnis_error "Unterbrochen (SIG$1)."
    fi
    exit "$TARNIS_CANCELLED_EXIT_CODE"
}

# From here on a cancel, hang-up or interrupt runs `rollback_function` (once) before the script
# ends; the function reads the journal to see how far the run came. SIGPIPE is taken care of for
# the whole run by tarnis_guard_signals.
tarnis_protect_with() { # rollback_function
    _tarnis_rollback_function=$1
}

# Installs the signal handling described above. Call once, right after the options are read.
tarnis_guard_signals() {
    local signal
    for signal in TERM HUP INT PIPE; do
        # shellcheck disable=SC2064 # the signal name is fixed now
        trap "_tarnis_on_interrupt $signal" "$signal"
    done
}
