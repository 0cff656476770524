# Backs up database, state, media, root.env and .env into a new folder under the backup root and
# removes the script's own backups older than the retention days (0 keeps all).
# Windows twin of backup.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param(
    [Parameter(Mandatory = $true)][string]$BackupRoot,
    [string]$MongoContainerName = 'tarnis-mongodb',
    [int]$RetentionDays = 30,
    [string]$MongoImage,
    [switch]$Compress,
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

$twinArgs = @('--backup-root', (ConvertTo-TarnisWslPath $BackupRoot), '--mongo-container-name', $MongoContainerName,
    '--retention-days', [string]$RetentionDays)
if ($MongoImage) { $twinArgs += @('--mongo-image', $MongoImage) }
if ($Compress) { $twinArgs += '--compress' }
$twinArgs += @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'backup.sh' $twinArgs)
