#!/usr/bin/env bash
# Restores a backup made by backup.sh (a folder, compressed or not) into the running Tarnis stack:
# the database through the database container's own mongorestore, the state and media folders,
# and with --restore-config also root.env and .env.
#
# Everything that can fail is done before the running data is touched: the backup is unpacked and
# checked, the folders are unpacked beside the live ones, and the current database and environment
# files are copied into the run's journal folder (see tarnis-common.sh). Then the services that use
# the data stop, the database is restored, the folders are swapped and the environment files
# replaced, and the stack starts. Until it runs, any failure or interruption (a cancel, a hang-up,
# the cancel file) puts the safety copy, the old folders and the old files back and starts the
# stack again; a run killed outright is rolled back by "restore.sh --recover", which the manager
# runs when it finds the journal at its next start. Either the backup is in place and the stack
# runs, or everything is as before.
#   restore.sh --backup-path DIR [--mongo-container-name NAME] [--mongo-image IMAGE]
#              [--restore-config] [--log-path FILE]
#   restore.sh --recover [--wait-seconds N] [--log-path FILE]
# --recover waits up to N seconds (default 600) for a run that still holds the lock, then rolls an
# unfinished run back (or finishes one that had already started the restored stack) and prints
# "TARNIS_RECOVERY_OUTCOME=<none|completed|rolled-back|rollback-failed>" as its last line.
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

backup_path=
container=tarnis-mongodb
mongo_image=
restore_config=0
recover=0
recover_wait=600
while [ $# -gt 0 ]; do
    case "$1" in
        --backup-path) tarnis_need_value "$@"; backup_path=$2; shift ;;
        --mongo-container-name) tarnis_need_value "$@"; container=$2; shift ;;
        --mongo-image) tarnis_need_value "$@"; mongo_image=$2; shift ;;
        --restore-config) restore_config=1 ;;
        --recover) recover=1 ;;
        --wait-seconds) tarnis_need_value "$@"; recover_wait=$2; shift ;;
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done
tarnis_guard_signals
[[ "$recover_wait" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_number --wait-seconds "$recover_wait"

declare -A live=([state]=$HOLLOWMARK_STATE_DIR [media]=$HOLLOWMARK_MEDIA_DIR)

restore_db() { # container image archive
    # shellcheck disable=SC2016 # expanded inside the container
    tarnis_mongo_run "$1" "$2" mongorestore "$TARNIS_MONGO_AUTH_SNIPPET"'
mongorestore "$@" --quiet --archive --drop' <"$3"
}

# Restarts the database container, so that no restore started by an ended run goes on inside it
# (ending the docker client does not end what it started there), and puts the safety copy back;
# the database may need a moment after the restart, so the restore is tried for up to a minute.
put_back_database() { # container image archive
    docker restart "$1" >/dev/null 2>&1 || tarnis_compose up -d --no-deps mongodb >/dev/null 2>&1 || true
    local attempt
    for attempt in $(seq 1 20); do
        if restore_db "$1" "$2" "$3" 2>/dev/null; then
            return 0
        fi
        [ "$attempt" -lt 20 ] && sleep 3
    done
    restore_db "$1" "$2" "$3"
}

# Undoes what the journal says the run changed, from whatever point it reached, and starts the
# stack. Works from the journal alone, so it serves a cancelled run and one found later. On
# success the journal goes; on failure it stays with the safety copies, and the way on is named.
roll_back_journal() {
    local phase container image failed=0 part previous aside file mode
    phase=$(tarnis_journal_get phase)
    container=$(tarnis_journal_get container)
    image=$(tarnis_journal_get mongo_image)
    if [ "$phase" = committed ]; then
        finish_committed
        return 0
    fi
    case "$phase" in
        database | folders | config | starting)
            tarnis_log "Die Datenbank wird aus der Sicherheitskopie zurückgeholt ..."
            if ! put_back_database "$container" "$image" "$TARNIS_JOURNAL_DIR/safety.archive"; then
                tarnis_error_msg restore_db_copy_back_failed
                failed=1
            fi
            ;;
    esac
    for part in state media; do
        previous=$(tarnis_journal_get "previous_$part")
        if [ -z "$previous" ] || [ ! -e "$previous" ]; then
            continue
        fi
        if [ -e "${live[$part]}" ]; then
            aside=$(mktemp -u "$(dirname "${live[$part]}")/.$(basename "${live[$part]}").failed-restore.XXXXXX")
            mv "${live[$part]}" "$aside" || {
                tarnis_error_msg folder_set_aside_failed "${live[$part]}"
                failed=1
                continue
            }
        fi
        if mv "$previous" "${live[$part]}"; then
            tarnis_log "Ordner $part zurückgeholt: ${live[$part]}"
            [ -n "${aside:-}" ] && rm -rf "$aside"
        else
            tarnis_error_msg folder_copy_back_failed "${live[$part]}" "$previous"
            failed=1
        fi
        aside=
    done
    for file in root.env .env; do
        # Before the configuration step the files are the live ones still.
        [ "$phase" = config ] || [ "$phase" = starting ] || continue
        [ -f "$TARNIS_JOURNAL_DIR/config/$file" ] || continue
        mode=644
        [ "$file" = root.env ] && mode=600
        if tarnis_copy_atomic "$TARNIS_JOURNAL_DIR/config/$file" "$TARNIS_DOCKER_DIR/$file" "$mode"; then
            tarnis_log "$file zurückgeholt."
        else
            tarnis_error_msg file_copy_back_failed "$file" "$TARNIS_JOURNAL_DIR/config/$file"
            failed=1
        fi
    done
    if [ "$phase" != prepared ] && [ "$phase" != safety ]; then
        tarnis_log "Stack wird wieder gestartet ..."
        if ! tarnis_compose up -d; then
            tarnis_error_msg stack_start_after_reset_failed
            failed=1
        fi
    fi
    if [ "$failed" -eq 0 ]; then
        tarnis_journal_finish rolled-back
        tarnis_log "Der Stand vor der Wiederherstellung ist wiederhergestellt; der Stack läuft."
        return 0
    fi
    tarnis_journal_finish rollback-failed
    tarnis_error_msg restore_reset_incomplete "$TARNIS_JOURNAL_DIR"
    return 1
}

# The restored stack runs: the old folders and the safety copies are no longer needed.
finish_committed() {
    local part previous
    for part in state media; do
        previous=$(tarnis_journal_get "previous_$part")
        if [ -n "$previous" ] && [ -e "$previous" ]; then
            rm -rf "$previous" 2>/dev/null || tarnis_log "Hinweis: alter Ordner bleibt liegen: $previous"
        fi
    done
    tarnis_journal_finish completed
}

# The rollback of a run in progress; a failure inside it reports and keeps the journal.
roll_back_now() {
    trap '' TERM HUP INT
    tarnis_protect_with ''
    roll_back_journal || true
}

# Rolls back after a failure of a step and ends the run as failed.
fail_and_roll_back() { # message key [args...]
    tarnis_error "$(tarnis_msg "$@") $(tarnis_msg rolling_back)"
    roll_back_now
    exit 1
}

if [ "$recover" -eq 1 ]; then
    tarnis_require_deployment
    tarnis_lock_run restore "$recover_wait"
    # Folders unpacked by a run that was killed before its journal began: never live data.
    for part in state media; do
        find "$(dirname "${live[$part]}")" -mindepth 1 -maxdepth 1 -type d \
            -name ".$(basename "${live[$part]}").restore.*" -exec rm -rf {} + 2>/dev/null || true
    done
    outcome=none
    if tarnis_journal_exists; then
        tarnis_log "Eine unterbrochene Wiederherstellung wurde gefunden (Schritt: $(tarnis_journal_get phase))."
        if [ "$(tarnis_journal_get phase)" = committed ]; then
            finish_committed
            outcome=completed
        elif roll_back_journal; then
            outcome=rolled-back
        else
            outcome=rollback-failed
        fi
    elif [ -n "$(tarnis_last_outcome restore)" ]; then
        outcome=$(tarnis_last_outcome restore)
    fi
    printf 'TARNIS_RECOVERY_OUTCOME=%s\n' "$outcome"
    [ "$outcome" != rollback-failed ]
    exit
fi

[ -n "$backup_path" ] || tarnis_usage_msg option_missing --backup-path
[ -d "$backup_path" ] || tarnis_die_msg backup_folder_missing "$backup_path"
# backup.sh writes its marker last, right before the folder gets its final name: a folder without
# it is an unfinished backup (or none at all) and is never restored.
[ -f "$backup_path/.tarnis-backup" ] ||
    tarnis_die_msg backup_marker_missing "$backup_path"
tarnis_require_deployment
tarnis_require_command tar
tarnis_container_running "$container" ||
    tarnis_die_msg db_container_not_running_restore "$container"

tarnis_lock_run restore
if tarnis_journal_exists; then
    tarnis_log "Eine unterbrochene Wiederherstellung wird zuerst zurückgesetzt ..."
    roll_back_journal || tarnis_die_msg restore_recover_failed
fi

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-restore.XXXXXX")
staged=()
cleanup() {
    local status=$? dir
    # An exit nobody planned for (a failed command under errexit) inside the journalled part.
    if [ -n "$_tarnis_rollback_function" ] && tarnis_journal_exists; then
        tarnis_error_msg restore_unexpected "$status"
        roll_back_now
    fi
    rm -rf "$work"
    for dir in "${staged[@]}"; do
        rm -rf "$dir"
    done
}
trap cleanup EXIT

# 1. Unpack and check the backup.
source_dir=$backup_path
if [ -f "$backup_path/tarnis-backup.zip" ]; then
    tarnis_require_command unzip "für komprimierte Sicherungen"
    tarnis_log "Komprimierte Sicherung wird entpackt ..."
    unzip -q "$backup_path/tarnis-backup.zip" -d "$work/unpacked" || tarnis_die_msg backup_zip_damaged
    source_dir=$work/unpacked
fi
[ -s "$source_dir/mongodb.archive" ] || tarnis_die_msg backup_no_database "$backup_path"
for part in state media; do
    if [ -f "$source_dir/$part.tar" ]; then
        tar -tf "$source_dir/$part.tar" >/dev/null || tarnis_die_msg backup_archive_damaged "$part.tar"
    fi
done
if [ "$restore_config" -eq 1 ] && [ ! -f "$source_dir/config/root.env" ] && [ ! -f "$source_dir/config/.env" ]; then
    tarnis_die_msg backup_no_config
fi
tarnis_log "Datenbankarchiv wird geprüft ..."
# shellcheck disable=SC2016 # expanded inside the container
tarnis_mongo_run "$container" "$mongo_image" mongorestore "$TARNIS_MONGO_AUTH_SNIPPET"'
mongorestore "$@" --quiet --archive --dryRun' <"$source_dir/mongodb.archive" >/dev/null ||
    tarnis_die_msg backup_db_unreadable
tarnis_check_cancel

# 2. Unpack the folders beside the live ones (same file system, so the swap is a rename).
declare -A fresh=()
for part in state media; do
    [ -f "$source_dir/$part.tar" ] || continue
    parent=$(dirname "${live[$part]}")
    mkdir -p "$parent"
    fresh[$part]=$(mktemp -d "$parent/.$(basename "${live[$part]}").restore.XXXXXX")
    staged+=("${fresh[$part]}")
    tarnis_log "Ordner $part wird vorbereitet ..."
    tar -C "${fresh[$part]}" -xf "$source_dir/$part.tar" || tarnis_die_msg backup_archive_unpack_failed "$part.tar"
    chmod 755 "${fresh[$part]}"
done
tarnis_check_cancel

# 3. The journal with the safety copies: the current database and environment files.
tarnis_journal_begin
tarnis_journal_set container "$container"
tarnis_journal_set mongo_image "$mongo_image"
tarnis_journal_set backup_path "$backup_path"
tarnis_protect_with roll_back_now
tarnis_log "Sicherheitskopie der aktuellen Datenbank wird erstellt ..."
tarnis_mongo_run "$container" "$mongo_image" mongodump "$TARNIS_MONGO_AUTH_SNIPPET"'
mongodump "$@" --quiet --archive' >"$TARNIS_JOURNAL_DIR/safety.archive" || safety_failed=1
if [ "${safety_failed:-0}" -eq 1 ] || [ ! -s "$TARNIS_JOURNAL_DIR/safety.archive" ]; then
    tarnis_protect_with ''
    tarnis_journal_finish rolled-back
    tarnis_die_msg restore_db_copy_failed
fi
tarnis_sync_file "$TARNIS_JOURNAL_DIR/safety.archive"
mkdir -p "$TARNIS_JOURNAL_DIR/config"
for file in root.env .env; do
    if [ -f "$TARNIS_DOCKER_DIR/$file" ]; then
        cp -p "$TARNIS_DOCKER_DIR/$file" "$TARNIS_JOURNAL_DIR/config/$file" ||
            fail_and_roll_back file_save_failed "$file"
    fi
done
tarnis_journal_set phase safety
tarnis_check_cancel

# 4. From here on the live data changes: stop the services that use it.
services=()
while IFS= read -r service; do
    for app in "${TARNIS_APP_SERVICES[@]}"; do
        [ "$service" = "$app" ] && services+=("$service")
    done
done < <(tarnis_compose_all config --services)
tarnis_journal_set phase stopping
tarnis_log "Dienste werden angehalten: ${services[*]}"
tarnis_compose_all stop "${services[@]}" || fail_and_roll_back services_stop_failed
tarnis_check_cancel

# 5. The database.
tarnis_journal_set phase database
tarnis_log "Datenbank wird wiederhergestellt ..."
restore_db "$container" "$mongo_image" "$source_dir/mongodb.archive" ||
    fail_and_roll_back restore_db_failed
tarnis_check_cancel

# 6. The folders: each live one moves aside (recorded first), the unpacked one takes its place.
tarnis_journal_set phase folders
for part in "${!fresh[@]}"; do
    if [ -e "${live[$part]}" ]; then
        previous=$(mktemp -u "$(dirname "${live[$part]}")/.$(basename "${live[$part]}").before-restore.XXXXXX")
        tarnis_journal_set "previous_$part" "$previous" || fail_and_roll_back journal_unwritable
        mv "${live[$part]}" "$previous" || fail_and_roll_back folder_replace_failed "${live[$part]}"
    fi
    mv "${fresh[$part]}" "${live[$part]}" || fail_and_roll_back folder_replace_failed "${live[$part]}"
    tarnis_log "Ordner $part wiederhergestellt: ${live[$part]}"
done
tarnis_check_cancel

# 7. The environment files.
if [ "$restore_config" -eq 1 ]; then
    tarnis_journal_set phase config
    for file in root.env .env; do
        if [ -f "$source_dir/config/$file" ]; then
            mode=644
            [ "$file" = root.env ] && mode=600
            tarnis_copy_atomic "$source_dir/config/$file" "$TARNIS_DOCKER_DIR/$file" "$mode" ||
                fail_and_roll_back file_restore_failed "$file"
            tarnis_log "$file wiederhergestellt."
        fi
    done
fi

# 8. Start the stack with the restored data; only a running stack completes the restore.
tarnis_journal_set phase starting
bash "$TARNIS_SCRIPTS_DIR/ensure-root-env-secrets.sh" ||
    fail_and_roll_back secrets_failed
tarnis_check_cancel
tarnis_log "Stack wird wieder gestartet ..."
tarnis_compose up -d || fail_and_roll_back restore_stack_start_failed
tarnis_journal_set phase committed
tarnis_protect_with ''
finish_committed
tarnis_log "Wiederherstellung abgeschlossen: $backup_path"
