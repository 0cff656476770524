#!/usr/bin/env bash
# Stops the Tarnis stack and removes its containers, the remote-access services included. Data
# stays: the database volume and the state and media folders are not touched.
#   stop.sh [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

tarnis_parse_log_path_only "$@"

tarnis_require_deployment
tarnis_log "Tarnis-Stack wird gestoppt ..."
tarnis_compose_all down --remove-orphans || tarnis_die_msg stack_stop_failed
tarnis_log "Tarnis-Stack gestoppt."
