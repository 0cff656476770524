# Collects container states, recent logs and the manager's logs into one ZIP, every secret redacted.
# Default output: <Hollowmark root>\diagnostics\tarnis-diagnostics-<time>.zip.
# Windows twin of collect-diagnostics.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param(
    [string]$OutputPath,
    [string]$ManagerLogDir = 'C:\Hollowmark\Tarnis Manager Logs',
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

if (-not $OutputPath) {
    $OutputPath = Join-Path $env:HOLLOWMARK_ROOT ('diagnostics\tarnis-diagnostics-{0}.zip' -f (Get-Date -Format 'yyyyMMdd-HHmmss'))
}
$twinArgs = @('--output-path', (ConvertTo-TarnisWslPath $OutputPath))
if (Test-Path -LiteralPath $ManagerLogDir) { $twinArgs += @('--manager-log-dir', (ConvertTo-TarnisWslPath $ManagerLogDir)) }
$twinArgs += @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'collect-diagnostics.sh' $twinArgs)
