#!/usr/bin/env bash
# Starts the Tarnis stack without any registry: loads the image archives of docker/images when
# there are any, checks that every image the stack needs is present, and starts without pulling.
#   start-offline.sh [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

log_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --log-path) tarnis_need_value "$@"; log_args=(--log-path "$2"); tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done

tarnis_require_deployment
if compgen -G "$TARNIS_DOCKER_DIR/images/*.t*" >/dev/null; then
    bash "$TARNIS_SCRIPTS_DIR/load-offline-images.sh" "${log_args[@]}"
else
    tarnis_log "Keine Image-Archive in $TARNIS_DOCKER_DIR/images; es werden die vorhandenen Images verwendet."
fi
tarnis_ensure_secrets
missing=()
while IFS= read -r image; do
    [ -n "$image" ] || continue
    docker image inspect "$image" >/dev/null 2>&1 || missing+=("$image")
done < <(tarnis_compose config --images)
[ ${#missing[@]} -eq 0 ] || tarnis_die_msg offline_images_missing "${missing[*]}"
bash "$TARNIS_SCRIPTS_DIR/start.sh" --offline "${log_args[@]}"
