# Removes what the Tarnis stack left in Docker inside the WSL distribution (its containers, networks
# and images; with -RemoveData also its volumes, that is the database) and the network rules that
# Configure-NetworkAccess.ps1 created: for every port it ever opened, the port forwarding and the
# Windows and Hyper-V firewall rules, found by the rules' own names. For an uninstallation; Tarnis
# Manager never calls it.
param([switch]$RemoveData, [string]$LogPath)
$ErrorActionPreference = 'Stop'
# The network rules' helpers first: the logging of docker-wsl.ps1 replaces their simpler one.
. (Join-Path $PSScriptRoot 'network-access-runtime.ps1')
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')
$logArgs = @(Get-TarnisLogArguments $LogPath)

$code = Invoke-TarnisShellTwin 'stop.sh' $logArgs
if ($code -ne 0) { Write-TarnisErrorMessage 'stack_stop_failed_code' @($code) }
$distro = Get-TarnisDistro
$wsl = Get-TarnisWslExe
$filter = 'label=com.docker.compose.project=tarnis'
if ($RemoveData) {
    & $wsl -d $distro -u root --exec sh -c 'docker volume ls -q --filter "$1" | xargs -r docker volume rm' sh $filter |
        ForEach-Object { Write-TarnisLog $_ }
}
& $wsl -d $distro -u root --exec sh -c 'docker images --format "{{.Repository}}:{{.Tag}}" | grep "/tarnis-" | xargs -r docker rmi' |
    ForEach-Object { Write-TarnisLog $_ }
Remove-TarnisNetworkRules
# Rules of the group under another name (older versions) go as well; they forwarded nothing.
Get-NetFirewallRule -Group $script:TarnisFirewallGroup -ErrorAction SilentlyContinue | Remove-NetFirewallRule
Write-TarnisLog 'Tarnis-Docker-Bereinigung abgeschlossen.'
exit 0
