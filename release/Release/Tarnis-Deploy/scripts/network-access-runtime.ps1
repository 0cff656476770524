# Shared code of Configure-NetworkAccess.ps1 (it must lie beside it): the web port of the
# deployment, the distribution's address, the port forwarding from Windows into WSL, and the
# firewall rules this script owns (display group "Tarnis Manager"). A failure ends with one JSON line
# {"ReasonCode": ..., "Detail": ...} as the last output line.

$script:TarnisFirewallGroup = 'Tarnis Manager'

function Initialize-TarnisNetworkRuntime {
    param([string]$LogPath)
    $script:TarnisLogPath = $LogPath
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

function Exit-TarnisNetworkFailure {
    param([string]$ReasonCode, [string]$Detail)
    Write-TarnisLog $Detail
    [Console]::Out.WriteLine((([ordered]@{ ReasonCode = $ReasonCode; Detail = $Detail }) | ConvertTo-Json -Compress))
    exit 1
}

# The published web port: TARNIS_WEB_PORT_PUBLIC of the deployment's .env, else 46000.
function Get-TarnisWebPort {
    param([string]$HollowmarkRoot)
    $envFile = Join-Path $HollowmarkRoot 'Tarnis-Deploy\docker\.env'
    if (Test-Path -LiteralPath $envFile) {
        foreach ($line in Get-Content -LiteralPath $envFile -Encoding UTF8) {
            if ($line -match '^\s*TARNIS_WEB_PORT_PUBLIC\s*=\s*(\d+)\s*$') { return [int]$Matches[1] }
        }
    }
    return 46000
}

function Get-TarnisWslExe {
    $windows = if ($env:WINDIR) { $env:WINDIR } else { 'C:\Windows' }
    foreach ($folder in 'Sysnative', 'System32') {
        $candidate = Join-Path (Join-Path $windows $folder) 'wsl.exe'
        if (Test-Path -LiteralPath $candidate) { return $candidate }
    }
    return 'wsl.exe'
}

# The first IPv4 address of the distribution's network interface.
function Get-TarnisWslAddress {
    param([string]$Distro)
    $output = & (Get-TarnisWslExe) -d $Distro -u root --exec hostname -I 2>$null | Out-String
    foreach ($word in ($output -replace "`0", '') -split '\s+') {
        if ($word -match '^\d{1,3}(\.\d{1,3}){3}$') { return $word }
    }
    return $null
}

function Test-TarnisTcp {
    param([string]$Address, [int]$Port)
    $client = New-Object System.Net.Sockets.TcpClient
    try {
        $task = $client.ConnectAsync($Address, $Port)
        return ($task.Wait(3000) -and $client.Connected)
    } catch {
        return $false
    } finally {
        $client.Dispose()
    }
}

# Whether Windows forwards the port on every address to the distribution's address.
function Test-TarnisPortProxy {
    param([int]$Port, [string]$WslAddress)
    $rules = netsh interface portproxy show v4tov4 | Out-String
    return $rules -match ('(?m)^\s*0\.0\.0\.0\s+{0}\s+{1}\s+{0}\s*$' -f $Port, [regex]::Escape($WslAddress))
}

function Set-TarnisPortProxy {
    param([int]$Port, [string]$WslAddress)
    netsh interface portproxy delete v4tov4 listenport=$Port listenaddress=0.0.0.0 2>$null | Out-Null
    $output = netsh interface portproxy add v4tov4 listenport=$Port listenaddress=0.0.0.0 connectport=$Port connectaddress=$WslAddress | Out-String
    if ($LASTEXITCODE -ne 0) { throw "netsh portproxy: $output" }
}

function Get-TarnisFirewallRuleName { param([int]$Port) return "Tarnis-Web-$Port" }

function Test-TarnisFirewallRule {
    param([int]$Port)
    $rule = Get-NetFirewallRule -Name (Get-TarnisFirewallRuleName $Port) -ErrorAction SilentlyContinue
    return ($null -ne $rule -and $rule.Enabled -eq 'True')
}

function Set-TarnisFirewallRule {
    param([int]$Port)
    $name = Get-TarnisFirewallRuleName $Port
    Remove-NetFirewallRule -Name $name -ErrorAction SilentlyContinue
    New-NetFirewallRule -Name $name -DisplayName "Tarnis Web $Port" -Group $script:TarnisFirewallGroup -Direction Inbound `
        -Protocol TCP -LocalPort $Port -Action Allow -Profile Any | Out-Null
}

# The Hyper-V firewall of newer Windows versions filters traffic into WSL as well; a rule for the
# port that this script did not create is left alone and reported.
function Get-TarnisHyperVState {
    param([int]$Port)
    if (-not (Get-Command Get-NetFirewallHyperVRule -ErrorAction SilentlyContinue)) { return 'unsupported' }
    $rules = @(Get-NetFirewallHyperVRule -ErrorAction SilentlyContinue | Where-Object { $_.LocalPorts -contains [string]$Port })
    if ($rules | Where-Object { $_.Name -ne (Get-TarnisFirewallRuleName $Port) }) { return 'foreign' }
    if ($rules.Count -gt 0) { return 'present' }
    return 'missing'
}

# The Hyper-V firewall identifies the WSL virtual machine by this creator id.
$script:TarnisWslVmCreatorId = '{40E0AC32-46A5-438A-A0B2-2B479E8F2E90}'

function Set-TarnisHyperVRule {
    param([int]$Port)
    New-NetFirewallHyperVRule -Name (Get-TarnisFirewallRuleName $Port) -DisplayName "Tarnis Web $Port" -Direction Inbound `
        -VMCreatorId $script:TarnisWslVmCreatorId -Protocol TCP -LocalPorts $Port -Action Allow | Out-Null
}
