#!/usr/bin/env bash
# Prepares a Linux host for the Tarnis stack, as root: creates the installation folders, installs
# Docker Engine and Docker Compose from the distribution's packages when they are missing (apt-get
# or dnf; with --offline only from the packages in docker/offline-prerequisites/), starts Docker,
# and lets the user who asked for it (pkexec or sudo) use Docker. Ends with exit code 0 once
# "docker info" and compose answer; Tarnis Manager then writes its ready marker.
#
# The manager and the deployment scripts run as that user afterwards, not as root: a backup writes
# into the backup root, a restore swaps the state and media folders inside the installation root,
# a repair moves the deploy folder aside there. So the installation root, its state and media
# folders and the backup root (default <root>/backups, else --backup-root) are handed to the user,
# each folder itself and not what it holds (that belongs to whoever wrote it, the stack's containers
# among them). Never handed over: a system folder (the file system root and the folders directly
# below it, anything below /usr, /etc, /boot, /dev, /proc, /sys and /run, the folders directly
# below /var, /home, /mnt and /media), a path that is or passes through a link, and a backup root
# outside the installation root that existed before (a mounted drive or someone else's folder,
# whose administrator decides who writes there); the folders this script creates for it are.
#
# Cancel: the manager creates the cancel file (--cancel-path, else "<log path>.cancel") to stop a
# run it cannot signal; the script checks it between steps and every second during installs and
# ends with exit code 130.
#   prepare-prerequisites.sh [--log-path FILE] [--cancel-path FILE] [--deploy-root DIR]
#                            [--hollowmark-root DIR] [--backup-root DIR] [--offline]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

offline=0
backup_root=
while [ $# -gt 0 ]; do
    case "$1" in
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        --cancel-path) tarnis_need_value "$@"; tarnis_set_cancel_path "$2"; shift ;;
        --deploy-root) tarnis_need_value "$@"; TARNIS_DEPLOY_ROOT=$2; shift ;;
        --hollowmark-root)
            tarnis_need_value "$@"; HOLLOWMARK_ROOT=$2
            HOLLOWMARK_STATE_DIR=$HOLLOWMARK_ROOT/state
            HOLLOWMARK_MEDIA_DIR=$HOLLOWMARK_ROOT/media
            shift
            ;;
        --backup-root) tarnis_need_value "$@"; backup_root=$2; shift ;;
        --offline) offline=1 ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done
TARNIS_DOCKER_DIR=$TARNIS_DEPLOY_ROOT/docker
export TARNIS_DEPLOY_ROOT HOLLOWMARK_ROOT HOLLOWMARK_STATE_DIR HOLLOWMARK_MEDIA_DIR
backup_root=${backup_root:-$HOLLOWMARK_ROOT/backups}

tarnis_log "Vorbereitung der Tarnis-Voraussetzungen beginnt$([ "$offline" -eq 1 ] && echo ' (offline)')."
tarnis_require_root
tarnis_check_cancel

# The user who asked for the preparation (pkexec or sudo); empty when root runs it for itself.
invoking_uid=${PKEXEC_UID:-${SUDO_UID:-}}
invoking_gid=
if [[ "$invoking_uid" =~ ^[0-9]+$ ]] && [ "$invoking_uid" -ne 0 ]; then
    if [ -z "${PKEXEC_UID:-}" ] && [[ "${SUDO_GID:-}" =~ ^[0-9]+$ ]]; then
        invoking_gid=$SUDO_GID
    else
        invoking_gid=$(getent passwd "$invoking_uid" | cut -d: -f4) || invoking_gid=
    fi
else
    invoking_uid=
fi

is_system_folder() { # clean absolute path
    case "$1" in
        /usr/* | /etc/* | /boot/* | /dev/* | /proc/* | /sys/* | /run/*) return 0 ;;
        /var/*/* | /home/*/* | /mnt/*/* | /media/*/*) return 1 ;;
        /var/* | /home/* | /mnt/* | /media/*) return 0 ;;
        /*/*) return 1 ;;
        *) return 0 ;;
    esac
}

# Gives the folder itself to the invoking user, unless the rules above keep it from them.
hand_over() { # folder
    local clean real
    [ -n "$invoking_uid" ] || return 0
    clean=$(realpath -ms -- "$1")
    if is_system_folder "$clean"; then
        tarnis_log "Hinweis: $clean ist ein Systemordner; sein Besitzer bleibt unverändert."
        return 0
    fi
    # The real path differs from the written one exactly when a link lies on the way.
    real=$(realpath -e -- "$clean" 2>/dev/null) || return 0
    if [ "$real" != "$clean" ]; then
        tarnis_log "Hinweis: $clean ist ein Link oder liegt hinter einem; sein Besitzer bleibt unverändert."
        return 0
    fi
    [ -d "$clean" ] && [ ! -L "$clean" ] || return 0
    # -h: should the folder have been swapped for a link meanwhile, only the link changes hands.
    chown -h -- "$invoking_uid${invoking_gid:+:$invoking_gid}" "$clean" ||
        tarnis_die_msg folder_handover_failed "$clean" "$invoking_uid"
    tarnis_log "Ordner gehört dem Benutzer $invoking_uid: $clean"
}

in_installation_root() { # folder; the root itself counts
    local root
    root=$(realpath -ms -- "$HOLLOWMARK_ROOT")
    [[ "$(realpath -ms -- "$1")/" == "$root/"* ]]
}

# Creates the folder with what is missing above it; what this creates holds nobody's data yet and
# goes to the user, and so does an existing folder inside the installation root.
provide_folder() { # folder
    local folder=$1 made=()
    while [ ! -e "$folder" ] && [ ! -L "$folder" ]; do
        made=("$folder" "${made[@]}")
        folder=$(dirname -- "$folder")
    done
    mkdir -p -- "$1" || tarnis_die_msg folder_create_failed "$1"
    [ -n "$invoking_uid" ] || return 0
    for folder in "${made[@]}"; do
        hand_over "$folder"
    done
    if [ ${#made[@]} -eq 0 ] && in_installation_root "$1"; then
        hand_over "$1"
    fi
}

for folder in "$HOLLOWMARK_ROOT" "$HOLLOWMARK_STATE_DIR" "$HOLLOWMARK_MEDIA_DIR" "$backup_root"; do
    provide_folder "$folder"
done
# A repair moves the deploy folder in here; one left by an earlier root run must not stop it.
if [ -d "$HOLLOWMARK_ROOT/repair-backups" ]; then
    provide_folder "$HOLLOWMARK_ROOT/repair-backups"
fi
tarnis_log "Installationsordner vorhanden: $HOLLOWMARK_ROOT"

have() { command -v "$1" >/dev/null 2>&1; }
have_compose() { { have docker && docker compose version >/dev/null 2>&1; } || have docker-compose; }

missing=()
have docker || missing+=(docker)
have_compose || missing+=(compose)
have zip || missing+=(zip)
have unzip || missing+=(unzip)

install_offline() {
    local dir=$TARNIS_DOCKER_DIR/offline-prerequisites packages=()
    if have apt-get && compgen -G "$dir/*.deb" >/dev/null; then
        packages=("$dir"/*.deb)
        tarnis_log "Installiere ${#packages[@]} Paket(e) aus $dir ..."
        tarnis_run_cancellable env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            --no-download "${packages[@]}"
    elif have dnf && compgen -G "$dir/*.rpm" >/dev/null; then
        packages=("$dir"/*.rpm)
        tarnis_log "Installiere ${#packages[@]} Paket(e) aus $dir ..."
        tarnis_run_cancellable dnf install -y --disablerepo='*' "${packages[@]}"
    else
        tarnis_error_msg no_offline_packages "$dir"
        return 1
    fi
}

# The first of the given packages that the distribution knows.
first_known_apt_package() {
    local package
    for package in "$@"; do
        if apt-cache show "$package" >/dev/null 2>&1; then
            echo "$package"
            return 0
        fi
    done
    return 1
}

install_online() {
    local packages=() item compose
    if have apt-get; then
        tarnis_log "Paketlisten werden aktualisiert ..."
        tarnis_run_cancellable env DEBIAN_FRONTEND=noninteractive apt-get update -q || return 1
        for item in "${missing[@]}"; do
            case "$item" in
                docker) packages+=(docker.io) ;;
                compose)
                    # Compose v2 where the distribution has it; the old docker-compose only as a last resort.
                    compose=$(first_known_apt_package docker-compose-v2 docker-compose-plugin docker-compose) ||
                        { tarnis_error_msg no_compose_package; return 1; }
                    packages+=("$compose")
                    ;;
                *) packages+=("$item") ;;
            esac
        done
        tarnis_log "Installiere: ${packages[*]} ..."
        tarnis_run_cancellable env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
    elif have dnf; then
        for item in "${missing[@]}"; do
            case "$item" in
                docker) packages+=(moby-engine) ;;
                compose) packages+=(docker-compose) ;;
                *) packages+=("$item") ;;
            esac
        done
        tarnis_log "Installiere: ${packages[*]} ..."
        tarnis_run_cancellable dnf install -y "${packages[@]}"
    else
        tarnis_error_msg no_package_manager
        return 1
    fi
}

if [ ${#missing[@]} -eq 0 ]; then
    tarnis_log "Docker, Docker Compose, zip und unzip sind installiert."
else
    tarnis_log "Fehlt: ${missing[*]}"
    if [ "$offline" -eq 1 ]; then
        install_offline || tarnis_die_msg offline_install_failed
    else
        install_online || tarnis_die_msg install_failed
    fi
fi
tarnis_check_cancel
have docker || tarnis_die_msg docker_missing_after_install
have_compose || tarnis_die_msg compose_missing_after_install

if ! docker info >/dev/null 2>&1; then
    tarnis_log "Docker wird gestartet ..."
    if have systemctl && [ -d /run/systemd/system ]; then
        tarnis_run_cancellable systemctl enable --now docker.socket docker.service ||
            tarnis_error_msg systemctl_start_failed
    elif have service; then
        tarnis_run_cancellable service docker start || tarnis_error_msg service_start_failed
    fi
    tries=0
    until docker info >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 30 ] || tarnis_die_msg docker_not_running_after_start
        tarnis_check_cancel
        sleep 1
    done
fi
tarnis_log "Docker läuft."

# The user who asked for the preparation may use Docker without root from now on.
if [ -n "$invoking_uid" ]; then
    # A user id without an account name (getent fails) has nobody to add to the group.
    user=$(getent passwd "$invoking_uid" | cut -d: -f1) || user=
    if [ -n "$user" ] && getent group docker >/dev/null; then
        if id -nG "$user" | tr ' ' '\n' | grep -qx docker; then
            tarnis_log "Benutzer $user gehört bereits zur Gruppe docker."
        elif usermod -aG docker "$user"; then
            tarnis_log "Benutzer $user wurde zur Gruppe docker hinzugefügt; das gilt nach der nächsten Anmeldung."
        else
            tarnis_error_msg docker_group_failed "$user"
        fi
    fi
fi

tarnis_log "Die Tarnis-Voraussetzungen sind vorbereitet."
exit 0
