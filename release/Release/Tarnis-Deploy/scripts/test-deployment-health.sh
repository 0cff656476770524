#!/usr/bin/env bash
# Checks the running Tarnis stack: every service that compose would start has a container; the
# one-shot set-up services ended with code 0; every other service runs, is not restarting, and
# passes its health check where it has one. One line per service, then the verdict.
#   test-deployment-health.sh [--wait-seconds N] [--log-path FILE]
# With --wait-seconds it waits up to N seconds for services that are still starting; a service that
# failed (exited, restarting, unhealthy) ends the wait at once. Exit code 0 healthy, 1 not.
set -euo pipefail
# shellcheck source=tarnis-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tarnis-common.sh"

wait_seconds=0
while [ $# -gt 0 ]; do
    case "$1" in
        --wait-seconds) tarnis_need_value "$@"; wait_seconds=$2; shift ;;
        --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
        *) tarnis_usage_msg unknown_option "$1" ;;
    esac
    shift
done
[[ "$wait_seconds" =~ ^[0-9]+$ ]] || tarnis_usage_msg option_needs_number --wait-seconds "$wait_seconds"
tarnis_require_deployment

# Fills `report` with one line per service and sets `verdict` to healthy, waiting or failed.
check_once() {
    report=()
    verdict=healthy
    local services ids info service state health code policy line
    services=$(tarnis_desired_services) || {
        report=("Compose-Konfiguration nicht lesbar")
        verdict=failed
        return
    }
    ids=$(tarnis_compose ps -a -q 2>/dev/null || true)
    info=
    if [ -n "$ids" ]; then
        # shellcheck disable=SC2086 # one id per word
        info=$(docker inspect --format \
            '{{index .Config.Labels "com.docker.compose.service"}}|{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{end}}|{{.State.ExitCode}}|{{.HostConfig.RestartPolicy.Name}}' \
            $ids 2>/dev/null || true)
    fi
    for service in $services; do
        line=$(grep -m1 "^$service|" <<<"$info" || true)
        if [ -z "$line" ]; then
            report+=("FEHLT   $service: kein Container")
            [ "$verdict" = failed ] || verdict=waiting
            continue
        fi
        IFS='|' read -r _ state health code policy <<<"$line"
        if [ "$policy" = no ] || [ -z "$policy" ]; then
            case "$state" in
                exited)
                    if [ "$code" = 0 ]; then
                        report+=("OK      $service: beendet (0)")
                    else
                        report+=("FEHLER  $service: beendet ($code)")
                        verdict=failed
                    fi
                    ;;
                dead) report+=("FEHLER  $service: $state"); verdict=failed ;;
                *) report+=("WARTET  $service: $state"); [ "$verdict" = failed ] || verdict=waiting ;;
            esac
            continue
        fi
        case "$state/$health" in
            running/healthy | running/) report+=("OK      $service: running${health:+ ($health)}") ;;
            running/starting | created/*)
                report+=("WARTET  $service: $state${health:+ ($health)}")
                [ "$verdict" = failed ] || verdict=waiting
                ;;
            *)
                report+=("FEHLER  $service: $state${health:+ ($health)}${code:+, Exitcode $code}")
                verdict=failed
                ;;
        esac
    done
}

deadline=$((SECONDS + wait_seconds))
while :; do
    check_once
    if [ "$verdict" != waiting ] || [ "$SECONDS" -ge "$deadline" ]; then
        break
    fi
    tarnis_check_cancel
    sleep 2
done
for line in "${report[@]}"; do
    tarnis_log "$line"
done
if [ "$verdict" = healthy ]; then
    tarnis_log "Der Tarnis-Stack ist gesund."
    exit 0
fi
tarnis_error_msg stack_unhealthy
exit 1
