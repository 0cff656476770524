# Shared code of the Tarnis deployment scripts on Windows. The stack's Docker Engine runs inside the
# WSL distribution, so the scripts that work on the stack hand their work to their shell twins
# (scripts/*.sh, the same folder) and run them there as root; this file translates paths and the
# manager's environment for that. Dot-source it: . (Join-Path $PSScriptRoot 'docker-wsl.ps1')

. (Join-Path $PSScriptRoot 'logging.ps1')

# The shell twins write UTF-8; so does every script here, whatever the console's code page.
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)

$script:TarnisCancelledExitCode = 1223
# The shell twins' cancelled code (an exit status on Linux has 8 bits).
$script:TarnisShellCancelledExitCode = 130

if (-not $env:TARNIS_DEPLOY_ROOT) { $env:TARNIS_DEPLOY_ROOT = Split-Path -Parent $PSScriptRoot }
if (-not $env:HOLLOWMARK_ROOT) { $env:HOLLOWMARK_ROOT = Split-Path -Parent $env:TARNIS_DEPLOY_ROOT }
if (-not $env:HOLLOWMARK_STATE_DIR) { $env:HOLLOWMARK_STATE_DIR = Join-Path $env:HOLLOWMARK_ROOT 'state' }
if (-not $env:HOLLOWMARK_MEDIA_DIR) { $env:HOLLOWMARK_MEDIA_DIR = Join-Path $env:HOLLOWMARK_ROOT 'media' }

function Get-TarnisDistro {
    if ($env:TARNIS_WSL_DISTRO) { return $env:TARNIS_WSL_DISTRO }
    return 'Ubuntu'
}

# wsl.exe from the native system folder (Sysnative reaches it also from a 32-bit process).
function Get-TarnisWslExe {
    $windows = if ($env:WINDIR) { $env:WINDIR } else { 'C:\Windows' }
    foreach ($folder in 'Sysnative', 'System32') {
        $candidate = Join-Path (Join-Path $windows $folder) 'wsl.exe'
        if (Test-Path -LiteralPath $candidate) { return $candidate }
    }
    return 'wsl.exe'
}

# C:\Hollowmark\x -> /mnt/c/Hollowmark/x (the distribution's default mount of the Windows drives).
function ConvertTo-TarnisWslPath {
    param([Parameter(Mandatory = $true)][string]$Path)
    $full = [System.IO.Path]::GetFullPath($Path)
    if ($full -notmatch '^([A-Za-z]):\\?(.*)$') {
        throw "Pfad kann nicht in WSL übersetzt werden: $Path"
    }
    $rest = ($Matches[2] -replace '\\', '/').TrimEnd('/')
    return ('/mnt/{0}/{1}' -f $Matches[1].ToLowerInvariant(), $rest).TrimEnd('/')
}

# Runs a shell twin of this folder as root inside the distribution with the given arguments (paths
# already translated) and returns its exit code. The TARNIS_* and HOLLOWMARK_* variables of this
# process reach it through WSLENV, the folders among them translated. wsl.exe --exec starts bash
# directly, so no shell of the distribution reads the arguments a second time.
function Invoke-TarnisShellTwin {
    param([Parameter(Mandatory = $true)][string]$Script, [string[]]$Arguments = @())
    $paths = 'TARNIS_DEPLOY_ROOT', 'HOLLOWMARK_ROOT', 'HOLLOWMARK_STATE_DIR', 'HOLLOWMARK_MEDIA_DIR'
    $shared = @()
    foreach ($item in Get-ChildItem env:) {
        if ($item.Name -like 'TARNIS_*' -or $item.Name -like 'HOLLOWMARK_*') {
            $shared += if ($paths -contains $item.Name) { "$($item.Name)/p" } else { "$($item.Name)/u" }
        }
    }
    if ($env:WSLENV) { $shared += $env:WSLENV }
    $env:WSLENV = $shared -join ':'
    $twin = ConvertTo-TarnisWslPath (Join-Path $PSScriptRoot $Script)
    # Lines go straight to this script's output rather than into the function's result.
    & (Get-TarnisWslExe) -d (Get-TarnisDistro) -u root --exec bash $twin @Arguments |
        ForEach-Object { [Console]::Out.WriteLine($_) }
    $code = $LASTEXITCODE
    if ($code -eq $script:TarnisShellCancelledExitCode) { return $script:TarnisCancelledExitCode }
    return $code
}

# The --log-path argument of a shell twin for a Windows log path, or nothing.
function Get-TarnisLogArguments {
    param([string]$LogPath)
    if ([string]::IsNullOrWhiteSpace($LogPath)) { return @() }
    Set-TarnisLogPath $LogPath
    return @('--log-path', (ConvertTo-TarnisWslPath $LogPath))
}
