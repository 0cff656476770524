#!/usr/bin/env bash
# Backs up the Tarnis stack into a new folder under the backup root:
#   tarnis-backup-YYYYMMDD-HHMMSS/
#     .tarnis-backup      marker: this folder was made by this script (read by retention and restore)
#     mongodb.archive     the database, written by the database container's own mongodump
#     state.tar, media.tar  the state and media folders
#     config/root.env, config/.env  the deployment's secrets and settings
# With --compress the four parts go into tarnis-backup.zip inside the folder instead (a restore
# chooses folders, so a compressed backup is still a folder). The folder is readable by its owner
# only: it holds the secrets. It appears under its final name only when complete.
#
# Retention: backups made by this script (its name pattern and its marker) whose marker is older
# than --retention-days days are deleted afterwards; 0 keeps all. Besides these, only the script's
# own unfinished work folders (.tarnis-backup-partial.*) older than a day are removed; nothing else
# in the backup root is ever touched.
#
#   backup.sh --backup-root DIR [--mongo-container-name NAME] [--retention-days N]
#             [--mongo-image IMAGE] [--compress] [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

backup_root=
container=tarnis-mongodb
retention_days=30
mongo_image=
compress=0
while [ $# -gt 0 ]; do
    case "$1" in
        --backup-root) tarnis_need_value "$@"; backup_root=$2; shift ;;
        --mongo-container-name) tarnis_need_value "$@"; container=$2; shift ;;
        --retention-days) tarnis_need_value "$@"; retention_days=$2; shift ;;
        --mongo-image) tarnis_need_value "$@"; mongo_image=$2; shift ;;
        --compress) compress=1 ;;
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done
[ -n "$backup_root" ] || tarnis_usage_msg option_missing --backup-root
[[ "$retention_days" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_count --retention-days "$retention_days"
tarnis_require_command docker
tarnis_require_command tar
[ "$compress" -eq 0 ] || tarnis_require_command zip "für --compress"

tarnis_container_running "$container" ||
    tarnis_die_msg db_container_not_running_backup "$container"

mkdir -p "$backup_root"
umask 077

# Leftovers of runs that ended before their own clean-up could run (a time-out ends a run hard):
# never finished, so never a backup; a day old, so no running backup still writes them.
while IFS= read -r -d '' stale; do
    rm -rf -- "$stale" && tarnis_log "Reste einer unvollständigen Sicherung entfernt: $stale"
done < <(find "$backup_root" -mindepth 1 -maxdepth 1 -type d -name '.tarnis-backup-partial.*' -mmin +1440 -print0)
name=tarnis-backup-$(date '+%Y%m%d-%H%M%S')
target=$backup_root/$name
suffix=1
while [ -e "$target" ]; do
    target=$backup_root/$name-$suffix
    suffix=$((suffix + 1))
done
work=$(mktemp -d "$backup_root/.tarnis-backup-partial.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The state and media folders belong to a running stack, so a file may change while tar reads it.
# GNU tar then ends with status 1 and still writes every file whole (the copy of that one file may
# mix old and new bytes, as any copy of a live folder may); status 2 means it could not read or
# write something, and the archive is incomplete. Status 1 is reported as a warning, once the
# archive is whole (tar writes whole 512-byte blocks) and lists back; anything else fails
# the backup.
archive_live_folder() { # folder archive
    local status=0 size
    tar -C "$1" -cf "$2" . || status=$?
    if [ "$status" -eq 1 ]; then
        size=$(stat -c %s "$2" 2>/dev/null || echo 1)
        if [ $((size % 512)) -ne 0 ] || ! tar -tf "$2" >/dev/null 2>&1; then
            tarnis_die_msg folder_backup_unreadable "$1"
        fi
        tarnis_log "Hinweis: In $1 haben sich während der Sicherung Dateien geändert; sie sind im Stand dieses Moments gesichert."
    elif [ "$status" -ne 0 ]; then
        tarnis_die_msg folder_backup_failed "$1" "$status"
    fi
}

tarnis_log "Sicherung wird erstellt: $target"
tarnis_log "Datenbank wird gesichert (Container $container) ..."
tarnis_mongo_run "$container" "$mongo_image" mongodump \
    "$TARNIS_MONGO_AUTH_SNIPPET"'
mongodump "$@" --quiet --archive' >"$work/mongodb.archive" ||
    tarnis_die_msg db_backup_failed
[ -s "$work/mongodb.archive" ] || tarnis_die_msg db_backup_empty
tarnis_check_cancel

for part in state media; do
    folder=$HOLLOWMARK_STATE_DIR
    [ "$part" = media ] && folder=$HOLLOWMARK_MEDIA_DIR
    if [ -d "$folder" ]; then
        tarnis_log "Ordner $part wird gesichert: $folder"
        archive_live_folder "$folder" "$work/$part.tar"
    else
        tarnis_log "Ordner $part fehlt ($folder); er wird leer gesichert."
        tar -cf "$work/$part.tar" -T /dev/null
    fi
    tarnis_check_cancel
done

mkdir -p "$work/config"
for file in root.env .env; do
    if [ -f "$TARNIS_DOCKER_DIR/$file" ]; then
        cp "$TARNIS_DOCKER_DIR/$file" "$work/config/$file"
    fi
done

if [ "$compress" -eq 1 ]; then
    tarnis_log "Sicherung wird als ZIP komprimiert ..."
    (cd "$work" && zip -q -r -m tarnis-backup.zip mongodb.archive state.tar media.tar config) ||
        tarnis_die_msg backup_zip_failed
fi
created=$(date +%s)
{
    echo "format=1"
    echo "created=$created"
    echo "compressed=$([ "$compress" -eq 1 ] && echo true || echo false)"
} >"$work/.tarnis-backup"
chmod 700 "$work"
mv "$work" "$target"
trap - EXIT
tarnis_log "Sicherung erstellt: $target"

# Retention: only folders with this script's name pattern and marker.
if [ "$retention_days" -gt 0 ]; then
    limit=$((created - retention_days * 86400))
    removed=0
    for folder in "$backup_root"/tarnis-backup-*; do
        if [ ! -d "$folder" ] || [ -L "$folder" ] || [ "$folder" = "$target" ]; then
            continue
        fi
        [[ "$(basename "$folder")" =~ ^tarnis-backup-[0-9]{8}-[0-9]{6}(-[0-9]+)?$ ]] || continue
        [ -f "$folder/.tarnis-backup" ] || continue
        stamp=$(sed -n 's/^created=\([0-9][0-9]*\)$/\1/p' "$folder/.tarnis-backup" | head -n 1)
        if [ -z "$stamp" ] || [ "$stamp" -ge "$limit" ]; then
            continue
        fi
        if rm -rf -- "$folder"; then
            tarnis_log "Alte Sicherung gelöscht (älter als $retention_days Tage): $folder"
            removed=$((removed + 1))
        else
            tarnis_error_msg old_backup_delete_failed "$folder"
        fi
    done
    tarnis_log "Aufbewahrung: $removed alte Sicherung(en) gelöscht."
fi
exit 0
