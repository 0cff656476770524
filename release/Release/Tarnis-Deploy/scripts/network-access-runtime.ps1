# Shared code of Configure-NetworkAccess.ps1 (it must lie beside it) and Uninstall-DockerCleanup.ps1:
# the web port of the deployment, the distribution's address, the port forwarding from Windows into
# WSL, and the firewall rules this script owns (group "Tarnis Manager", names "Tarnis-Web-<port>").
# The web front end is opened to the local network only: the firewall rule admits the private and
# domain profiles and the local subnet, never a public network. The rule names are also the record
# of every port ever forwarded, so a port change and an uninstallation remove each of them with its
# forwarding. A failure ends with one JSON line {"ReasonCode": ..., "Detail": ...} as the last output
# line.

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

# The published web port: TARNIS_WEB_PORT_PUBLIC of the configured deploy folder's docker\.env, else
# 46000. The file is writable by the user while this script may run elevated, so anything but a
# port number (1 to 65535) is refused rather than opened.
function Get-TarnisWebPort {
    param([Parameter(Mandatory = $true)][string]$DeployDir)
    $envFile = Join-Path $DeployDir 'docker\.env'
    $port = 46000
    if (Test-Path -LiteralPath $envFile) {
        foreach ($line in Get-Content -LiteralPath $envFile -Encoding UTF8) {
            if ($line -match '^\s*TARNIS_WEB_PORT_PUBLIC\s*=(.*)$') {
                $value = $Matches[1].Trim().Trim('"', "'")
                # An empty value leaves Compose at its default, 46000.
                if ($value -eq '') { $port = 46000; continue }
                if ($value -notmatch '^[0-9]{1,5}$' -or [int]$value -lt 1 -or [int]$value -gt 65535) {
                    throw "TARNIS_WEB_PORT_PUBLIC in $envFile ist keine Portnummer (1-65535): $value"
                }
                $port = [int]$value
            }
        }
    }
    return $port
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

function Get-TarnisFirewallRuleName {
    param([int]$Port)
    return "Tarnis-Web-$Port"
}

# Where the web front end may be reached from: the LAN, never a public network.
$script:TarnisFirewallProfiles = 'Private', 'Domain'
$script:TarnisFirewallRemoteAddress = 'LocalSubnet'

# The rule is in place only as this script makes it: enabled, private and domain profiles only, and
# the local subnet only (a rule of an older version that admitted every network is made again).
function Test-TarnisFirewallRule {
    param([int]$Port)
    $rule = Get-NetFirewallRule -Name (Get-TarnisFirewallRuleName $Port) -ErrorAction SilentlyContinue
    if ($null -eq $rule -or $rule.Enabled -ne 'True') { return $false }
    $profiles = [string]$rule.Profile
    if ($profiles -notmatch 'Private' -or $profiles -notmatch 'Domain' -or $profiles -match 'Public|Any') { return $false }
    $addresses = @(($rule | Get-NetFirewallAddressFilter).RemoteAddress)
    return ($addresses.Count -eq 1 -and $addresses[0] -eq $script:TarnisFirewallRemoteAddress)
}

function Set-TarnisFirewallRule {
    param([int]$Port)
    $name = Get-TarnisFirewallRuleName $Port
    Remove-NetFirewallRule -Name $name -ErrorAction SilentlyContinue
    New-NetFirewallRule -Name $name -DisplayName "Tarnis Web $Port" -Group $script:TarnisFirewallGroup -Direction Inbound `
        -Protocol TCP -LocalPort $Port -Action Allow -Profile $script:TarnisFirewallProfiles `
        -RemoteAddress $script:TarnisFirewallRemoteAddress | Out-Null
}

# The ports of the rules this script made (by name, in its group): every port it ever forwarded.
function Get-TarnisOpenedPorts {
    $ports = @()
    foreach ($rule in @(Get-NetFirewallRule -Group $script:TarnisFirewallGroup -ErrorAction SilentlyContinue)) {
        if ($rule.Name -match '^Tarnis-Web-([0-9]{1,5})$') { $ports += [int]$Matches[1] }
    }
    if (Get-Command Get-NetFirewallHyperVRule -ErrorAction SilentlyContinue) {
        foreach ($rule in @(Get-NetFirewallHyperVRule -ErrorAction SilentlyContinue)) {
            if ($rule.Name -match '^Tarnis-Web-([0-9]{1,5})$') { $ports += [int]$Matches[1] }
        }
    }
    return @($ports | Sort-Object -Unique)
}

# Whether a port other than $Port is still forwarded or allowed by a rule of this script.
function Test-TarnisStalePorts {
    param([int]$Port)
    return @(Get-TarnisOpenedPorts | Where-Object { $_ -ne $Port }).Count -gt 0
}

# Removes the forwarding and the rules (Windows and Hyper-V firewall) of every port this script
# opened except $Keep (0: all of them), each found by its rule's own name.
function Remove-TarnisNetworkRules {
    param([int]$Keep = 0)
    foreach ($port in Get-TarnisOpenedPorts) {
        if ($port -eq $Keep) { continue }
        $name = Get-TarnisFirewallRuleName $port
        Write-TarnisLog "Portweiterleitung und Firewallregeln für Port $port werden entfernt."
        netsh interface portproxy delete v4tov4 listenport=$port listenaddress=0.0.0.0 2>$null | Out-Null
        Remove-NetFirewallRule -Name $name -ErrorAction SilentlyContinue
        if (Get-Command Remove-NetFirewallHyperVRule -ErrorAction SilentlyContinue) {
            Remove-NetFirewallHyperVRule -Name $name -ErrorAction SilentlyContinue
        }
    }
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
