#!/usr/bin/env bash
# Stops the Tarnis stack and removes its containers, the remote-access services included. Data
# stays: the database volume and the state and media folders are not touched.
#   stop.sh [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

while [ $# -gt 0 ]; do
    case "$1" in
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_error "Unbekannte Option: $1" ;;
    esac
    shift
done

tarnis_require_deployment
tarnis_log "Tarnis-Stack wird gestoppt ..."
tarnis_compose_all down --remove-orphans || tarnis_die "Der Stack konnte nicht gestoppt werden."
tarnis_log "Tarnis-Stack gestoppt."
