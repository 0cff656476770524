#!/usr/bin/env bash
# Starts the Tarnis stack: completes root.env, then brings every service up in the background
# (the remote-access services only when TARNIS_REMOTE_STACK_ENABLED is "true").
#   start.sh [--offline] [--log-path FILE]
# --offline never pulls: every image must be present already (see load-offline-images.sh).
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

offline=0
while [ $# -gt 0 ]; do
    case "$1" in
        --offline) offline=1 ;;
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done

tarnis_require_deployment
tarnis_ensure_secrets
mkdir -p "$HOLLOWMARK_STATE_DIR" "$HOLLOWMARK_MEDIA_DIR"
pull=()
[ "$offline" -eq 1 ] && pull=(--pull never)
tarnis_log "Tarnis-Stack wird gestartet ..."
tarnis_compose up -d --remove-orphans "${pull[@]}" || tarnis_die_msg stack_start_failed
tarnis_log "Tarnis-Stack gestartet."
