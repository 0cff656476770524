# Prepares Windows for the Tarnis stack, elevated: the WSL features, the WSL engine, the Linux
# distribution, and Docker Engine with Compose inside it (prepare-prerequisites.sh of the deployment,
# run as root in the distribution). Every step checks first, so after a Windows restart the run
# goes on where it stopped. Progress goes to -LogPath and to the state file (prerequisite-runtime.ps1).
# Exit codes: 0 prepared; 3010 Windows must restart, then run again; 20 WSL 2 cannot run on this
# host (virtualisation); 1223 cancelled through -CancelPath; 1 failed.
param(
    [string]$Distro = 'Ubuntu',
    [Parameter(Mandatory = $true)][string]$LogPath,
    [string]$CancelPath,
    [Parameter(Mandatory = $true)][string]$DeployRootPath,
    [switch]$Offline,
    [switch]$SkipWslPrerequisites
)
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'prerequisite-runtime.ps1')

$hollowmarkRoot = Split-Path -Parent $DeployRootPath
$offlineDir = Join-Path $DeployRootPath 'docker\offline-prerequisites'
# The distribution's root file system for an online installation, and its published checksums.
$rootfsUrl = 'https://cloud-images.ubuntu.com/wsl/releases/24.04/current/ubuntu-noble-wsl-amd64-wsl.rootfs.tar.gz'
$rootfsSums = 'https://cloud-images.ubuntu.com/wsl/releases/24.04/current/SHA256SUMS'

Initialize-TarnisPrerequisiteRuntime -LogPath $LogPath -CancelPath $CancelPath -HollowmarkRoot $hollowmarkRoot
try {
    Write-TarnisLog ("Vorbereitung der Tarnis-Voraussetzungen beginnt{0}." -f $(if ($Offline) { ' (offline)' } else { '' }))
    Set-TarnisPrerequisiteState 'preflight'
    $wsl = Get-TarnisWslExe

    $build = [Environment]::OSVersion.Version.Build
    if ($build -lt 19041) {
        Exit-TarnisPrerequisites 'failed' 1 "Windows Build $build ist zu alt; WSL 2 braucht Build 19041 oder neuer."
    }

    if (-not $SkipWslPrerequisites) {
        # 1. Windows features.
        $restart = $false
        foreach ($feature in 'Microsoft-Windows-Subsystem-Linux', 'VirtualMachinePlatform') {
            Test-TarnisCancel
            if ((Get-WindowsOptionalFeature -Online -FeatureName $feature).State -ne 'Enabled') {
                Write-TarnisLog "Windows-Feature wird aktiviert: $feature"
                $result = Enable-WindowsOptionalFeature -Online -FeatureName $feature -All -NoRestart
                if ($result.RestartNeeded) { $restart = $true }
            }
        }
        if ($restart) {
            Exit-TarnisPrerequisites 'feature_restart_required' $script:TarnisRestartExitCode 'Windows muss neu gestartet werden (WSL-Features).'
        }

        # 2. The WSL engine.
        Test-TarnisCancel
        if ((Invoke-TarnisWatchedProcess $wsl @('--status')) -ne 0) {
            if ($Offline) {
                $msi = Get-ChildItem -LiteralPath $offlineDir -Filter 'wsl*.msi' -ErrorAction SilentlyContinue | Select-Object -First 1
                if (-not $msi) { Exit-TarnisPrerequisites 'failed' 1 "Kein WSL-Installationspaket (wsl*.msi) in $offlineDir." }
                $code = Invoke-TarnisWatchedProcess 'msiexec.exe' @('/i', $msi.FullName, '/qn', '/norestart')
            } else {
                $code = Invoke-TarnisWatchedProcess $wsl @('--update', '--web-download')
            }
            if ($code -eq 3010 -or $code -eq 1641) {
                Exit-TarnisPrerequisites 'engine_restart_required' $script:TarnisRestartExitCode 'Windows muss neu gestartet werden (WSL-Engine).'
            }
            if ($code -ne 0) { Exit-TarnisPrerequisites 'failed' 1 "Die WSL-Engine konnte nicht installiert werden (Exitcode $code)." }
        }
        Invoke-TarnisWatchedProcess $wsl @('--set-default-version', '2') | Out-Null

        # 3. The distribution.
        if ((Get-TarnisWslDistros) -notcontains $Distro) {
            if ($Offline) {
                $rootfs = Get-ChildItem -Path (Join-Path $offlineDir '*') -Include '*.tar.gz', '*.wsl', '*.tar' -File -ErrorAction SilentlyContinue |
                    Where-Object { $_.Name -like '*ubuntu*' } | Select-Object -First 1
                if (-not $rootfs) { Exit-TarnisPrerequisites 'failed' 1 "Kein Ubuntu-Abbild (*ubuntu*.tar.gz, .wsl) in $offlineDir." }
                $rootfsPath = $rootfs.FullName
            } else {
                Set-TarnisPrerequisiteState 'downloading'
                $rootfsPath = Join-Path $env:TEMP ('tarnis-' + [IO.Path]::GetFileName($rootfsUrl))
                [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
                Write-TarnisLog "Lade $rootfsUrl ..."
                Invoke-WebRequest -Uri $rootfsUrl -OutFile $rootfsPath -UseBasicParsing
                Test-TarnisCancel
                # Downloaded files are used only with the checksum the publisher lists for them.
                $sums = (Invoke-WebRequest -Uri $rootfsSums -UseBasicParsing).Content -split "`n"
                $expected = ($sums | Where-Object { $_ -match [regex]::Escape([IO.Path]::GetFileName($rootfsUrl)) + '$' } |
                        Select-Object -First 1) -replace '\s.*$', ''
                $actual = (Get-FileHash -LiteralPath $rootfsPath -Algorithm SHA256).Hash
                if (-not $expected -or $expected -ne $actual) {
                    Remove-Item -LiteralPath $rootfsPath -Force -ErrorAction SilentlyContinue
                    Exit-TarnisPrerequisites 'failed' 1 'Die Prüfsumme des heruntergeladenen Ubuntu-Abbilds stimmt nicht.'
                }
            }
            Set-TarnisPrerequisiteState 'importing'
            $target = Join-Path $hollowmarkRoot "WSL\$Distro"
            New-Item -ItemType Directory -Path $target -Force | Out-Null
            $output = & $wsl --import $Distro $target $rootfsPath --version 2 2>&1 | Out-String
            $output = $output -replace "`0", ''
            Write-TarnisLog $output.Trim()
            if ($LASTEXITCODE -ne 0) {
                if ($output -match 'HCS_E_HYPERV_NOT_INSTALLED|0x80370102|0x80370114|Virtual Machine Platform|virtuali') {
                    Exit-TarnisPrerequisites 'blocked' $script:TarnisBlockedExitCode 'WSL 2 kann auf diesem System nicht laufen: Virtualisierung ist nicht verfügbar.'
                }
                Exit-TarnisPrerequisites 'failed' 1 "Die Distribution $Distro konnte nicht importiert werden."
            }
        }
    }

    # 4. Docker and Compose inside the distribution, by the deployment's shell twin.
    $twin = Join-Path $DeployRootPath 'scripts\prepare-prerequisites.sh'
    if (-not (Test-Path -LiteralPath $twin)) { Exit-TarnisPrerequisites 'failed' 1 "Script nicht gefunden: $twin" }
    $twinArgs = @('-d', $Distro, '-u', 'root', '--exec', 'bash', (ConvertTo-TarnisWslPath $twin),
        '--log-path', (ConvertTo-TarnisWslPath $LogPath), '--deploy-root', (ConvertTo-TarnisWslPath $DeployRootPath),
        '--hollowmark-root', (ConvertTo-TarnisWslPath $hollowmarkRoot))
    if ($CancelPath) { $twinArgs += @('--cancel-path', (ConvertTo-TarnisWslPath $CancelPath)) }
    if ($Offline) { $twinArgs += '--offline' }
    $code = Invoke-TarnisWatchedProcess $wsl $twinArgs
    if ($code -eq $script:TarnisShellCancelledExitCode) { Test-TarnisCancel }
    if ($code -ne 0) { Exit-TarnisPrerequisites 'failed' 1 "Docker konnte in $Distro nicht vorbereitet werden (Exitcode $code)." }

    Exit-TarnisPrerequisites 'ready' 0 'Die Tarnis-Voraussetzungen sind vorbereitet.'
} catch {
    Exit-TarnisPrerequisites 'failed' 1 "Die Vorbereitung ist fehlgeschlagen: $_"
}
