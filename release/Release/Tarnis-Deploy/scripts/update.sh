#!/usr/bin/env bash
# Updates the running Tarnis stack to the images that the deployment's docker/.env names now (the
# manager has staged the new release and written its image tags before this runs):
#   1. backup (backup.sh) unless --skip-backup, when the database runs;
#   2. remembers the image every current container runs;
#   3. --offline: loads docker/images (load-offline-images.sh); otherwise pulls the images;
#   4. starts the stack with the new images and waits until it is healthy
#      (test-deployment-health.sh, at most --health-timeout seconds, default 300).
# When 3 or 4 fails and --auto-rollback-on-failure is given, the remembered images get their old
# names back, docker/.env its old image settings, the stack is started with them, and the backup of
# step 1 is restored (restore.sh); the update still ends as failed.
#
#   update.sh [--skip-backup] [--compress-backup] [--offline] [--skip-docker-update]
#             [--auto-rollback-on-failure] [--log-path FILE]
#             [--backup-root DIR] [--retention-days N] [--mongo-container-name NAME]
#             [--mongo-image IMAGE] [--health-timeout SECONDS]
# The backup settings default to <HOLLOWMARK_ROOT>/backups, 30 days and tarnis-mongodb.
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

skip_backup=0
compress_backup=0
offline=0
skip_docker=0
rollback=0
backup_root=$HOLLOWMARK_ROOT/backups
retention_days=30
container=tarnis-mongodb
mongo_image=
health_timeout=300
log_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --skip-backup) skip_backup=1 ;;
        --compress-backup) compress_backup=1 ;;
        --offline) offline=1 ;;
        --skip-docker-update) skip_docker=1 ;;
        --auto-rollback-on-failure) rollback=1 ;;
        --log-path) tarnis_need_value "$@"; log_args=(--log-path "$2"); tarnis_set_log_path "$2"; shift ;;
        --backup-root) tarnis_need_value "$@"; backup_root=$2; shift ;;
        --retention-days) tarnis_need_value "$@"; retention_days=$2; shift ;;
        --mongo-container-name) tarnis_need_value "$@"; container=$2; shift ;;
        --mongo-image) tarnis_need_value "$@"; mongo_image=$2; shift ;;
        --health-timeout) tarnis_need_value "$@"; health_timeout=$2; shift ;;
        *) tarnis_usage_error "Unbekannte Option: $1" ;;
    esac
    shift
done
[[ "$health_timeout" =~ ^[0-9]+$ ]] || tarnis_usage_error "--health-timeout braucht eine ganze Zahl: $health_timeout"

tarnis_log "Tarnis-Update beginnt${TARNIS_LOG_PATH:+ (Log: $TARNIS_LOG_PATH)}."
if [ "$skip_docker" -eq 1 ]; then
    tarnis_log "Docker-Update übersprungen (--skip-docker-update); auf Linux gibt es keinen weiteren Update-Teil."
    exit 0
fi
tarnis_require_deployment
tarnis_ensure_secrets

# 1. Backup.
backup_dir=
if [ "$skip_backup" -eq 1 ]; then
    tarnis_log "Keine Sicherung vor dem Update (--skip-backup)."
elif ! tarnis_container_running "$container"; then
    tarnis_log "Die Datenbank läuft nicht ($container): es gibt nichts zu sichern."
else
    backup_args=(--backup-root "$backup_root" --mongo-container-name "$container" --retention-days "$retention_days")
    [ -n "$mongo_image" ] && backup_args+=(--mongo-image "$mongo_image")
    [ "$compress_backup" -eq 1 ] && backup_args+=(--compress)
    backup_output=$(mktemp "${TMPDIR:-/tmp}/tarnis-update-backup.XXXXXX")
    trap 'rm -f "$backup_output"' EXIT
    bash "$TARNIS_SCRIPTS_DIR/backup.sh" "${backup_args[@]}" "${log_args[@]}" | tee "$backup_output" ||
        tarnis_die "Die Sicherung vor dem Update ist fehlgeschlagen; das Update wurde nicht begonnen."
    backup_dir=$(sed -n 's/^\[[^]]*\] Sicherung erstellt: //p' "$backup_output" | tail -n 1)
fi
tarnis_check_cancel

# 2. The image of every current container: service, image id, image name.
previous=()
ids=$(tarnis_compose_all ps -a -q 2>/dev/null || true)
if [ -n "$ids" ]; then
    # shellcheck disable=SC2086 # one id per word
    mapfile -t previous < <(docker inspect --format \
        '{{index .Config.Labels "com.docker.compose.service"}} {{.Image}} {{.Config.Image}}' $ids)
fi
env_file=$TARNIS_DOCKER_DIR/.env

# The .env key that chooses each service's image, and whether it holds the whole name or the tag.
image_key() {
    case "$1" in
        mongodb | mongo-setup) echo "MONGO_IMAGE full" ;;
        mongo-keyfile-init) echo "MONGO_KEYFILE_INIT_IMAGE full" ;;
        api) echo "TARNIS_API_IMAGE_TAG tag" ;;
        ingestion) echo "TARNIS_INGESTION_IMAGE_TAG tag" ;;
        web) echo "TARNIS_WEB_IMAGE_TAG tag" ;;
        tarnis-remote-gateway) echo "TARNIS_REMOTE_GATEWAY_IMAGE_TAG tag" ;;
        tarnis-remote-agent) echo "TARNIS_REMOTE_AGENT_IMAGE_TAG tag" ;;
    esac
}

roll_back() {
    tarnis_error "$1"
    if [ "$rollback" -eq 0 ]; then
        tarnis_die "Das Update ist fehlgeschlagen (kein automatisches Zurücksetzen angefordert)."
    fi
    if [ ${#previous[@]} -eq 0 ]; then
        tarnis_die "Das Update ist fehlgeschlagen; vorher lief keine Version, auf die zurückgesetzt werden könnte."
    fi
    tarnis_log "Automatisches Zurücksetzen auf die vorherigen Versionen ..."
    local entry service id name key kind
    for entry in "${previous[@]}"; do
        read -r service id name <<<"$entry"
        [ -n "$name" ] || continue
        docker tag "$id" "$name" || tarnis_error "Image $name konnte nicht zurückgesetzt werden."
        read -r key kind <<<"$(image_key "$service")"
        [ -n "$key" ] || continue
        if [ "$kind" = tag ]; then
            tarnis_set_env_value "$env_file" "$key" "${name##*:}"
        else
            tarnis_set_env_value "$env_file" "$key" "$name"
        fi
        tarnis_log "  $service: $name"
    done
    if ! tarnis_compose up -d --remove-orphans --pull never; then
        tarnis_die "Das Update ist fehlgeschlagen, und die vorherigen Versionen konnten nicht gestartet werden."
    fi
    if [ -n "$backup_dir" ]; then
        restore_args=(--backup-path "$backup_dir" --mongo-container-name "$container")
        [ -n "$mongo_image" ] && restore_args+=(--mongo-image "$mongo_image")
        bash "$TARNIS_SCRIPTS_DIR/test-deployment-health.sh" --wait-seconds "$health_timeout" >/dev/null || true
        bash "$TARNIS_SCRIPTS_DIR/restore.sh" "${restore_args[@]}" "${log_args[@]}" ||
            tarnis_error "Die Sicherung $backup_dir konnte nicht zurückgespielt werden."
    fi
    tarnis_die "Das Update ist fehlgeschlagen; die vorherigen Versionen laufen wieder."
}

# 3. New images.
if [ "$offline" -eq 1 ]; then
    if compgen -G "$TARNIS_DOCKER_DIR/images/*.t*" >/dev/null; then
        bash "$TARNIS_SCRIPTS_DIR/load-offline-images.sh" "${log_args[@]}" ||
            roll_back "Die Offline-Images konnten nicht geladen werden."
    else
        tarnis_log "Keine Image-Archive in $TARNIS_DOCKER_DIR/images; es werden die vorhandenen Images verwendet."
    fi
    pull=(--pull never)
else
    tarnis_log "Images werden heruntergeladen ..."
    tarnis_run_cancellable tarnis_compose pull || roll_back "Die Images konnten nicht heruntergeladen werden."
    pull=()
fi
tarnis_check_cancel

# 4. Start with the new images and wait for health.
tarnis_log "Stack wird mit den neuen Images gestartet ..."
tarnis_compose up -d --remove-orphans "${pull[@]}" || roll_back "Der Stack konnte mit den neuen Images nicht gestartet werden."
bash "$TARNIS_SCRIPTS_DIR/test-deployment-health.sh" --wait-seconds "$health_timeout" "${log_args[@]}" ||
    roll_back "Der Stack ist nach dem Update nicht gesund."
tarnis_log "Tarnis-Update abgeschlossen."
