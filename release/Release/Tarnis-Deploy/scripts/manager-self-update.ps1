# Replaces the Tarnis Manager executable after the running manager has quit, then starts the new
# one. Started detached by update.ps1. The new manager confirms its start by writing the ready file
# named in TARNIS_MANAGER_SELF_UPDATE_READY_PATH (beside the executable, "TarnisManager.exe.started.*");
# without that confirmation within 60 s the previous executable is put back and started.
param(
    [Parameter(Mandatory = $true)][int]$ManagerProcessId,
    [Parameter(Mandatory = $true)][string]$Source,
    [Parameter(Mandatory = $true)][string]$Target,
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'logging.ps1')
Set-TarnisLogPath $LogPath

try {
    Wait-Process -Id $ManagerProcessId -Timeout 600 -ErrorAction Stop
} catch {
    # Already gone, or still there after the time-out: decided below.
}
if (Get-Process -Id $ManagerProcessId -ErrorAction SilentlyContinue) {
    Write-TarnisError "Der Manager (Prozess $ManagerProcessId) wurde nicht beendet; das Manager-Update unterbleibt."
    exit 1
}

$previous = "$Target.previous"
for ($try = 1; ; $try++) {
    try {
        Copy-Item -LiteralPath $Target -Destination $previous -Force
        Copy-Item -LiteralPath $Source -Destination "$Target.new" -Force
        Move-Item -LiteralPath "$Target.new" -Destination $Target -Force
        break
    } catch {
        if ($try -ge 30) {
            Write-TarnisError "Der Manager konnte nicht ersetzt werden: $_"
            exit 1
        }
        Start-Sleep -Seconds 1
    }
}
Write-TarnisLog "Manager ersetzt: $Target"

$ready = Join-Path (Split-Path -Parent $Target) ('TarnisManager.exe.started.' + [guid]::NewGuid().ToString('N'))
$env:TARNIS_MANAGER_SELF_UPDATE_READY_PATH = $ready
Start-Process -FilePath $Target | Out-Null
Remove-Item Env:\TARNIS_MANAGER_SELF_UPDATE_READY_PATH
$deadline = (Get-Date).AddSeconds(60)
while (-not (Test-Path -LiteralPath $ready) -and (Get-Date) -lt $deadline) { Start-Sleep -Milliseconds 500 }
if (Test-Path -LiteralPath $ready) {
    Remove-Item -LiteralPath $ready -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $previous -Force -ErrorAction SilentlyContinue
    Write-TarnisLog 'Der neue Manager läuft.'
    exit 0
}
Write-TarnisError 'Der neue Manager hat seinen Start nicht bestätigt; die vorherige Version wird wiederhergestellt.'
Get-Process | Where-Object { $_.Path -eq $Target } | Stop-Process -Force -ErrorAction SilentlyContinue
Copy-Item -LiteralPath $previous -Destination $Target -Force
Start-Process -FilePath $Target | Out-Null
exit 1
