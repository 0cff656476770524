# Updates the Tarnis installation on Windows. The Docker part is update.sh, run as root inside the
# WSL distribution (journal with the previous release's files, backup with the given backup
# settings unless -SkipBackup, offline images or pull, start, health check; any failure or
# interruption rolls back to the previous release). -Recover rolls back (or finishes) an update
# that was killed outright and prints its outcome, as update.sh --recover does. The manager part:
# when the staged release carries manager\TarnisManager.exe and -ManagerProcessId is given, a
# detached manager-self-update.ps1 waits for that process to end, replaces the running executable
# and starts the new manager. -ManagerSha256 is the hash of that file as the manager staged it from
# the verified package; the executable is replaced only by a file with that hash (without it, not
# at all).
# -ServiceList is accepted for the manager's argument list; the services come from the compose
# file's profiles (remote access by TARNIS_REMOTE_STACK_ENABLED) as in update.sh.
param(
    [switch]$SkipBackup,
    [switch]$CompressBackup,
    [switch]$Offline,
    [switch]$SkipDockerUpdate,
    [switch]$SkipManagerUpdate,
    [int]$ManagerProcessId = 0,
    [string]$ManagerSha256,
    [string]$ServiceList,
    [switch]$AutoRollbackOnFailure,
    [string]$BackupRoot,
    [string]$MongoContainerName,
    [int]$RetentionDays = -1,
    [string]$MongoImage,
    [switch]$Recover,
    [string]$LogPath
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'docker-wsl.ps1')

if ($Recover) {
    exit (Invoke-TarnisShellTwin 'update.sh' (@('--recover') + @(Get-TarnisLogArguments $LogPath)))
}

$twinArgs = @()
if ($SkipBackup) { $twinArgs += '--skip-backup' }
if ($CompressBackup) { $twinArgs += '--compress-backup' }
if ($Offline) { $twinArgs += '--offline' }
if ($SkipDockerUpdate) { $twinArgs += '--skip-docker-update' }
if ($AutoRollbackOnFailure) { $twinArgs += '--auto-rollback-on-failure' }
# The update's backup obeys the settings a backup from the menu obeys.
if (-not $BackupRoot) { $BackupRoot = Join-Path $env:HOLLOWMARK_ROOT 'backups' }
$twinArgs += @('--backup-root', (ConvertTo-TarnisWslPath $BackupRoot))
if ($MongoContainerName) { $twinArgs += @('--mongo-container-name', $MongoContainerName) }
if ($RetentionDays -ge 0) { $twinArgs += @('--retention-days', [string]$RetentionDays) }
if ($MongoImage) { $twinArgs += @('--mongo-image', $MongoImage) }
$twinArgs += @(Get-TarnisLogArguments $LogPath)

$code = Invoke-TarnisShellTwin 'update.sh' $twinArgs
if ($code -ne 0) { exit $code }

if ($SkipManagerUpdate -or $ManagerProcessId -le 0) {
    Write-TarnisLog 'Kein Manager-Update angefordert.'
    exit 0
}
$newManager = Join-Path $env:TARNIS_DEPLOY_ROOT 'manager\TarnisManager.exe'
if (-not (Test-Path -LiteralPath $newManager)) {
    Write-TarnisLog "Das Update enthält keinen neuen Manager ($newManager)."
    exit 0
}
if ($ManagerSha256 -notmatch '^[0-9A-Fa-f]{64}$') {
    Write-TarnisErrorMessage 'manager_hash_missing'
    exit 1
}
try {
    $running = (Get-Process -Id $ManagerProcessId -ErrorAction Stop).Path
} catch {
    Write-TarnisErrorMessage 'manager_process_missing' @($ManagerProcessId, $_)
    exit 1
}
$helper = Join-Path $PSScriptRoot 'manager-self-update.ps1'
$arguments = @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-WindowStyle', 'Hidden', '-File', "`"$helper`"",
    '-ManagerProcessId', $ManagerProcessId, '-Source', "`"$newManager`"", '-Target', "`"$running`"",
    '-Sha256', $ManagerSha256)
if ($script:TarnisLogPath) { $arguments += @('-LogPath', "`"$($script:TarnisLogPath)`"") }
Start-Process -FilePath 'powershell.exe' -ArgumentList $arguments -WindowStyle Hidden | Out-Null
Write-TarnisLog "Der Manager wird ersetzt, sobald er beendet ist: $running"
exit 0
