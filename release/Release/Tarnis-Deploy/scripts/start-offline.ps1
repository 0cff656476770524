# Starts the Tarnis stack without a registry, from docker\images and the images present.
# Windows twin of start-offline.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param([string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'start-offline.sh' $twinArgs)
