# Stops the Tarnis stack; data stays.
# Windows twin of stop.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param([string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'stop.sh' $twinArgs)
