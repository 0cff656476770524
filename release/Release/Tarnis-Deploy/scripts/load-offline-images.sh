#!/usr/bin/env bash
# Loads every image archive of the deployment's docker/images folder into Docker ("docker save"
# archives: .tar, optionally compressed as .tar.gz, .tgz, .tar.xz, .tar.bz2). Fails when the folder
# holds no archive or an archive cannot be loaded.
#   load-offline-images.sh [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

tarnis_parse_log_path_only "$@"

tarnis_require_command docker
images_dir=$TARNIS_DOCKER_DIR/images
archives=()
if [ -d "$images_dir" ]; then
    while IFS= read -r -d '' archive; do
        archives+=("$archive")
    done < <(find "$images_dir" -maxdepth 1 -type f \( -name '*.tar' -o -name '*.tar.gz' -o -name '*.tgz' \
        -o -name '*.tar.xz' -o -name '*.tar.bz2' \) -print0 | sort -z)
fi
[ ${#archives[@]} -gt 0 ] || tarnis_die_msg no_image_archives "$images_dir"

for archive in "${archives[@]}"; do
    tarnis_check_cancel
    tarnis_log "Lade Images aus $(basename "$archive") ..."
    output=$(docker load --input "$archive" 2>&1) || {
        printf '%s\n' "$output" >&2
        tarnis_die_msg image_archive_load_failed "$archive"
    }
    while IFS= read -r line; do
        [ -n "$line" ] && tarnis_log "  $line"
    done <<<"$output"
done
tarnis_log "${#archives[@]} Image-Archiv(e) geladen."
