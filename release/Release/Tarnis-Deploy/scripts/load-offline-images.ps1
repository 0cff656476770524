# Loads every image archive of docker\images into Docker.
# Windows twin of load-offline-images.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param([string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'load-offline-images.sh' $twinArgs)
