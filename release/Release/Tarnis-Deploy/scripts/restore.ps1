# Restores a backup folder made by backup.ps1 / backup.sh; a failed or interrupted restore leaves the
# running data as it was. -Recover rolls back (or finishes) a restore that was killed outright.
# Windows twin of restore.sh: runs it as root inside the WSL distribution (docker-wsl.ps1).
param(
    [string]$BackupPath,
    [switch]$Recover,
    [string]$MongoContainerName = 'tarnis-mongodb',
    [string]$MongoImage = 'mongo:7',
    [switch]$RestoreConfig,
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

if ($Recover) {
    exit (Invoke-TarnisShellTwin 'restore.sh' (@('--recover') + @(Get-TarnisLogArguments $LogPath)))
}
if (-not $BackupPath) {
    Write-TarnisErrorMessage 'option_missing' @('-BackupPath')
    exit 2
}
$twinArgs = @('--backup-path', (ConvertTo-TarnisWslPath $BackupPath), '--mongo-container-name', $MongoContainerName,
    '--mongo-image', $MongoImage)
if ($RestoreConfig) { $twinArgs += '--restore-config' }
$twinArgs += @(Get-TarnisLogArguments $LogPath)
exit (Invoke-TarnisShellTwin 'restore.sh' $twinArgs)
