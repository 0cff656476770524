# Removes what the Tarnis stack left in Docker inside the WSL distribution (its containers, networks
# and images; with -RemoveData also its volumes, that is the database) and the network rules that
# Configure-NetworkAccess.ps1 created. For an uninstallation; Tarnis Manager never calls it.
param([switch]$RemoveData, [string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')
$logArgs = @(Get-TarnisLogArguments $LogPath)

$code = Invoke-TarnisShellTwin 'stop.sh' $logArgs
if ($code -ne 0) { Write-TarnisError "Der Stack konnte nicht gestoppt werden (Exitcode $code)." }
$distro = Get-TarnisDistro
$wsl = Get-TarnisWslExe
$filter = 'label=com.docker.compose.project=tarnis'
if ($RemoveData) {
    & $wsl -d $distro -u root --exec sh -c 'docker volume ls -q --filter "$1" | xargs -r docker volume rm' sh $filter |
        ForEach-Object { Write-TarnisLog $_ }
}
& $wsl -d $distro -u root --exec sh -c 'docker images --format "{{.Repository}}:{{.Tag}}" | grep "/tarnis-" | xargs -r docker rmi' |
    ForEach-Object { Write-TarnisLog $_ }
Get-NetFirewallRule -Group 'Tarnis Manager' -ErrorAction SilentlyContinue | Remove-NetFirewallRule
if (Get-Command Remove-NetFirewallHyperVRule -ErrorAction SilentlyContinue) {
    Get-NetFirewallHyperVRule -ErrorAction SilentlyContinue | Where-Object { $_.Name -like 'Tarnis-Web-*' } | Remove-NetFirewallHyperVRule
}
Write-TarnisLog 'Tarnis-Docker-Bereinigung abgeschlossen.'
exit 0
