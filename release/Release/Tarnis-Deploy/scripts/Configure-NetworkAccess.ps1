# Makes the Tarnis web front end reachable from the local network on Windows: Windows forwards the
# web port to the WSL distribution, and the Windows firewall (and, where present, the Hyper-V
# firewall) lets it in from private and domain networks and the local subnet only. Rules and
# forwardings of a port used before are removed. With -CheckOnly it only checks (not elevated): exit
# 0 in place, 10 the configuration is required. Without it (elevated) it configures: exit 0 done. Any
# other exit code is a failure whose last output line is {"ReasonCode": ..., "Detail": ...}.
# -DeployDir is the manager's configured deploy folder (default: Tarnis-Deploy in -HollowmarkRoot).
param(
    [string]$Distro = 'Ubuntu',
    [Parameter(Mandatory = $true)][string]$HollowmarkRoot,
    [string]$DeployDir,
    [switch]$CheckOnly,
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'network-access-runtime.ps1')
Initialize-TarnisNetworkRuntime -LogPath $LogPath

$configurationRequiredExitCode = 10
try {
    if (-not $DeployDir) { $DeployDir = Join-Path $HollowmarkRoot 'Tarnis-Deploy' }
    $port = Get-TarnisWebPort $DeployDir
    $address = Get-TarnisWslAddress $Distro
    if (-not $address) {
        Exit-TarnisNetworkFailure 'WSL_WEB_UNREACHABLE' "Die Adresse der WSL-Distribution $Distro ist nicht ermittelbar."
    }
    if (-not (Test-TarnisTcp $address $port)) {
        Exit-TarnisNetworkFailure 'WSL_WEB_UNREACHABLE' "Das Web-Frontend antwortet in WSL nicht auf ${address}:$port."
    }
    $hyperV = Get-TarnisHyperVState $port
    if ($hyperV -eq 'foreign') {
        Exit-TarnisNetworkFailure 'HYPERV_FIREWALL_RULE_NOT_OWNED' "Eine fremde Hyper-V-Firewallregel für Port $port besteht; sie wird nicht verändert."
    }
    $inPlace = (Test-TarnisPortProxy $port $address) -and (Test-TarnisFirewallRule $port) -and ($hyperV -ne 'missing') -and
        -not (Test-TarnisStalePorts $port)
    if ($inPlace) {
        Write-TarnisLog "Netzwerkzugriff auf Port $port ist eingerichtet (WSL $address)."
        exit 0
    }
    if ($CheckOnly) {
        Write-TarnisLog "Netzwerkzugriff auf Port $port muss eingerichtet werden."
        exit $configurationRequiredExitCode
    }
    Remove-TarnisNetworkRules -Keep $port
    Write-TarnisLog "Portweiterleitung 0.0.0.0:$port -> ${address}:$port"
    Set-TarnisPortProxy $port $address
    Write-TarnisLog "Firewallregel für Port $port (private und Domänennetzwerke, lokales Subnetz)"
    Set-TarnisFirewallRule $port
    if ($hyperV -eq 'missing') {
        Write-TarnisLog "Hyper-V-Firewallregel für Port $port"
        Set-TarnisHyperVRule $port
    }
    Write-TarnisLog "Netzwerkzugriff auf Port $port eingerichtet."
    exit 0
} catch {
    Exit-TarnisNetworkFailure 'NETWORK_ACCESS_CONFIGURATION_FAILED' "Netzwerkzugriff konnte nicht eingerichtet werden: $_"
}
