# Completes docker\root.env with generated secrets; never prints one.
# Windows twin of ensure-root-env-secrets.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param([string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'ensure-root-env-secrets.sh' $twinArgs)
