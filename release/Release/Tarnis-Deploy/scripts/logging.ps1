# Logging of the Tarnis deployment scripts on Windows, dot-sourced by docker-wsl.ps1: every message
# goes to standard output (which Tarnis Manager shows) and, when a log path is set, is appended to
# that file as UTF-8 without byte-order mark ("[yyyy-MM-dd HH:mm:ss] message"), as the shell twins do.

$script:TarnisLogPath = $null

# The messages of the scripts in the language of TARNIS_LANGUAGE (de, en, fr, es, it; German when it
# is unset or unknown), with the same keys and texts as the table of tarnis-common.sh: a %s takes
# the next argument. Errors say what to do next.
$script:TarnisMessages = @{
    de = @{
        error_prefix = 'FEHLER'
        option_missing = 'Option %s fehlt. Rufe das Script mit dieser Option auf.'
        stack_stop_failed_code = 'Der Stack konnte nicht gestoppt werden (Exitcode %s). Prüfe, ob Docker in WSL läuft, und versuche es erneut.'
        manager_not_ended = 'Der Manager (Prozess %s) wurde nicht beendet; das Manager-Update unterbleibt. Beende den Manager und starte das Update erneut.'
        manager_changed = 'Der neue Manager wurde nach der Prüfung verändert (SHA-256 %s statt %s); die bisherige Version wird wieder gestartet. Lade das Update erneut herunter.'
        manager_replace_failed = 'Der Manager konnte nicht ersetzt werden: %s. Schließe alle Fenster des Managers und starte das Update erneut.'
        manager_start_unconfirmed = 'Der neue Manager hat seinen Start nicht bestätigt; die vorherige Version wird wiederhergestellt. Das Log des Manager-Updates nennt die Ursache.'
        manager_hash_missing = 'Der neue Manager wird nicht eingesetzt: Es fehlt der Hash aus dem geprüften Paket. Starte das Update aus dem Manager erneut.'
        manager_process_missing = 'Der laufende Manager (Prozess %s) wurde nicht gefunden: %s. Starte das Update aus dem Manager erneut.'
    }
    en = @{
        error_prefix = 'ERROR'
        option_missing = 'Option %s is missing. Run the script with this option.'
        stack_stop_failed_code = 'The stack could not be stopped (exit code %s). Check that Docker is running in WSL and try again.'
        manager_not_ended = 'The manager (process %s) did not end; the manager update is skipped. Quit the manager and start the update again.'
        manager_changed = 'The new manager was changed after the check (SHA-256 %s instead of %s); the previous version is started again. Download the update again.'
        manager_replace_failed = 'The manager could not be replaced: %s. Close every manager window and start the update again.'
        manager_start_unconfirmed = 'The new manager did not confirm its start; the previous version is restored. The manager update''s log names the cause.'
        manager_hash_missing = 'The new manager is not installed: the hash from the checked package is missing. Start the update again from the manager.'
        manager_process_missing = 'The running manager (process %s) was not found: %s. Start the update again from the manager.'
    }
    fr = @{
        error_prefix = 'ERREUR'
        option_missing = 'L''option %s manque. Lancez le script avec cette option.'
        stack_stop_failed_code = 'La pile n''a pas pu être arrêtée (code de sortie %s). Vérifiez que Docker tourne dans WSL, puis réessayez.'
        manager_not_ended = 'Le gestionnaire (processus %s) ne s''est pas arrêté ; sa mise à jour n''a pas lieu. Quittez le gestionnaire et relancez la mise à jour.'
        manager_changed = 'Le nouveau gestionnaire a été modifié après la vérification (SHA-256 %s au lieu de %s) ; la version précédente est relancée. Téléchargez à nouveau la mise à jour.'
        manager_replace_failed = 'Le gestionnaire n''a pas pu être remplacé : %s. Fermez toutes les fenêtres du gestionnaire et relancez la mise à jour.'
        manager_start_unconfirmed = 'Le nouveau gestionnaire n''a pas confirmé son démarrage ; la version précédente est rétablie. Le journal de la mise à jour du gestionnaire en donne la cause.'
        manager_hash_missing = 'Le nouveau gestionnaire n''est pas installé : l''empreinte du paquet vérifié manque. Relancez la mise à jour depuis le gestionnaire.'
        manager_process_missing = 'Le gestionnaire en cours (processus %s) est introuvable : %s. Relancez la mise à jour depuis le gestionnaire.'
    }
    es = @{
        error_prefix = 'ERROR'
        option_missing = 'Falta la opción %s. Ejecute el script con esta opción.'
        stack_stop_failed_code = 'No se pudo detener la pila (código de salida %s). Compruebe que Docker está en marcha en WSL y vuelva a intentarlo.'
        manager_not_ended = 'El gestor (proceso %s) no se cerró; su actualización no se realiza. Cierre el gestor y vuelva a iniciar la actualización.'
        manager_changed = 'El nuevo gestor se modificó tras la comprobación (SHA-256 %s en lugar de %s); se vuelve a iniciar la versión anterior. Descargue de nuevo la actualización.'
        manager_replace_failed = 'No se pudo sustituir el gestor: %s. Cierre todas las ventanas del gestor y vuelva a iniciar la actualización.'
        manager_start_unconfirmed = 'El nuevo gestor no confirmó su inicio; se restablece la versión anterior. El registro de la actualización del gestor indica la causa.'
        manager_hash_missing = 'El nuevo gestor no se instala: falta el hash del paquete comprobado. Vuelva a iniciar la actualización desde el gestor.'
        manager_process_missing = 'No se encontró el gestor en ejecución (proceso %s): %s. Vuelva a iniciar la actualización desde el gestor.'
    }
    it = @{
        error_prefix = 'ERRORE'
        option_missing = 'Manca l''opzione %s. Esegui lo script con questa opzione.'
        stack_stop_failed_code = 'Impossibile arrestare lo stack (codice di uscita %s). Verifica che Docker sia in esecuzione in WSL e riprova.'
        manager_not_ended = 'Il manager (processo %s) non si è chiuso; il suo aggiornamento non avviene. Chiudi il manager e riavvia l''aggiornamento.'
        manager_changed = 'Il nuovo manager è stato modificato dopo la verifica (SHA-256 %s invece di %s); viene riavviata la versione precedente. Scarica di nuovo l''aggiornamento.'
        manager_replace_failed = 'Impossibile sostituire il manager: %s. Chiudi tutte le finestre del manager e riavvia l''aggiornamento.'
        manager_start_unconfirmed = 'Il nuovo manager non ha confermato l''avvio; viene ripristinata la versione precedente. Il log dell''aggiornamento del manager indica la causa.'
        manager_hash_missing = 'Il nuovo manager non viene installato: manca l''hash del pacchetto verificato. Riavvia l''aggiornamento dal manager.'
        manager_process_missing = 'Il manager in esecuzione (processo %s) non è stato trovato: %s. Riavvia l''aggiornamento dal manager.'
    }
}

function Get-TarnisMessage {
    param([Parameter(Mandatory = $true)][string]$Key, [object[]]$Arguments = @())
    $table = $script:TarnisMessages[[string]$env:TARNIS_LANGUAGE]
    $text = if ($table -and $table.ContainsKey($Key)) { $table[$Key] } else { $script:TarnisMessages['de'][$Key] }
    if (-not $text) { $text = $Key }
    # Piece by piece, so that a %s inside an argument stays as it is.
    $parts = $text -split '%s', 0, 'SimpleMatch'
    $result = $parts[0]
    for ($i = 1; $i -lt $parts.Count; $i++) {
        $argument = if ($i - 1 -lt $Arguments.Count) { [string]$Arguments[$i - 1] } else { '' }
        $result += $argument + $parts[$i]
    }
    return $result
}

function Write-TarnisErrorMessage {
    param([Parameter(Mandatory = $true)][string]$Key, [object[]]$Arguments = @())
    Write-TarnisError (Get-TarnisMessage $Key $Arguments)
}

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
    Write-TarnisLogLine ("[{0}] {1}: {2}" -f (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'), (Get-TarnisMessage 'error_prefix'), $Message) -Error
}
