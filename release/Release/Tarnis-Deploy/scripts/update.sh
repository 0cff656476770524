#!/usr/bin/env bash
# Updates the Tarnis stack to the release whose files lie in the deployment now (the manager has
# staged its compose file, scripts and .env, with the image tags written, before this runs):
#   1. takes over the update's journal (see tarnis-common.sh): Tarnis Manager opens it before it
#      stages anything, with a copy of the deploy files the release replaces (docker/ without the
#      offline images, scripts/); run by hand, the files as they are now count as the previous
#      release. The image id behind every image reference of the previous release is recorded
#      before anything is pulled, whether the stack runs or not;
#   2. backs up with backup.sh and the given backup settings, unless --skip-backup; a database that
#      is stopped is started alone for it (from the previous release's files) and stopped again.
#      Without a backup a private safety copy goes into the journal instead, so that the data can
#      be put back all the same. A backup that cannot be taken ends the run before anything changed;
#   3. --offline: loads docker/images (load-offline-images.sh); otherwise pulls the images;
#   4. starts the stack with the new images and waits until it is healthy
#      (test-deployment-health.sh, at most --health-timeout seconds, default 300).
# Every failure and every interruption (a cancel, a hang-up, the cancel file) after step 1 rolls
# back: the previous compose file, .env, root.env and the other docker files go back in place, the
# previous image ids get their references back, and once the new release has run, its database,
# state and media are replaced by the backup of step 2 (restore.sh); the stack then runs again when
# it ran before, and the scripts go back last. A run killed outright is rolled back by
# "update.sh --recover", which the manager runs when it finds the journal at its next start.
# Either the update is complete, or everything is as before it. The run ends as failed (1) or
# cancelled (130) after a rollback; a rollback that could not finish says so and keeps the journal.
#
#   update.sh [--skip-backup] [--compress-backup] [--offline] [--skip-docker-update]
#             [--auto-rollback-on-failure] [--log-path FILE]
#             [--backup-root DIR] [--retention-days N] [--mongo-container-name NAME]
#             [--mongo-image IMAGE] [--health-timeout SECONDS]
#   update.sh --recover [--wait-seconds N] [--log-path FILE]
# The backup settings are those of backup.sh (defaults <HOLLOWMARK_ROOT>/backups, 30 days and
# tarnis-mongodb); the manager passes the configured ones. --auto-rollback-on-failure is accepted
# for the manager's argument list: a failure always rolls back. --recover waits up to N seconds
# (default 600) for a run that still holds the lock, then rolls an unfinished update back (or
# finishes one that was already complete) and prints
# "TARNIS_RECOVERY_OUTCOME=<none|completed|rolled-back|rollback-failed>" as its last line.
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

skip_backup=0
compress_backup=0
offline=0
skip_docker=0
backup_root=$HOLLOWMARK_ROOT/backups
retention_days=30
container=tarnis-mongodb
mongo_image=
health_timeout=300
recover=0
recover_wait=600
log_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --skip-backup) skip_backup=1 ;;
        --compress-backup) compress_backup=1 ;;
        --offline) offline=1 ;;
        --skip-docker-update) skip_docker=1 ;;
        --auto-rollback-on-failure) ;;
        --log-path) tarnis_need_value "$@"; log_args=(--log-path "$2"); tarnis_set_log_path "$2"; shift ;;
        --backup-root) tarnis_need_value "$@"; backup_root=$2; shift ;;
        --retention-days) tarnis_need_value "$@"; retention_days=$2; shift ;;
        --mongo-container-name) tarnis_need_value "$@"; container=$2; shift ;;
        --mongo-image) tarnis_need_value "$@"; mongo_image=$2; shift ;;
        --health-timeout) tarnis_need_value "$@"; health_timeout=$2; shift ;;
        --recover) recover=1 ;;
        --wait-seconds) tarnis_need_value "$@"; recover_wait=$2; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done
tarnis_guard_signals
[[ "$health_timeout" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_number --health-timeout "$health_timeout"
[[ "$retention_days" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_count --retention-days "$retention_days"
[[ "$recover_wait" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_number --wait-seconds "$recover_wait"

# Inside the journal folder: previous/docker and previous/scripts (the copy of the previous
# release's deploy files), tools/ (this run's own scripts, which the rollback uses once the
# previous scripts are back), images ("<reference> <image id>" lines, "-" where the reference
# named no image), safety/ (the private safety copy of the data when no backup was asked for).
previous_dir() { printf '%s/previous' "$TARNIS_JOURNAL_DIR"; }

journal_flag() { # key: 0 or 1
    local value
    value=$(tarnis_journal_get "$1")
    [ "${value:-0}" = 1 ]
}

# Compose with the previous release's compose file and .env from the journal, in the live docker
# folder (root.env and the data folders are found as for the live file).
previous_compose() {
    tarnis_compose_base
    local previous env_args=()
    previous=$(previous_dir)/docker
    [ -f "$previous/.env" ] && env_args=(--env-file "$previous/.env")
    # shellcheck disable=SC2154 # set by tarnis_compose_base in tarnis-common.sh
    (cd "$TARNIS_DOCKER_DIR" && "${_tarnis_compose_base[@]}" --project-directory "$TARNIS_DOCKER_DIR" \
        -f "$previous/docker-compose.yml" "${env_args[@]}" "$@")
}

# Copies the folders the update replaces into the journal; the copy gets its final name only when
# it is complete, so a rollback never works from half a copy.
save_previous_files() {
    local partial
    partial=$(previous_dir).partial
    rm -rf "$partial"
    mkdir -p "$partial/docker" "$partial/scripts" &&
        tar -C "$TARNIS_DOCKER_DIR" --exclude=./images --exclude=./offline-prerequisites -cf - . |
        tar -C "$partial/docker" -xpf - &&
        tar -C "$TARNIS_SCRIPTS_DIR" -cf - . | tar -C "$partial/scripts" -xpf - &&
        mv "$partial" "$(previous_dir)"
}

# A copy of the running release's scripts: the rollback runs restore.sh and the health check from
# it, since the previous release's scripts may not know what this one does.
save_tools() {
    rm -rf "$TARNIS_JOURNAL_DIR/tools.partial"
    mkdir -p "$TARNIS_JOURNAL_DIR/tools.partial" &&
        tar -C "$TARNIS_SCRIPTS_DIR" -cf - . | tar -C "$TARNIS_JOURNAL_DIR/tools.partial" -xpf - &&
        mv "$TARNIS_JOURNAL_DIR/tools.partial" "$TARNIS_JOURNAL_DIR/tools"
}

# Where the rollback finds a script: the journal's copy of this run's scripts, else the live one.
tool() { # name
    if [ -f "$TARNIS_JOURNAL_DIR/tools/$1" ]; then
        printf '%s/tools/%s' "$TARNIS_JOURNAL_DIR" "$1"
    else
        printf '%s/%s' "$TARNIS_SCRIPTS_DIR" "$1"
    fi
}

# Puts every file of the copy `from` back below `to` (each through a temporary file and a rename,
# with its mode, so that a running script keeps reading its old file), and removes the files the
# update added there. The offline images and installers are not part of a release's files, and a
# root.env that the update had to create stays: the database may already use its secrets.
put_back_tree() { # from to
    local from=$1 to=$2 file relative failed=0
    [ -d "$from" ] || return 0
    while IFS= read -r -d '' file; do
        relative=${file#"$from"/}
        if [ -f "$to/$relative" ] && [ ! -L "$to/$relative" ] && cmp -s "$file" "$to/$relative"; then
            continue
        fi
        if mkdir -p "$(dirname "$to/$relative")" && rm -f "$to/$relative.tarnis-link" &&
            { [ ! -L "$to/$relative" ] || mv -f "$to/$relative" "$to/$relative.tarnis-link"; } &&
            tarnis_copy_atomic "$file" "$to/$relative" "$(stat -c %a "$file")"; then
            rm -f "$to/$relative.tarnis-link"
            tarnis_log "  zurückgeholt: $relative"
        else
            tarnis_error_msg file_copy_back_failed "$to/$relative" "$file"
            failed=1
        fi
    done < <(find "$from" -type f -print0)
    while IFS= read -r -d '' file; do
        relative=${file#"$to"/}
        [ "$relative" = root.env ] && continue
        [ -e "$from/$relative" ] && continue
        if rm -f "$file"; then
            tarnis_log "  entfernt (kam mit dem Update): $relative"
        else
            tarnis_error_msg file_remove_failed "$file"
            failed=1
        fi
    done < <(find "$to" \( -path "$to/images" -o -path "$to/offline-prerequisites" \) -prune -o \
        \( -type f -o -type l \) -print0)
    return "$failed"
}

# The image id behind each image reference of the previous release, all profiles included.
record_previous_images() {
    local references reference id
    references=$(previous_compose --profile remote config --images) || return 1
    : >"$TARNIS_JOURNAL_DIR/images.new" || return 1
    while IFS= read -r reference; do
        [ -n "$reference" ] || continue
        id=$(docker image inspect --format '{{.Id}}' "$reference" 2>/dev/null) || id=-
        printf '%s %s\n' "$reference" "${id:--}" >>"$TARNIS_JOURNAL_DIR/images.new" || return 1
    done < <(sort -u <<<"$references")
    tarnis_sync_file "$TARNIS_JOURNAL_DIR/images.new"
    mv -f "$TARNIS_JOURNAL_DIR/images.new" "$TARNIS_JOURNAL_DIR/images"
}

# Gives every recorded reference its previous image back (a pull or load moves a tag to the new
# image; the old one stays in the engine under its id).
put_back_images() {
    local reference id current failed=0
    [ -f "$TARNIS_JOURNAL_DIR/images" ] || return 0
    while read -r reference id; do
        if [ -z "$reference" ] || [ "$id" = - ]; then
            continue
        fi
        current=$(docker image inspect --format '{{.Id}}' "$reference" 2>/dev/null || true)
        [ "$current" = "$id" ] && continue
        if docker tag "$id" "$reference"; then
            tarnis_log "  Image zurückgesetzt: $reference"
        else
            tarnis_error_msg image_reset_failed "$reference" "$id"
            failed=1
        fi
    done <"$TARNIS_JOURNAL_DIR/images"
    return "$failed"
}

# Whether the stack has data that a backup must hold: the database container or its volume exists.
database_exists() { # container
    docker container inspect "$1" >/dev/null 2>&1 && return 0
    local project
    project=$(previous_compose config 2>/dev/null | sed -n 's/^name: *//p' | head -n 1)
    [ -n "$project" ] || return 1
    [ -n "$(docker volume ls -q --filter "label=com.docker.compose.project=$project" \
        --filter label=com.docker.compose.volume=mongo_data 2>/dev/null)" ]
}

# Waits until the database container runs and passes its health check (where it has one).
wait_for_database() { # container seconds
    local deadline=$((SECONDS + $2)) state
    while :; do
        state=$(docker inspect --format '{{.State.Status}}/{{if .State.Health}}{{.State.Health.Status}}{{end}}' \
            "$1" 2>/dev/null || true)
        case "$state" in
            running/healthy | running/) return 0 ;;
            exited/* | dead/* | */unhealthy) return 1 ;;
        esac
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 1
    done
}

# Whether any container of the stack runs now (any profile), judged by the previous release's files.
stack_is_running() {
    [ -n "$(previous_compose --profile remote ps -q --status running 2>/dev/null)" ]
}

# Replaces the database, state and media with the copy taken before the update, using this run's
# restore.sh; the database of the previous release is started for it.
put_back_data() { # copy container image
    tarnis_log "Die Daten werden aus $1 zurückgeholt ..."
    tarnis_compose up -d --remove-orphans mongodb || return 1
    wait_for_database "$2" "$(rollback_timeout)" || {
        tarnis_error_msg db_not_ready "$2"
        return 1
    }
    bash "$(tool restore.sh)" --backup-path "$1" --mongo-container-name "$2" \
        --mongo-image "${3:-mongo:7}" "${log_args[@]}"
}

rollback_timeout() {
    local value
    value=$(tarnis_journal_get health_timeout)
    printf '%s' "${value:-300}"
}

# Undoes what the journal says the run changed, from whatever point it reached: the docker files
# and the image references first, then the data once the new release has run, the stack as it
# was, the scripts last (so that "update.sh --recover" stays what it is until the end). Works from
# the journal alone, so it serves a failed or cancelled run and one found later. On success the
# journal goes; on failure it stays with the copies, and the way on is named.
roll_back_journal() {
    local phase copy container image failed=0
    phase=$(tarnis_journal_get phase)
    if [ "$phase" = committed ]; then
        tarnis_journal_finish completed
        return 0
    fi
    container=$(tarnis_journal_get container)
    container=${container:-tarnis-mongodb}
    image=$(tarnis_journal_get mongo_image)
    copy=$(tarnis_journal_get data_copy)
    tarnis_log "Das Update wird zurückgesetzt (Schritt: $phase) ..."
    if [ -d "$(previous_dir)" ]; then
        tarnis_log "Deploy-Dateien des vorherigen Releases werden zurückgeholt ..."
        put_back_tree "$(previous_dir)/docker" "$TARNIS_DOCKER_DIR" || failed=1
    fi
    case "$phase" in
        images | starting)
            tarnis_log "Die vorherigen Images werden zurückgesetzt ..."
            put_back_images || failed=1
            ;;
    esac
    if [ "$phase" = starting ]; then
        if [ -n "$copy" ] && [ -d "$copy" ]; then
            put_back_data "$copy" "$container" "$image" || {
                tarnis_error_msg data_copy_back_failed "$copy"
                failed=1
            }
        else
            tarnis_log "Vor dem Update gab es keine Datenbank; es sind keine Daten zurückzuholen."
        fi
        if journal_flag stack_running; then
            tarnis_log "Stack wird mit dem vorherigen Release gestartet ..."
            if ! tarnis_compose up -d --remove-orphans ||
                ! bash "$(tool test-deployment-health.sh)" --wait-seconds "$(rollback_timeout)" "${log_args[@]}"; then
                tarnis_error_msg stack_unhealthy_after_reset
                failed=1
            fi
        else
            # The manager stops the stack with "down"; the data stays in its volumes and folders.
            tarnis_log "Der Stack lief vor dem Update nicht und wird wieder angehalten ..."
            tarnis_compose_all down --remove-orphans || failed=1
        fi
    elif journal_flag database_started && ! journal_flag stack_running; then
        tarnis_compose stop mongodb || failed=1
    fi
    if [ -d "$(previous_dir)" ]; then
        put_back_tree "$(previous_dir)/scripts" "$TARNIS_SCRIPTS_DIR" || failed=1
    fi
    if [ "$failed" -eq 0 ]; then
        local done_message="Der Stand vor dem Update ist wiederhergestellt."
        if [ "$phase" = starting ] && ! journal_flag stack_running; then
            done_message="Der Stand vor dem Update ist wiederhergestellt; der Stack ist angehalten wie vorher."
        fi
        tarnis_journal_finish rolled-back
        tarnis_log "$done_message"
        return 0
    fi
    tarnis_journal_finish rollback-failed
    if [ -n "$copy" ]; then
        tarnis_error_msg update_reset_incomplete_data "$TARNIS_JOURNAL_DIR" "$copy"
    else
        tarnis_error_msg update_reset_incomplete "$TARNIS_JOURNAL_DIR"
    fi
    return 1
}

# The rollback of a run in progress; a failure inside it reports and keeps the journal.
rollback_armed=0
stack_was_running=0
roll_back_now() {
    trap '' TERM HUP INT
    tarnis_protect_with ''
    rollback_armed=0
    roll_back_journal
}

# From here on a failure, a cancel or any other end of the script rolls back first.
arm_rollback() {
    rollback_armed=1
    tarnis_protect_with roll_back_now
}

# A step that ends the script unexpectedly (a helper that dies, a command that fails under set -e)
# inside the journalled part still leaves everything as before.
on_exit() {
    local status=$?
    if [ "$rollback_armed" -eq 1 ]; then
        tarnis_error_msg update_unexpected "$status"
        roll_back_now || true
    fi
}
trap on_exit EXIT

# Rolls back after a failed step and ends the run as failed, saying whether the rollback held.
fail_and_roll_back() { # message key [args...]
    tarnis_error "$(tarnis_msg "$@") $(tarnis_msg update_rolling_back)"
    if roll_back_now; then
        if [ "$stack_was_running" -eq 1 ]; then
            tarnis_die_msg update_failed_running
        fi
        tarnis_die_msg update_failed_stopped
    fi
    tarnis_die_msg update_failed_incomplete
}

if [ "$recover" -eq 1 ]; then
    tarnis_require_deployment
    tarnis_lock_run update "$recover_wait"
    outcome=none
    if tarnis_journal_exists; then
        tarnis_log "Ein unterbrochenes Update wurde gefunden (Schritt: $(tarnis_journal_get phase))."
        if [ "$(tarnis_journal_get phase)" = committed ]; then
            tarnis_journal_finish completed
            outcome=completed
        elif roll_back_journal; then
            outcome=rolled-back
        else
            outcome=rollback-failed
        fi
    elif [ -n "$(tarnis_last_outcome update)" ]; then
        outcome=$(tarnis_last_outcome update)
    fi
    printf 'TARNIS_RECOVERY_OUTCOME=%s\n' "$outcome"
    [ "$outcome" != rollback-failed ]
    exit
fi

tarnis_log "Tarnis-Update beginnt${TARNIS_LOG_PATH:+ (Log: $TARNIS_LOG_PATH)}."
if [ "$skip_docker" -eq 1 ]; then
    tarnis_log "Docker-Update übersprungen (--skip-docker-update); auf Linux gibt es keinen weiteren Update-Teil."
    # The staged scripts are the release's now; the stack is not touched.
    if [ -f "$(tarnis_journal_path update)/journal" ]; then
        tarnis_lock_run update
        if tarnis_journal_exists && [ "$(tarnis_journal_get phase)" = staged ]; then
            tarnis_journal_finish completed
        fi
    fi
    exit 0
fi
tarnis_require_deployment
tarnis_require_command tar

# 1. The journal: taken over from the manager, or begun here with the files as they are.
tarnis_lock_run update
if tarnis_journal_exists && [ "$(tarnis_journal_get phase)" != staged ]; then
    tarnis_log "Ein unterbrochenes Update wird zuerst zurückgesetzt ..."
    roll_back_journal ||
        tarnis_die_msg update_recover_failed
    tarnis_die_msg update_recovered
fi
if tarnis_journal_exists; then
    tarnis_log "Die Kopie des vorherigen Releases vom Manager wird übernommen."
    [ -d "$(previous_dir)" ] || tarnis_die_msg journal_no_previous "$TARNIS_JOURNAL_DIR"
    tarnis_journal_set pid "$$" || tarnis_die_msg journal_write_failed_unchanged "$TARNIS_JOURNAL_DIR/journal"
else
    tarnis_journal_begin
    if ! save_previous_files; then
        tarnis_journal_finish rolled-back
        tarnis_die_msg deploy_copy_failed
    fi
    tarnis_journal_set phase staged
fi
arm_rollback
{
    tarnis_journal_set container "$container" &&
        tarnis_journal_set mongo_image "$mongo_image" &&
        tarnis_journal_set health_timeout "$health_timeout" &&
        save_tools
} || fail_and_roll_back journal_dir_write_failed "$TARNIS_JOURNAL_DIR"
[ -f "$(previous_dir)/docker/docker-compose.yml" ] ||
    fail_and_roll_back previous_no_compose
if stack_is_running; then
    stack_was_running=1
fi
tarnis_journal_set stack_running "$stack_was_running"
record_previous_images || fail_and_roll_back previous_images_failed
tarnis_journal_set phase prepared
bash "$TARNIS_SCRIPTS_DIR/ensure-root-env-secrets.sh" ||
    fail_and_roll_back secrets_failed
tarnis_check_cancel

# 2. The backup (or the private safety copy), of the previous release's data and environment files.
run_backup() { # backup root, retention days, compress (0/1)
    local args=(--backup-root "$1" --mongo-container-name "$container" --retention-days "$2")
    [ -n "$mongo_image" ] && args+=(--mongo-image "$mongo_image")
    [ "$3" -eq 1 ] && args+=(--compress)
    local output=$TARNIS_JOURNAL_DIR/backup.out status=0
    # backup.sh reads the environment files from the deploy folder it is given: the previous
    # release's copy. tee -p keeps the output file whole when the manager's end of the pipe goes.
    { TARNIS_DEPLOY_ROOT=$(previous_dir) bash "$TARNIS_SCRIPTS_DIR/backup.sh" "${args[@]}" "${log_args[@]}" ||
        echo "$?" >"$output.failed"; } | tee -p "$output" || true
    [ ! -e "$output.failed" ] || status=1
    data_copy=$(sed -n 's/^\[[^]]*\] Sicherung erstellt: //p' "$output" | tail -n 1)
    [ "$status" -eq 0 ] && [ -n "$data_copy" ] && [ -d "$data_copy" ]
}

data_copy=
if ! database_exists "$container"; then
    tarnis_log "Es gibt noch keine Datenbank ($container): es ist nichts zu sichern."
else
    if ! tarnis_container_running "$container"; then
        tarnis_log "Die Datenbank läuft nicht ($container); sie wird für die Sicherung allein gestartet ..."
        tarnis_journal_set database_started 1
        if ! previous_compose up -d mongodb || ! wait_for_database "$container" "$health_timeout"; then
            fail_and_roll_back db_for_backup_failed
        fi
    fi
    if [ "$skip_backup" -eq 1 ]; then
        tarnis_log "Keine Sicherung vor dem Update (--skip-backup); für ein Zurücksetzen wird eine vorübergehende Sicherheitskopie im Journal angelegt."
        run_backup "$TARNIS_JOURNAL_DIR/safety" 0 0 ||
            fail_and_roll_back data_copy_failed
    else
        run_backup "$backup_root" "$retention_days" "$compress_backup" ||
            fail_and_roll_back update_backup_failed
    fi
    tarnis_journal_set data_copy "$data_copy" || fail_and_roll_back journal_unwritable
    if journal_flag database_started && ! journal_flag stack_running; then
        previous_compose stop mongodb || fail_and_roll_back db_stop_failed
        tarnis_journal_set database_started 0
    fi
fi
tarnis_check_cancel

# 3. New images.
tarnis_journal_set phase images
if [ "$offline" -eq 1 ]; then
    if compgen -G "$TARNIS_DOCKER_DIR/images/*.t*" >/dev/null; then
        bash "$TARNIS_SCRIPTS_DIR/load-offline-images.sh" "${log_args[@]}" ||
            fail_and_roll_back offline_images_load_failed
    else
        tarnis_log "Keine Image-Archive in $TARNIS_DOCKER_DIR/images; es werden die vorhandenen Images verwendet."
    fi
    pull=(--pull never)
else
    tarnis_log "Images werden heruntergeladen ..."
    tarnis_run_cancellable tarnis_compose pull || fail_and_roll_back images_pull_failed
    pull=()
fi
tarnis_check_cancel

# 4. Start with the new images and wait for health; only a healthy stack completes the update.
tarnis_journal_set phase starting
tarnis_log "Stack wird mit den neuen Images gestartet ..."
tarnis_compose up -d --remove-orphans "${pull[@]}" ||
    fail_and_roll_back stack_new_images_failed
tarnis_check_cancel
bash "$TARNIS_SCRIPTS_DIR/test-deployment-health.sh" --wait-seconds "$health_timeout" "${log_args[@]}" ||
    fail_and_roll_back stack_unhealthy_after_update
tarnis_journal_set phase committed
tarnis_protect_with ''
rollback_armed=0
tarnis_journal_finish completed
tarnis_log "Tarnis-Update abgeschlossen."
