# Restores a backup folder made by backup.ps1 / backup.sh; a failed restore leaves the running data
# as it was.
# Windows twin of restore.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param(
    [Parameter(Mandatory = $true)][string]$BackupPath,
    [string]$MongoContainerName = 'tarnis-mongodb',
    [string]$MongoImage = 'mongo:7',
    [switch]$RestoreConfig,
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @('--backup-path', (ConvertTo-TarnisWslPath $BackupPath), '--mongo-container-name', $MongoContainerName,
    '--mongo-image', $MongoImage)
if ($RestoreConfig) { $twinArgs += '--restore-config' }
$twinArgs += @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'restore.sh' $twinArgs)
