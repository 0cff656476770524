# Checks that every service of the stack runs and is healthy; exit code 0 healthy, 1 not.
# Windows twin of test-deployment-health.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param([int]$WaitSeconds = 0, [string]$LogPath)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @("--wait-seconds", [string]$WaitSeconds) + @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'test-deployment-health.sh' $twinArgs)
