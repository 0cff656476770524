#!/usr/bin/env bash
# Restores a backup made by backup.sh (a folder, compressed or not) into the running Tarnis stack:
# the database through the database container's own mongorestore, the state and media folders,
# and with --restore-config also root.env and .env.
#
# Everything that can fail is done before the running data is touched: the backup is unpacked and
# checked, the folders are unpacked beside the live ones, and the current database is dumped as a
# safety copy. Then the services that use the data stop, the database is restored and the folders
# are swapped; a failure there puts the safety copy and the old folders back. The stack is started
# again at the end either way.
#   restore.sh --backup-path DIR [--mongo-container-name NAME] [--mongo-image IMAGE]
#              [--restore-config] [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

backup_path=
container=tarnis-mongodb
mongo_image=
restore_config=0
while [ $# -gt 0 ]; do
    case "$1" in
        --backup-path) tarnis_need_value "$@"; backup_path=$2; shift ;;
        --mongo-container-name) tarnis_need_value "$@"; container=$2; shift ;;
        --mongo-image) tarnis_need_value "$@"; mongo_image=$2; shift ;;
        --restore-config) restore_config=1 ;;
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_error "Unbekannte Option: $1" ;;
    esac
    shift
done
[ -n "$backup_path" ] || tarnis_usage_error "--backup-path fehlt."
[ -d "$backup_path" ] || tarnis_die "Sicherungsordner nicht gefunden: $backup_path"
# backup.sh writes its marker last, right before the folder gets its final name: a folder without
# it is an unfinished backup (or none at all) and is never restored.
[ -f "$backup_path/.tarnis-backup" ] ||
    tarnis_die "Die Sicherung ist unvollständig oder nicht mit backup.sh erstellt (Markierungsdatei .tarnis-backup fehlt): $backup_path"
tarnis_require_deployment
tarnis_require_command tar
tarnis_container_running "$container" ||
    tarnis_die "Der Datenbank-Container $container läuft nicht; starte den Stack vor der Wiederherstellung."

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnis-restore.XXXXXX")
staged=()
cleanup() {
    rm -rf "$work"
    local dir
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
    unzip -q "$backup_path/tarnis-backup.zip" -d "$work/unpacked" || tarnis_die "ZIP-Archiv der Sicherung ist beschädigt."
    source_dir=$work/unpacked
fi
[ -s "$source_dir/mongodb.archive" ] || tarnis_die "Die Sicherung enthält keine Datenbank (mongodb.archive): $backup_path"
for part in state media; do
    if [ -f "$source_dir/$part.tar" ]; then
        tar -tf "$source_dir/$part.tar" >/dev/null || tarnis_die "Archiv $part.tar der Sicherung ist beschädigt."
    fi
done
if [ "$restore_config" -eq 1 ] && [ ! -f "$source_dir/config/root.env" ] && [ ! -f "$source_dir/config/.env" ]; then
    tarnis_die "Die Sicherung enthält keine Konfigurationsdateien (config/root.env, config/.env)."
fi
tarnis_log "Datenbankarchiv wird geprüft ..."
# shellcheck disable=SC2016 # expanded inside the container
tarnis_mongo_run "$container" "$mongo_image" mongorestore "$TARNIS_MONGO_AUTH_SNIPPET"'
mongorestore "$@" --quiet --archive --dryRun' <"$source_dir/mongodb.archive" >/dev/null ||
    tarnis_die "Das Datenbankarchiv der Sicherung ist nicht lesbar."
tarnis_check_cancel

# 2. Unpack the folders beside the live ones (same file system, so the swap is a rename).
declare -A live=([state]=$HOLLOWMARK_STATE_DIR [media]=$HOLLOWMARK_MEDIA_DIR)
declare -A fresh=()
for part in state media; do
    [ -f "$source_dir/$part.tar" ] || continue
    parent=$(dirname "${live[$part]}")
    mkdir -p "$parent"
    fresh[$part]=$(mktemp -d "$parent/.$(basename "${live[$part]}").restore.XXXXXX")
    staged+=("${fresh[$part]}")
    tarnis_log "Ordner $part wird vorbereitet ..."
    tar -C "${fresh[$part]}" -xf "$source_dir/$part.tar" || tarnis_die "Archiv $part.tar konnte nicht entpackt werden."
    chmod 755 "${fresh[$part]}"
done

# 3. Safety copy of the current database.
tarnis_log "Sicherheitskopie der aktuellen Datenbank wird erstellt ..."
tarnis_mongo_run "$container" "$mongo_image" mongodump "$TARNIS_MONGO_AUTH_SNIPPET"'
mongodump "$@" --quiet --archive' >"$work/safety.archive" ||
    tarnis_die "Sicherheitskopie der Datenbank fehlgeschlagen; es wurde nichts verändert."
tarnis_check_cancel

# 4. From here on the live data changes: stop the services that use it.
services=()
while IFS= read -r service; do
    for app in "${TARNIS_APP_SERVICES[@]}"; do
        [ "$service" = "$app" ] && services+=("$service")
    done
done < <(tarnis_compose_all config --services)
tarnis_log "Dienste werden angehalten: ${services[*]}"
tarnis_compose_all stop "${services[@]}" || tarnis_die "Die Dienste konnten nicht angehalten werden; es wurde nichts verändert."

restore_db() { # archive
    tarnis_mongo_run "$container" "$mongo_image" mongorestore "$TARNIS_MONGO_AUTH_SNIPPET"'
mongorestore "$@" --quiet --archive --drop' <"$1"
}

declare -A previous=()
roll_back() {
    tarnis_error "$1 Der vorherige Stand wird zurückgeholt ..."
    if ! restore_db "$work/safety.archive"; then
        local kept
        kept=$HOLLOWMARK_ROOT/restore-safety-$(date '+%Y%m%d-%H%M%S').archive
        cp "$work/safety.archive" "$kept" 2>/dev/null || kept=
        tarnis_error "Die Sicherheitskopie der Datenbank konnte nicht zurückgespielt werden.${kept:+ Sie liegt unter $kept.}"
    fi
    local part
    for part in "${!previous[@]}"; do
        if [ -e "${live[$part]}" ]; then
            rm -rf "${live[$part]}.failed-restore"
            mv "${live[$part]}" "${live[$part]}.failed-restore" || true
        fi
        mv "${previous[$part]}" "${live[$part]}" || tarnis_error "Ordner ${live[$part]} konnte nicht zurückgeholt werden: ${previous[$part]}"
        rm -rf "${live[$part]}.failed-restore"
    done
    tarnis_compose up -d || tarnis_error "Der Stack konnte nicht wieder gestartet werden."
    exit 1
}

tarnis_log "Datenbank wird wiederhergestellt ..."
restore_db "$source_dir/mongodb.archive" || roll_back "Die Wiederherstellung der Datenbank ist fehlgeschlagen."

for part in "${!fresh[@]}"; do
    if [ -e "${live[$part]}" ]; then
        previous[$part]=$(mktemp -u "$(dirname "${live[$part]}")/.$(basename "${live[$part]}").before-restore.XXXXXX")
        mv "${live[$part]}" "${previous[$part]}" || {
            unset 'previous[$part]'
            roll_back "Ordner ${live[$part]} konnte nicht ersetzt werden."
        }
    fi
    mv "${fresh[$part]}" "${live[$part]}" || roll_back "Ordner ${live[$part]} konnte nicht ersetzt werden."
    tarnis_log "Ordner $part wiederhergestellt: ${live[$part]}"
done

if [ "$restore_config" -eq 1 ]; then
    for file in root.env .env; do
        if [ -f "$source_dir/config/$file" ]; then
            mode=644
            [ "$file" = root.env ] && mode=600
            tarnis_copy_atomic "$source_dir/config/$file" "$TARNIS_DOCKER_DIR/$file" "$mode" ||
                tarnis_error "$file konnte nicht wiederhergestellt werden."
            tarnis_log "$file wiederhergestellt."
        fi
    done
fi

for part in "${!previous[@]}"; do
    rm -rf "${previous[$part]}" 2>/dev/null || tarnis_log "Hinweis: alter Ordner bleibt liegen: ${previous[$part]}"
done

tarnis_ensure_secrets
tarnis_log "Stack wird wieder gestartet ..."
tarnis_compose up -d || tarnis_die "Die Sicherung wurde eingespielt, aber der Stack konnte nicht gestartet werden."
tarnis_log "Wiederherstellung abgeschlossen: $backup_path"
