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

tarnis_log() {
    local line
    line="[$(tarnis_timestamp)] $*"
    printf '%s\n' "$line"
    if [ -n "$TARNIS_LOG_PATH" ]; then
        printf '%s\n' "$line" >>"$TARNIS_LOG_PATH" 2>/dev/null || true
    fi
}

tarnis_error() {
    local line
    line="[$(tarnis_timestamp)] FEHLER: $*"
    printf '%s\n' "$line" >&2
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

# Ends the script with the cancelled code when its cancel file exists. Called between steps.
tarnis_check_cancel() {
    if tarnis_cancel_requested; then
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
