# Logging of the Tarnis deployment scripts on Windows, dot-sourced by docker-wsl.ps1: every message
# goes to standard output (which Tarnis Manager shows) and, when a log path is set, is appended to
# that file as UTF-8 without byte-order mark ("[yyyy-MM-dd HH:mm:ss] message"), as the shell twins do.

$script:TarnisLogPath = $null

function Set-TarnisLogPath {
    param([string]$Path)
    if ([string]::IsNullOrWhiteSpace($Path)) { return }
    $folder = Split-Path -Parent $Path
    if ($folder -and -not (Test-Path -LiteralPath $folder)) {
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
    }
    $script:TarnisLogPath = $Path
}

function Write-TarnisLogLine {
    param([string]$Line, [switch]$Error)
    if ($Error) { [Console]::Error.WriteLine($Line) } else { [Console]::Out.WriteLine($Line) }
    if ($script:TarnisLogPath) {
        try {
            [System.IO.File]::AppendAllText($script:TarnisLogPath, $Line + "`r`n", (New-Object System.Text.UTF8Encoding($false)))
        } catch {
            [Console]::Error.WriteLine("Log nicht schreibbar: $($script:TarnisLogPath)")
        }
    }
}

function Write-TarnisLog {
    param([string]$Message)
    Write-TarnisLogLine ("[{0}] {1}" -f (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'), $Message)
}

function Write-TarnisError {
    param([string]$Message)
    Write-TarnisLogLine ("[{0}] FEHLER: {1}" -f (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'), $Message) -Error
}
