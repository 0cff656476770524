# Shared code of prepare-prerequisites.ps1 (it must lie beside it; the manager extracts both into
# its cache and starts the first one elevated): the prerequisite state file that Tarnis Manager
# reads, the log, the cancel file and watched child processes.
#
# State file <Hollowmark root>\Tarnis\Cache\wsl-prerequisites-state.json, UTF-8 without byte-order
# mark, replaced in one step: {"state": ..., "operationId": ..., "bootTime": ..., "updatedAt": ...}.
# "bootTime" is the Windows boot time in UTC, round-trip format with "Z".

$script:TarnisCancelledExitCode = 1223
$script:TarnisRestartExitCode = 3010
$script:TarnisBlockedExitCode = 20
$script:TarnisShellCancelledExitCode = 130

function Initialize-TarnisPrerequisiteRuntime {
    param([string]$LogPath, [string]$CancelPath, [string]$HollowmarkRoot)
    $script:TarnisLogPath = $LogPath
    $script:TarnisCancelPath = $CancelPath
    $script:TarnisStateFile = Join-Path $HollowmarkRoot 'Tarnis\Cache\wsl-prerequisites-state.json'
    $script:TarnisOperationId = [guid]::NewGuid().ToString('N')
    if ($LogPath) {
        $folder = Split-Path -Parent $LogPath
        if ($folder -and -not (Test-Path -LiteralPath $folder)) { New-Item -ItemType Directory -Path $folder -Force | Out-Null }
    }
    [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)
}

function Write-TarnisLog {
    param([string]$Message)
    $line = '[{0}] {1}' -f (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'), $Message
    [Console]::Out.WriteLine($line)
    if ($script:TarnisLogPath) {
        [System.IO.File]::AppendAllText($script:TarnisLogPath, $line + "`r`n", (New-Object System.Text.UTF8Encoding($false)))
    }
}

function Get-TarnisBootTimeUtc {
    $boot = (Get-CimInstance -ClassName Win32_OperatingSystem -ErrorAction Stop).LastBootUpTime
    # ToUniversalTime gives a UTC DateTime, whose round-trip form ends with "Z".
    return $boot.ToUniversalTime().ToString('o')
}

function Set-TarnisPrerequisiteState {
    param([Parameter(Mandatory = $true)][string]$State)
    $bootTime = ''
    try { $bootTime = Get-TarnisBootTimeUtc } catch { Write-TarnisLog "Startzeit von Windows nicht lesbar: $_" }
    $record = [ordered]@{
        state       = $State
        operationId = $script:TarnisOperationId
        bootTime    = $bootTime
        updatedAt   = (Get-Date).ToUniversalTime().ToString('o')
    }
    $folder = Split-Path -Parent $script:TarnisStateFile
    if (-not (Test-Path -LiteralPath $folder)) { New-Item -ItemType Directory -Path $folder -Force | Out-Null }
    $temporary = "$($script:TarnisStateFile).$PID.tmp"
    [System.IO.File]::WriteAllText($temporary, ($record | ConvertTo-Json -Compress), (New-Object System.Text.UTF8Encoding($false)))
    Move-Item -LiteralPath $temporary -Destination $script:TarnisStateFile -Force
    Write-TarnisLog "Vorbereitungsstatus: $State"
}

function Exit-TarnisPrerequisites {
    param([string]$State, [int]$Code, [string]$Message)
    if ($Message) { Write-TarnisLog $Message }
    if ($State) { Set-TarnisPrerequisiteState $State }
    exit $Code
}

# Between steps: a cancel file ends the run as cancelled; the state then blocks nothing.
function Test-TarnisCancel {
    if ($script:TarnisCancelPath -and (Test-Path -LiteralPath $script:TarnisCancelPath)) {
        Exit-TarnisPrerequisites 'cancelled' $script:TarnisCancelledExitCode 'Abgebrochen.'
    }
}

# Runs a program and returns its exit code, checking the cancel file every second; on cancel the
# program is ended and the run ends as cancelled.
function Invoke-TarnisWatchedProcess {
    param([Parameter(Mandatory = $true)][string]$FilePath, [string[]]$Arguments = @())
    Test-TarnisCancel
    $quoted = $Arguments | ForEach-Object { if ($_ -match '[\s"]') { '"' + ($_ -replace '"', '\"') + '"' } else { $_ } }
    $process = Start-Process -FilePath $FilePath -ArgumentList $quoted -NoNewWindow -PassThru
    while (-not $process.WaitForExit(1000)) {
        if ($script:TarnisCancelPath -and (Test-Path -LiteralPath $script:TarnisCancelPath)) {
            try { $process.Kill() } catch { }
            Test-TarnisCancel
        }
    }
    return $process.ExitCode
}

# C:\x -> /mnt/c/x inside the distribution.
function ConvertTo-TarnisWslPath {
    param([Parameter(Mandatory = $true)][string]$Path)
    $full = [System.IO.Path]::GetFullPath($Path)
    if ($full -notmatch '^([A-Za-z]):\\?(.*)$') { throw "Pfad kann nicht in WSL übersetzt werden: $Path" }
    return ('/mnt/{0}/{1}' -f $Matches[1].ToLowerInvariant(), ($Matches[2] -replace '\\', '/').TrimEnd('/')).TrimEnd('/')
}

function Get-TarnisWslExe {
    $windows = if ($env:WINDIR) { $env:WINDIR } else { 'C:\Windows' }
    foreach ($folder in 'Sysnative', 'System32') {
        $candidate = Join-Path (Join-Path $windows $folder) 'wsl.exe'
        if (Test-Path -LiteralPath $candidate) { return $candidate }
    }
    return 'wsl.exe'
}

# The registered distributions of the current user (the registry, which wsl.exe's UTF-16 lists avoid).
function Get-TarnisWslDistros {
    $key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Lxss'
    if (-not (Test-Path $key)) { return @() }
    return @(Get-ChildItem $key | ForEach-Object { (Get-ItemProperty $_.PSPath).DistributionName } | Where-Object { $_ })
}
