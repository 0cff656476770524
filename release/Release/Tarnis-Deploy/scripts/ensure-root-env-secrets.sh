#!/usr/bin/env bash
# Completes the deployment's docker/root.env: creates it from root.env.example when it is missing,
# adds every key of the template that it lacks, and gives every key without a value a new random
# secret (64 hexadecimal digits from the kernel's random source). A value that is set is never
# changed, so running it again changes nothing. The file is readable by its owner only. Secrets are
# never printed: the output names the keys only.
#   ensure-root-env-secrets.sh [--log-path FILE]
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

tarnis_parse_log_path_only "$@"

root_env=$TARNIS_DOCKER_DIR/root.env
template=$TARNIS_DOCKER_DIR/root.env.example
[ -d "$TARNIS_DOCKER_DIR" ] || tarnis_die_msg docker_dir_missing "$TARNIS_DOCKER_DIR"
[ -f "$root_env" ] || [ -f "$template" ] || tarnis_die_msg root_env_template_missing "$TARNIS_DOCKER_DIR"

new_secret() {
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n'
}

umask 077
tmp=$(mktemp "$root_env.XXXXXX")
trap 'rm -f "$tmp" "$tmp.body"' EXIT

# Lines of root.env (or of the template for a new file), then the template's keys that are missing.
source_file=$root_env
[ -f "$root_env" ] || source_file=$template
declare -A seen=()
generated=()
added=()
emit() { # line of the result; an assignment without a value gets a secret
    local line=$1 key
    if [[ "$line" =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)=[[:space:]]*$ ]]; then
        key=${BASH_REMATCH[1]}
        printf '%s=%s\n' "$key" "$(new_secret)"
        generated+=("$key")
    else
        printf '%s\n' "$line"
    fi
}
{
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        if [[ "$line" =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)= ]]; then
            seen[${BASH_REMATCH[1]}]=1
        fi
        emit "$line"
    done <"$source_file"
    if [ "$source_file" = "$root_env" ] && [ -f "$template" ]; then
        while IFS= read -r line || [ -n "$line" ]; do
            line=${line%$'\r'}
            if [[ "$line" =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)= ]] && [ -z "${seen[${BASH_REMATCH[1]}]:-}" ]; then
                seen[${BASH_REMATCH[1]}]=1
                added+=("${BASH_REMATCH[1]}")
                emit "$line"
            fi
        done <"$template"
    fi
} >"$tmp.body"
# The array assignments above ran in this shell (no pipeline), so they are visible here.
mv -f "$tmp.body" "$tmp"

if [ -f "$root_env" ] && [ ${#generated[@]} -eq 0 ] && [ ${#added[@]} -eq 0 ]; then
    chmod 600 "$root_env"
    tarnis_log "root.env ist vollständig: $root_env"
    exit 0
fi
chmod 600 "$tmp"
mv -f "$tmp" "$root_env"
trap - EXIT
if [ "$source_file" = "$template" ]; then
    tarnis_log "root.env aus root.env.example angelegt: $root_env"
fi
[ ${#added[@]} -eq 0 ] || tarnis_log "Neue Schlüssel aus root.env.example übernommen: ${added[*]}"
[ ${#generated[@]} -eq 0 ] || tarnis_log "Geheimnisse erzeugt für: ${generated[*]}"
exit 0
