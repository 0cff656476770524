# Replaces the Tarnis Manager executable after the running manager has quit, then starts the new
# one. Started detached by update.ps1. The new manager confirms its start by writing the ready file
# named in TARNIS_MANAGER_SELF_UPDATE_READY_PATH (beside the executable, "TarnisManager.exe.started.*");
# without that confirmation within 60 s the previous executable is put back and started. The new
# executable is used only when its copy beside the target has the SHA-256 -Sha256 (the hash of the
# file as the manager staged it from the verified package); otherwise the previous manager is
# started again unchanged.
param(
    [Parameter(Mandatory = $true)][int]$ManagerProcessId,
    [Parameter(Mandatory = $true)][string]$Source,
    [Parameter(Mandatory = $true)][string]$Target,
    [Parameter(Mandatory = $true)][string]$Sha256,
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
    Write-TarnisErrorMessage 'manager_not_ended' @($ManagerProcessId)
    exit 1
}

$previous = "$Target.previous"
$incoming = "$Target.new"
for ($try = 1; ; $try++) {
    try {
        # The copy that is moved into place is the one whose hash is checked, right before the move.
        Copy-Item -LiteralPath $Source -Destination $incoming -Force
        $actual = (Get-FileHash -LiteralPath $incoming -Algorithm SHA256).Hash
        if ($actual -ne $Sha256.ToUpperInvariant()) {
            Remove-Item -LiteralPath $incoming -Force -ErrorAction SilentlyContinue
            Write-TarnisErrorMessage 'manager_changed' @($actual, $Sha256)
            Start-Process -FilePath $Target | Out-Null
            exit 1
        }
        Copy-Item -LiteralPath $Target -Destination $previous -Force
        Move-Item -LiteralPath $incoming -Destination $Target -Force
        break
    } catch {
        if ($try -ge 30) {
            Write-TarnisErrorMessage 'manager_replace_failed' @($_)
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
Write-TarnisErrorMessage 'manager_start_unconfirmed'
Get-Process | Where-Object { $_.Path -eq $Target } | Stop-Process -Force -ErrorAction SilentlyContinue
Copy-Item -LiteralPath $previous -Destination $Target -Force
Start-Process -FilePath $Target | Out-Null
exit 1
