# Starts the Tarnis stack (root.env completed first).
# Windows twin of start.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param([switch]$Offline, [string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @()
if ($Offline) { $twinArgs += "--offline" }
$twinArgs += @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'start.sh' $twinArgs)
