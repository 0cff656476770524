# Shared helpers of the Tarnis deployment scripts; sourced, never run on its own.
# shellcheck shell=bash
#
# Paths come from the environment that Tarnis Manager sets for every script (TARNIS_DEPLOY_ROOT,
# HOLLOWMARK_ROOT, HOLLOWMARK_STATE_DIR, HOLLOWMARK_MEDIA_DIR); without it they follow the installed
# layout: <root>/Tarnis-Deploy/scripts/<this file>, <root>/state, <root>/media.
#
# Exit codes of every script: 0 done; 1 failed; 2 wrong arguments; 130 stopped because its cancel
# file appeared (see tarnis_check_cancel). An exit status has 8 bits on Linux, so the manager's own
# cancelled code 1223 cannot be one; the manager reads 130 after creating the cancel file as cancelled.

TARNIS_SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TARNIS_DEPLOY_ROOT=${TARNIS_DEPLOY_ROOT:-$(dirname "$TARNIS_SCRIPTS_DIR")}
HOLLOWMARK_ROOT=${HOLLOWMARK_ROOT:-$(dirname "$TARNIS_DEPLOY_ROOT")}
HOLLOWMARK_STATE_DIR=${HOLLOWMARK_STATE_DIR:-$HOLLOWMARK_ROOT/state}
HOLLOWMARK_MEDIA_DIR=${HOLLOWMARK_MEDIA_DIR:-$HOLLOWMARK_ROOT/media}
export TARNIS_DEPLOY_ROOT HOLLOWMARK_ROOT HOLLOWMARK_STATE_DIR HOLLOWMARK_MEDIA_DIR
TARNIS_DOCKER_DIR=$TARNIS_DEPLOY_ROOT/docker

TARNIS_USAGE_EXIT_CODE=2
TARNIS_CANCELLED_EXIT_CODE=130
# Set by --log-path; every message is appended there as well.
TARNIS_LOG_PATH=${TARNIS_LOG_PATH:-}
# Set by --cancel-path, else taken from the environment, else "<log path>.cancel" once a log path
# is known: the manager creates this file to stop a run it cannot signal (a root run).
TARNIS_CANCEL_PATH=${TARNIS_CANCEL_PATH:-}
_tarnis_cancel_from_log=0

# Services that stop and start around a restore: everything that reads or writes the data.
# shellcheck disable=SC2034 # used by the scripts that source this file
TARNIS_APP_SERVICES=(api ingestion web tarnis-remote-gateway tarnis-remote-agent)

# ---------------------------------------------------------------------------------------------
# Messages. Every text a user may read in the manager comes from this table, in the language of
# TARNIS_LANGUAGE (de, en, fr, es, it; the manager sets it to the language of its window). German
# is the default for a run by hand and the fallback for a key a language lacks. A text is a printf
# format: its %s take the arguments in order. Errors say what to do next.
TARNIS_LANGUAGE=${TARNIS_LANGUAGE:-de}

declare -A _tarnis_msg_de=(
    [error_prefix]="FEHLER"
    [option_needs_value]="Option %s braucht einen Wert. Rufe das Script mit einem Wert für diese Option auf."
    [unknown_option]="Unbekannte Option: %s. Rufe das Script nur mit seinen eigenen Optionen auf."
    [option_missing]="Option %s fehlt. Rufe das Script mit dieser Option auf."
    [option_needs_number]="%s braucht eine ganze Zahl: %s. Gib eine Zahl wie 30 an."
    [option_needs_count]="%s braucht eine ganze Zahl >= 0: %s. Gib eine Zahl wie 30 an."
    [cancelled]="Abgebrochen (Abbruchdatei %s)."
    [root_required]="Dieses Script braucht Root-Rechte (pkexec oder sudo). Starte es über den Manager oder mit sudo."
    [command_missing]="Programm nicht gefunden: %s. Installiere es und versuche es erneut."
    [compose_missing]="Docker Compose ist nicht installiert. Führe die Vorbereitung im Manager aus oder installiere Docker Compose."
    [compose_file_missing]="Docker Compose Datei fehlt: %s. Installiere das Release-Paket erneut."
    [secrets_failed]="root.env konnte nicht vervollständigt werden. Prüfe, ob der Docker-Ordner beschreibbar ist, und versuche es erneut."
    [mongo_tool_missing]="%s fehlt im Container %s, und kein Datenbank-Image ist angegeben. Installiere das Release-Paket erneut."
    [folder_create_failed]="Ordner %s konnte nicht angelegt werden. Prüfe Rechte und freien Speicherplatz."
    [lock_file_unwritable]="Sperrdatei %s ist nicht beschreibbar. Prüfe die Rechte des Ordners."
    [other_run_active]="Ein anderer Lauf (%s) ist noch aktiv; warte, bis er beendet ist, und versuche es dann erneut."
    [journal_dir_failed]="Journal-Ordner %s konnte nicht angelegt werden; es wurde nichts verändert. Prüfe Rechte und freien Speicherplatz."
    [journal_write_failed_unchanged]="Journal %s konnte nicht geschrieben werden; es wurde nichts verändert. Prüfe freien Speicherplatz und versuche es erneut."
    [journal_write_failed]="Journal %s konnte nicht geschrieben werden. Prüfe den freien Speicherplatz."
    [journal_unwritable]="Journal nicht beschreibbar. Prüfe den freien Speicherplatz und versuche es erneut."
    [interrupted_rolling_back]="Unterbrochen (SIG%s); der vorherige Stand wird zurückgeholt. Das kann einige Minuten dauern."
    [interrupted]="Unterbrochen (SIG%s)."
    [db_container_not_running_backup]="Der Datenbank-Container %s läuft nicht; starte den Stack vor der Sicherung."
    [folder_backup_unreadable]="Ordner %s konnte nicht gesichert werden: das Archiv ist nicht lesbar. Prüfe den Sicherungsordner und versuche es erneut."
    [folder_backup_failed]="Ordner %s konnte nicht gesichert werden (tar: Status %s). Prüfe Rechte und freien Speicherplatz."
    [db_backup_failed]="Datenbanksicherung fehlgeschlagen. Prüfe, ob der Stack gesund läuft, und versuche es erneut."
    [db_backup_empty]="Datenbanksicherung ist leer. Prüfe, ob der Stack gesund läuft, und versuche es erneut."
    [backup_zip_failed]="ZIP-Archiv der Sicherung konnte nicht erstellt werden. Prüfe den freien Speicherplatz im Sicherungsordner."
    [old_backup_delete_failed]="Alte Sicherung konnte nicht gelöscht werden: %s. Lösche sie von Hand."
    [diagnostics_zip_failed]="ZIP-Datei konnte nicht geschrieben werden: %s. Wähle einen beschreibbaren Speicherort."
    [docker_dir_missing]="Docker-Ordner fehlt: %s. Installiere das Release-Paket erneut."
    [root_env_template_missing]="Weder root.env noch root.env.example gefunden in %s. Installiere das Release-Paket erneut."
    [no_image_archives]="Keine Image-Archive gefunden in %s. Wähle ein Offline-Paket mit Images oder starte online."
    [image_archive_load_failed]="Image-Archiv konnte nicht geladen werden: %s. Prüfe freien Speicherplatz oder lade das Offline-Paket neu."
    [folder_handover_failed]="Der Ordner %s konnte dem Benutzer %s nicht übergeben werden. Prüfe die Rechte des Ordners."
    [no_offline_packages]="Keine passenden Offline-Pakete (.deb für apt-get, .rpm für dnf) in %s. Wähle ein Offline-Paket für dieses System oder bereite online vor."
    [no_compose_package]="Die Paketquellen bieten kein Docker-Compose-Paket an. Installiere Docker Compose von Hand."
    [no_package_manager]="Keine unterstützte Paketverwaltung gefunden (apt-get oder dnf). Installiere Docker Engine und Docker Compose von Hand."
    [offline_install_failed]="Die Offline-Installation der Voraussetzungen ist fehlgeschlagen. Die Details stehen im Log; versuche es online."
    [install_failed]="Die Installation der Voraussetzungen ist fehlgeschlagen. Prüfe die Internetverbindung und die Paketquellen, dann versuche es erneut."
    [docker_missing_after_install]="Docker ist nach der Installation nicht vorhanden. Installiere Docker Engine von Hand."
    [compose_missing_after_install]="Docker Compose ist nach der Installation nicht vorhanden. Installiere Docker Compose von Hand."
    [systemctl_start_failed]="systemctl konnte Docker nicht starten."
    [service_start_failed]="service konnte Docker nicht starten."
    [docker_not_running_after_start]="Docker läuft nach dem Start nicht. Prüfe \"systemctl status docker\" und starte den Rechner neu."
    [docker_group_failed]="Benutzer %s konnte nicht zur Gruppe docker hinzugefügt werden. Füge ihn von Hand hinzu (usermod -aG docker)."
    [rolling_back]="Der vorherige Stand wird zurückgeholt ..."
    [restore_db_copy_back_failed]="Die Sicherheitskopie der Datenbank konnte nicht zurückgespielt werden."
    [folder_set_aside_failed]="Ordner %s konnte nicht beiseitegelegt werden."
    [folder_copy_back_failed]="Ordner %s konnte nicht zurückgeholt werden; er liegt unter %s."
    [file_copy_back_failed]="%s konnte nicht zurückgeholt werden; die vorherige Datei liegt unter %s."
    [stack_start_after_reset_failed]="Der Stack konnte nach dem Zurücksetzen nicht gestartet werden."
    [restore_reset_incomplete]="Das Zurücksetzen ist unvollständig. Die Sicherheitskopien liegen unter %s; starte den Manager neu oder führe \"restore.sh --recover\" aus, sobald Docker läuft."
    [backup_folder_missing]="Sicherungsordner nicht gefunden: %s. Wähle eine vorhandene Sicherung."
    [backup_marker_missing]="Die Sicherung ist unvollständig oder nicht mit backup.sh erstellt (Markierungsdatei .tarnis-backup fehlt): %s. Wähle eine andere Sicherung."
    [db_container_not_running_restore]="Der Datenbank-Container %s läuft nicht; starte den Stack vor der Wiederherstellung."
    [restore_recover_failed]="Die unterbrochene Wiederherstellung konnte nicht zurückgesetzt werden; es wurde nichts Neues begonnen. Behebe die genannten Fehler und starte den Manager neu."
    [restore_unexpected]="Unerwarteter Abbruch (Status %s); der vorherige Stand wird zurückgeholt ..."
    [backup_zip_damaged]="ZIP-Archiv der Sicherung ist beschädigt. Wähle eine andere Sicherung."
    [backup_no_database]="Die Sicherung enthält keine Datenbank (mongodb.archive): %s. Wähle eine andere Sicherung."
    [backup_archive_damaged]="Archiv %s der Sicherung ist beschädigt. Wähle eine andere Sicherung."
    [backup_no_config]="Die Sicherung enthält keine Konfigurationsdateien (config/root.env, config/.env). Wähle eine andere Sicherung."
    [backup_db_unreadable]="Das Datenbankarchiv der Sicherung ist nicht lesbar. Wähle eine andere Sicherung."
    [backup_archive_unpack_failed]="Archiv %s konnte nicht entpackt werden. Prüfe den freien Speicherplatz."
    [restore_db_copy_failed]="Sicherheitskopie der Datenbank fehlgeschlagen; es wurde nichts verändert. Prüfe, ob der Stack gesund läuft, und versuche es erneut."
    [file_save_failed]="%s konnte nicht gesichert werden."
    [services_stop_failed]="Die Dienste konnten nicht angehalten werden."
    [restore_db_failed]="Die Wiederherstellung der Datenbank ist fehlgeschlagen."
    [folder_replace_failed]="Ordner %s konnte nicht ersetzt werden."
    [file_restore_failed]="%s konnte nicht wiederhergestellt werden."
    [restore_stack_start_failed]="Der Stack konnte mit der eingespielten Sicherung nicht gestartet werden."
    [offline_images_missing]="Diese Images fehlen für den Offline-Start: %s. Lade zuerst die Images des Offline-Pakets."
    [stack_start_failed]="Der Stack konnte nicht gestartet werden. Die Ursache steht in den Zeilen darüber; prüfe, ob Docker läuft."
    [stack_stop_failed]="Der Stack konnte nicht gestoppt werden. Prüfe, ob Docker läuft, und versuche es erneut."
    [stack_unhealthy]="Der Tarnis-Stack ist nicht gesund. Die Logs der genannten Dienste zeigen die Ursache."
    [file_remove_failed]="%s konnte nicht entfernt werden."
    [image_reset_failed]="Image %s konnte nicht auf %s zurückgesetzt werden."
    [db_not_ready]="Die Datenbank (%s) ist nicht bereit."
    [data_copy_back_failed]="Die Daten konnten nicht aus %s zurückgeholt werden."
    [stack_unhealthy_after_reset]="Der Stack läuft nach dem Zurücksetzen nicht gesund."
    [update_reset_incomplete]="Das Zurücksetzen des Updates ist unvollständig. Die Kopien des vorherigen Releases liegen unter %s. Behebe die genannten Fehler (läuft Docker?) und starte dann den Manager neu oder führe \"update.sh --recover\" aus; das Zurücksetzen wird dann wiederholt."
    [update_reset_incomplete_data]="Das Zurücksetzen des Updates ist unvollständig. Die Kopien des vorherigen Releases und der Daten liegen unter %s und %s. Behebe die genannten Fehler (läuft Docker?) und starte dann den Manager neu oder führe \"update.sh --recover\" aus; das Zurücksetzen wird dann wiederholt."
    [update_unexpected]="Das Update wurde unerwartet beendet (Exitcode %s); der Stand vor dem Update wird zurückgeholt ..."
    [update_rolling_back]="Der Stand vor dem Update wird zurückgeholt ..."
    [update_failed_running]="Das Update ist fehlgeschlagen; die vorherigen Versionen laufen wieder. Behebe die Ursache oben und starte das Update erneut."
    [update_failed_stopped]="Das Update ist fehlgeschlagen; der vorherige Stand ist wiederhergestellt, der Stack ist angehalten wie vorher. Behebe die Ursache oben und starte das Update erneut."
    [update_failed_incomplete]="Das Update ist fehlgeschlagen, und das Zurücksetzen ist unvollständig (siehe oben). Behebe die genannten Fehler und starte den Manager neu."
    [update_recover_failed]="Das unterbrochene Update konnte nicht zurückgesetzt werden; es wurde nichts Neues begonnen. Behebe die genannten Fehler und starte den Manager neu."
    [update_recovered]="Ein unterbrochenes Update wurde zurückgesetzt; dabei kamen die Dateien des vorherigen Releases zurück. Starte das Update erneut."
    [journal_no_previous]="Das Journal %s enthält keine Kopie des vorherigen Releases. Installiere das Release-Paket erneut."
    [deploy_copy_failed]="Die Deploy-Dateien konnten nicht ins Journal kopiert werden; es wurde nichts verändert. Prüfe den freien Speicherplatz."
    [journal_dir_write_failed]="Das Journal %s konnte nicht geschrieben werden."
    [previous_no_compose]="Die Kopie des vorherigen Releases enthält keine docker-compose.yml."
    [previous_images_failed]="Die Images des vorherigen Releases konnten nicht ermittelt werden."
    [db_for_backup_failed]="Die Datenbank konnte für die Sicherung nicht gestartet werden; es wurde nichts verändert."
    [data_copy_failed]="Die Sicherheitskopie der Daten ist fehlgeschlagen; das Update wurde nicht begonnen."
    [update_backup_failed]="Die Sicherung vor dem Update ist fehlgeschlagen; das Update wurde nicht begonnen."
    [db_stop_failed]="Die für die Sicherung gestartete Datenbank ließ sich nicht anhalten."
    [offline_images_load_failed]="Die Offline-Images konnten nicht geladen werden."
    [images_pull_failed]="Die Images konnten nicht heruntergeladen werden."
    [stack_new_images_failed]="Der Stack konnte mit den neuen Images nicht gestartet werden."
    [stack_unhealthy_after_update]="Der Stack ist nach dem Update nicht gesund."
)

declare -A _tarnis_msg_en=(
    [error_prefix]="ERROR"
    [option_needs_value]="Option %s needs a value. Run the script with a value for this option."
    [unknown_option]="Unknown option: %s. Run the script with its own options only."
    [option_missing]="Option %s is missing. Run the script with this option."
    [option_needs_number]="%s needs a whole number: %s. Give a number such as 30."
    [option_needs_count]="%s needs a whole number >= 0: %s. Give a number such as 30."
    [cancelled]="Cancelled (cancel file %s)."
    [root_required]="This script needs root rights (pkexec or sudo). Start it from the manager or with sudo."
    [command_missing]="Program not found: %s. Install it and try again."
    [compose_missing]="Docker Compose is not installed. Run the preparation in the manager or install Docker Compose."
    [compose_file_missing]="Docker Compose file missing: %s. Install the release package again."
    [secrets_failed]="root.env could not be completed. Check that the docker folder is writable and try again."
    [mongo_tool_missing]="%s is missing in container %s, and no database image is given. Install the release package again."
    [folder_create_failed]="Folder %s could not be created. Check permissions and free disk space."
    [lock_file_unwritable]="Lock file %s is not writable. Check the folder's permissions."
    [other_run_active]="Another run (%s) is still active; wait until it has finished, then try again."
    [journal_dir_failed]="Journal folder %s could not be created; nothing was changed. Check permissions and free disk space."
    [journal_write_failed_unchanged]="Journal %s could not be written; nothing was changed. Check free disk space and try again."
    [journal_write_failed]="Journal %s could not be written. Check free disk space."
    [journal_unwritable]="Journal not writable. Check free disk space and try again."
    [interrupted_rolling_back]="Interrupted (SIG%s); the previous state is being restored. This can take a few minutes."
    [interrupted]="Interrupted (SIG%s)."
    [db_container_not_running_backup]="The database container %s is not running; start the stack before the backup."
    [folder_backup_unreadable]="Folder %s could not be backed up: the archive is unreadable. Check the backup folder and try again."
    [folder_backup_failed]="Folder %s could not be backed up (tar: status %s). Check permissions and free disk space."
    [db_backup_failed]="Database backup failed. Check that the stack runs healthy and try again."
    [db_backup_empty]="Database backup is empty. Check that the stack runs healthy and try again."
    [backup_zip_failed]="The backup's ZIP archive could not be created. Check free disk space in the backup folder."
    [old_backup_delete_failed]="Old backup could not be deleted: %s. Delete it by hand."
    [diagnostics_zip_failed]="ZIP file could not be written: %s. Choose a writable location."
    [docker_dir_missing]="Docker folder missing: %s. Install the release package again."
    [root_env_template_missing]="Neither root.env nor root.env.example found in %s. Install the release package again."
    [no_image_archives]="No image archives found in %s. Choose an offline package with images, or start online."
    [image_archive_load_failed]="Image archive could not be loaded: %s. Check free disk space or download the offline package again."
    [folder_handover_failed]="Folder %s could not be handed over to user %s. Check the folder's permissions."
    [no_offline_packages]="No matching offline packages (.deb for apt-get, .rpm for dnf) in %s. Choose an offline package for this system or prepare online."
    [no_compose_package]="The package sources offer no Docker Compose package. Install Docker Compose by hand."
    [no_package_manager]="No supported package manager found (apt-get or dnf). Install Docker Engine and Docker Compose by hand."
    [offline_install_failed]="The offline installation of the prerequisites failed. The log has the details; try online."
    [install_failed]="The installation of the prerequisites failed. Check the internet connection and the package sources, then try again."
    [docker_missing_after_install]="Docker is not present after the installation. Install Docker Engine by hand."
    [compose_missing_after_install]="Docker Compose is not present after the installation. Install Docker Compose by hand."
    [systemctl_start_failed]="systemctl could not start Docker."
    [service_start_failed]="service could not start Docker."
    [docker_not_running_after_start]="Docker is not running after the start. Check \"systemctl status docker\" and restart the computer."
    [docker_group_failed]="User %s could not be added to the docker group. Add them by hand (usermod -aG docker)."
    [rolling_back]="The previous state is being restored ..."
    [restore_db_copy_back_failed]="The safety copy of the database could not be restored."
    [folder_set_aside_failed]="Folder %s could not be set aside."
    [folder_copy_back_failed]="Folder %s could not be brought back; it is in %s."
    [file_copy_back_failed]="%s could not be brought back; the previous file is in %s."
    [stack_start_after_reset_failed]="The stack could not be started after the rollback."
    [restore_reset_incomplete]="The rollback is incomplete. The safety copies are in %s; restart the manager or run \"restore.sh --recover\" once Docker is running."
    [backup_folder_missing]="Backup folder not found: %s. Choose an existing backup."
    [backup_marker_missing]="The backup is incomplete or was not made by backup.sh (marker file .tarnis-backup missing): %s. Choose another backup."
    [db_container_not_running_restore]="The database container %s is not running; start the stack before the restore."
    [restore_recover_failed]="The interrupted restore could not be rolled back; nothing new was started. Fix the errors above and restart the manager."
    [restore_unexpected]="Unexpected stop (status %s); the previous state is being restored ..."
    [backup_zip_damaged]="The backup's ZIP archive is damaged. Choose another backup."
    [backup_no_database]="The backup holds no database (mongodb.archive): %s. Choose another backup."
    [backup_archive_damaged]="Archive %s of the backup is damaged. Choose another backup."
    [backup_no_config]="The backup holds no configuration files (config/root.env, config/.env). Choose another backup."
    [backup_db_unreadable]="The backup's database archive is unreadable. Choose another backup."
    [backup_archive_unpack_failed]="Archive %s could not be unpacked. Check free disk space."
    [restore_db_copy_failed]="Safety copy of the database failed; nothing was changed. Check that the stack runs healthy and try again."
    [file_save_failed]="%s could not be saved."
    [services_stop_failed]="The services could not be stopped."
    [restore_db_failed]="Restoring the database failed."
    [folder_replace_failed]="Folder %s could not be replaced."
    [file_restore_failed]="%s could not be restored."
    [restore_stack_start_failed]="The stack could not be started with the restored backup."
    [offline_images_missing]="These images are missing for the offline start: %s. Load the offline package's images first."
    [stack_start_failed]="The stack could not be started. The lines above show the cause; check that Docker is running."
    [stack_stop_failed]="The stack could not be stopped. Check that Docker is running and try again."
    [stack_unhealthy]="The Tarnis stack is not healthy. The logs of the services named show the cause."
    [file_remove_failed]="%s could not be removed."
    [image_reset_failed]="Image %s could not be reset to %s."
    [db_not_ready]="The database (%s) is not ready."
    [data_copy_back_failed]="The data could not be brought back from %s."
    [stack_unhealthy_after_reset]="The stack is not healthy after the rollback."
    [update_reset_incomplete]="The rollback of the update is incomplete. The copies of the previous release are in %s. Fix the errors above (is Docker running?), then restart the manager or run \"update.sh --recover\"; the rollback is then repeated."
    [update_reset_incomplete_data]="The rollback of the update is incomplete. The copies of the previous release and of the data are in %s and %s. Fix the errors above (is Docker running?), then restart the manager or run \"update.sh --recover\"; the rollback is then repeated."
    [update_unexpected]="The update ended unexpectedly (exit code %s); the state before the update is being restored ..."
    [update_rolling_back]="The state before the update is being restored ..."
    [update_failed_running]="The update failed; the previous versions are running again. Fix the cause above and start the update again."
    [update_failed_stopped]="The update failed; the previous state is restored and the stack is stopped as before. Fix the cause above and start the update again."
    [update_failed_incomplete]="The update failed, and the rollback is incomplete (see above). Fix the errors named and restart the manager."
    [update_recover_failed]="The interrupted update could not be rolled back; nothing new was started. Fix the errors above and restart the manager."
    [update_recovered]="An interrupted update was rolled back; the previous release's files are back. Start the update again."
    [journal_no_previous]="Journal %s holds no copy of the previous release. Install the release package again."
    [deploy_copy_failed]="The deploy files could not be copied into the journal; nothing was changed. Check free disk space."
    [journal_dir_write_failed]="Journal %s could not be written."
    [previous_no_compose]="The copy of the previous release holds no docker-compose.yml."
    [previous_images_failed]="The images of the previous release could not be determined."
    [db_for_backup_failed]="The database could not be started for the backup; nothing was changed."
    [data_copy_failed]="The safety copy of the data failed; the update was not started."
    [update_backup_failed]="The backup before the update failed; the update was not started."
    [db_stop_failed]="The database started for the backup could not be stopped."
    [offline_images_load_failed]="The offline images could not be loaded."
    [images_pull_failed]="The images could not be downloaded."
    [stack_new_images_failed]="The stack could not be started with the new images."
    [stack_unhealthy_after_update]="The stack is not healthy after the update."
)

declare -A _tarnis_msg_fr=(
    [error_prefix]="ERREUR"
    [option_needs_value]="L'option %s attend une valeur. Lancez le script avec une valeur pour cette option."
    [unknown_option]="Option inconnue : %s. Lancez le script avec ses propres options uniquement."
    [option_missing]="L'option %s manque. Lancez le script avec cette option."
    [option_needs_number]="%s attend un nombre entier : %s. Indiquez un nombre comme 30."
    [option_needs_count]="%s attend un nombre entier >= 0 : %s. Indiquez un nombre comme 30."
    [cancelled]="Annulé (fichier d'annulation %s)."
    [root_required]="Ce script exige les droits root (pkexec ou sudo). Lancez-le depuis le gestionnaire ou avec sudo."
    [command_missing]="Programme introuvable : %s. Installez-le puis réessayez."
    [compose_missing]="Docker Compose n'est pas installé. Lancez la préparation dans le gestionnaire ou installez Docker Compose."
    [compose_file_missing]="Fichier Docker Compose manquant : %s. Réinstallez le paquet de version."
    [secrets_failed]="root.env n'a pas pu être complété. Vérifiez que le dossier docker est accessible en écriture, puis réessayez."
    [mongo_tool_missing]="%s manque dans le conteneur %s, et aucune image de base de données n'est indiquée. Réinstallez le paquet de version."
    [folder_create_failed]="Le dossier %s n'a pas pu être créé. Vérifiez les droits et l'espace disque libre."
    [lock_file_unwritable]="Le fichier de verrou %s n'est pas accessible en écriture. Vérifiez les droits du dossier."
    [other_run_active]="Une autre exécution (%s) est encore en cours ; attendez qu'elle se termine, puis réessayez."
    [journal_dir_failed]="Le dossier de journal %s n'a pas pu être créé ; rien n'a été modifié. Vérifiez les droits et l'espace disque libre."
    [journal_write_failed_unchanged]="Le journal %s n'a pas pu être écrit ; rien n'a été modifié. Vérifiez l'espace disque libre, puis réessayez."
    [journal_write_failed]="Le journal %s n'a pas pu être écrit. Vérifiez l'espace disque libre."
    [journal_unwritable]="Journal non accessible en écriture. Vérifiez l'espace disque libre, puis réessayez."
    [interrupted_rolling_back]="Interrompu (SIG%s) ; l'état précédent est rétabli. Cela peut prendre quelques minutes."
    [interrupted]="Interrompu (SIG%s)."
    [db_container_not_running_backup]="Le conteneur de base de données %s ne tourne pas ; démarrez la pile avant la sauvegarde."
    [folder_backup_unreadable]="Le dossier %s n'a pas pu être sauvegardé : l'archive est illisible. Vérifiez le dossier de sauvegarde, puis réessayez."
    [folder_backup_failed]="Le dossier %s n'a pas pu être sauvegardé (tar : statut %s). Vérifiez les droits et l'espace disque libre."
    [db_backup_failed]="La sauvegarde de la base de données a échoué. Vérifiez que la pile fonctionne correctement, puis réessayez."
    [db_backup_empty]="La sauvegarde de la base de données est vide. Vérifiez que la pile fonctionne correctement, puis réessayez."
    [backup_zip_failed]="L'archive ZIP de la sauvegarde n'a pas pu être créée. Vérifiez l'espace libre dans le dossier de sauvegarde."
    [old_backup_delete_failed]="Une ancienne sauvegarde n'a pas pu être supprimée : %s. Supprimez-la à la main."
    [diagnostics_zip_failed]="Le fichier ZIP n'a pas pu être écrit : %s. Choisissez un emplacement accessible en écriture."
    [docker_dir_missing]="Dossier docker manquant : %s. Réinstallez le paquet de version."
    [root_env_template_missing]="Ni root.env ni root.env.example trouvé dans %s. Réinstallez le paquet de version."
    [no_image_archives]="Aucune archive d'images trouvée dans %s. Choisissez un paquet hors ligne avec images, ou démarrez en ligne."
    [image_archive_load_failed]="L'archive d'images n'a pas pu être chargée : %s. Vérifiez l'espace disque libre ou téléchargez à nouveau le paquet hors ligne."
    [folder_handover_failed]="Le dossier %s n'a pas pu être remis à l'utilisateur %s. Vérifiez les droits du dossier."
    [no_offline_packages]="Aucun paquet hors ligne adapté (.deb pour apt-get, .rpm pour dnf) dans %s. Choisissez un paquet hors ligne pour ce système ou préparez en ligne."
    [no_compose_package]="Les sources de paquets ne proposent aucun paquet Docker Compose. Installez Docker Compose à la main."
    [no_package_manager]="Aucun gestionnaire de paquets pris en charge (apt-get ou dnf). Installez Docker Engine et Docker Compose à la main."
    [offline_install_failed]="L'installation hors ligne des prérequis a échoué. Le journal donne les détails ; essayez en ligne."
    [install_failed]="L'installation des prérequis a échoué. Vérifiez la connexion Internet et les sources de paquets, puis réessayez."
    [docker_missing_after_install]="Docker est absent après l'installation. Installez Docker Engine à la main."
    [compose_missing_after_install]="Docker Compose est absent après l'installation. Installez Docker Compose à la main."
    [systemctl_start_failed]="systemctl n'a pas pu démarrer Docker."
    [service_start_failed]="service n'a pas pu démarrer Docker."
    [docker_not_running_after_start]="Docker ne tourne pas après le démarrage. Vérifiez « systemctl status docker » et redémarrez l'ordinateur."
    [docker_group_failed]="L'utilisateur %s n'a pas pu être ajouté au groupe docker. Ajoutez-le à la main (usermod -aG docker)."
    [rolling_back]="L'état précédent est rétabli ..."
    [restore_db_copy_back_failed]="La copie de sécurité de la base de données n'a pas pu être réappliquée."
    [folder_set_aside_failed]="Le dossier %s n'a pas pu être mis de côté."
    [folder_copy_back_failed]="Le dossier %s n'a pas pu être rétabli ; il se trouve dans %s."
    [file_copy_back_failed]="%s n'a pas pu être rétabli ; le fichier précédent se trouve dans %s."
    [stack_start_after_reset_failed]="La pile n'a pas pu être démarrée après le retour en arrière."
    [restore_reset_incomplete]="Le retour en arrière est incomplet. Les copies de sécurité se trouvent dans %s ; redémarrez le gestionnaire ou lancez « restore.sh --recover » dès que Docker tourne."
    [backup_folder_missing]="Dossier de sauvegarde introuvable : %s. Choisissez une sauvegarde existante."
    [backup_marker_missing]="La sauvegarde est incomplète ou n'a pas été créée par backup.sh (fichier de marquage .tarnis-backup manquant) : %s. Choisissez une autre sauvegarde."
    [db_container_not_running_restore]="Le conteneur de base de données %s ne tourne pas ; démarrez la pile avant la restauration."
    [restore_recover_failed]="La restauration interrompue n'a pas pu être annulée ; rien de nouveau n'a été lancé. Corrigez les erreurs ci-dessus et redémarrez le gestionnaire."
    [restore_unexpected]="Arrêt inattendu (statut %s) ; l'état précédent est rétabli ..."
    [backup_zip_damaged]="L'archive ZIP de la sauvegarde est endommagée. Choisissez une autre sauvegarde."
    [backup_no_database]="La sauvegarde ne contient pas de base de données (mongodb.archive) : %s. Choisissez une autre sauvegarde."
    [backup_archive_damaged]="L'archive %s de la sauvegarde est endommagée. Choisissez une autre sauvegarde."
    [backup_no_config]="La sauvegarde ne contient pas de fichiers de configuration (config/root.env, config/.env). Choisissez une autre sauvegarde."
    [backup_db_unreadable]="L'archive de base de données de la sauvegarde est illisible. Choisissez une autre sauvegarde."
    [backup_archive_unpack_failed]="L'archive %s n'a pas pu être décompressée. Vérifiez l'espace disque libre."
    [restore_db_copy_failed]="La copie de sécurité de la base de données a échoué ; rien n'a été modifié. Vérifiez que la pile fonctionne correctement, puis réessayez."
    [file_save_failed]="%s n'a pas pu être sauvegardé."
    [services_stop_failed]="Les services n'ont pas pu être arrêtés."
    [restore_db_failed]="La restauration de la base de données a échoué."
    [folder_replace_failed]="Le dossier %s n'a pas pu être remplacé."
    [file_restore_failed]="%s n'a pas pu être restauré."
    [restore_stack_start_failed]="La pile n'a pas pu être démarrée avec la sauvegarde restaurée."
    [offline_images_missing]="Ces images manquent pour le démarrage hors ligne : %s. Chargez d'abord les images du paquet hors ligne."
    [stack_start_failed]="La pile n'a pas pu être démarrée. Les lignes ci-dessus en donnent la cause ; vérifiez que Docker tourne."
    [stack_stop_failed]="La pile n'a pas pu être arrêtée. Vérifiez que Docker tourne, puis réessayez."
    [stack_unhealthy]="La pile Tarnis n'est pas en bon état. Les journaux des services cités en donnent la cause."
    [file_remove_failed]="%s n'a pas pu être supprimé."
    [image_reset_failed]="L'image %s n'a pas pu être ramenée à %s."
    [db_not_ready]="La base de données (%s) n'est pas prête."
    [data_copy_back_failed]="Les données n'ont pas pu être rétablies depuis %s."
    [stack_unhealthy_after_reset]="La pile n'est pas en bon état après le retour en arrière."
    [update_reset_incomplete]="Le retour en arrière de la mise à jour est incomplet. Les copies de la version précédente se trouvent dans %s. Corrigez les erreurs ci-dessus (Docker tourne-t-il ?), puis redémarrez le gestionnaire ou lancez « update.sh --recover » ; le retour en arrière sera alors repris."
    [update_reset_incomplete_data]="Le retour en arrière de la mise à jour est incomplet. Les copies de la version précédente et des données se trouvent dans %s et %s. Corrigez les erreurs ci-dessus (Docker tourne-t-il ?), puis redémarrez le gestionnaire ou lancez « update.sh --recover » ; le retour en arrière sera alors repris."
    [update_unexpected]="La mise à jour s'est arrêtée de façon inattendue (code de sortie %s) ; l'état d'avant la mise à jour est rétabli ..."
    [update_rolling_back]="L'état d'avant la mise à jour est rétabli ..."
    [update_failed_running]="La mise à jour a échoué ; les versions précédentes tournent de nouveau. Corrigez la cause ci-dessus et relancez la mise à jour."
    [update_failed_stopped]="La mise à jour a échoué ; l'état précédent est rétabli et la pile est arrêtée comme avant. Corrigez la cause ci-dessus et relancez la mise à jour."
    [update_failed_incomplete]="La mise à jour a échoué et le retour en arrière est incomplet (voir ci-dessus). Corrigez les erreurs citées et redémarrez le gestionnaire."
    [update_recover_failed]="La mise à jour interrompue n'a pas pu être annulée ; rien de nouveau n'a été lancé. Corrigez les erreurs ci-dessus et redémarrez le gestionnaire."
    [update_recovered]="Une mise à jour interrompue a été annulée ; les fichiers de la version précédente sont revenus. Relancez la mise à jour."
    [journal_no_previous]="Le journal %s ne contient aucune copie de la version précédente. Réinstallez le paquet de version."
    [deploy_copy_failed]="Les fichiers de déploiement n'ont pas pu être copiés dans le journal ; rien n'a été modifié. Vérifiez l'espace disque libre."
    [journal_dir_write_failed]="Le journal %s n'a pas pu être écrit."
    [previous_no_compose]="La copie de la version précédente ne contient pas de docker-compose.yml."
    [previous_images_failed]="Les images de la version précédente n'ont pas pu être déterminées."
    [db_for_backup_failed]="La base de données n'a pas pu être démarrée pour la sauvegarde ; rien n'a été modifié."
    [data_copy_failed]="La copie de sécurité des données a échoué ; la mise à jour n'a pas commencé."
    [update_backup_failed]="La sauvegarde avant la mise à jour a échoué ; la mise à jour n'a pas commencé."
    [db_stop_failed]="La base de données démarrée pour la sauvegarde n'a pas pu être arrêtée."
    [offline_images_load_failed]="Les images hors ligne n'ont pas pu être chargées."
    [images_pull_failed]="Les images n'ont pas pu être téléchargées."
    [stack_new_images_failed]="La pile n'a pas pu être démarrée avec les nouvelles images."
    [stack_unhealthy_after_update]="La pile n'est pas en bon état après la mise à jour."
)

declare -A _tarnis_msg_es=(
    [error_prefix]="ERROR"
    [option_needs_value]="La opción %s necesita un valor. Ejecute el script con un valor para esta opción."
    [unknown_option]="Opción desconocida: %s. Ejecute el script solo con sus propias opciones."
    [option_missing]="Falta la opción %s. Ejecute el script con esta opción."
    [option_needs_number]="%s necesita un número entero: %s. Indique un número como 30."
    [option_needs_count]="%s necesita un número entero >= 0: %s. Indique un número como 30."
    [cancelled]="Cancelado (archivo de cancelación %s)."
    [root_required]="Este script necesita permisos de root (pkexec o sudo). Inícielo desde el gestor o con sudo."
    [command_missing]="Programa no encontrado: %s. Instálelo y vuelva a intentarlo."
    [compose_missing]="Docker Compose no está instalado. Ejecute la preparación en el gestor o instale Docker Compose."
    [compose_file_missing]="Falta el archivo de Docker Compose: %s. Vuelva a instalar el paquete de versión."
    [secrets_failed]="No se pudo completar root.env. Compruebe que la carpeta docker admite escritura y vuelva a intentarlo."
    [mongo_tool_missing]="Falta %s en el contenedor %s y no se indica ninguna imagen de base de datos. Vuelva a instalar el paquete de versión."
    [folder_create_failed]="No se pudo crear la carpeta %s. Compruebe los permisos y el espacio libre en disco."
    [lock_file_unwritable]="No se puede escribir el archivo de bloqueo %s. Compruebe los permisos de la carpeta."
    [other_run_active]="Otra ejecución (%s) sigue activa; espere a que termine y vuelva a intentarlo."
    [journal_dir_failed]="No se pudo crear la carpeta de registro %s; no se ha cambiado nada. Compruebe los permisos y el espacio libre en disco."
    [journal_write_failed_unchanged]="No se pudo escribir el registro %s; no se ha cambiado nada. Compruebe el espacio libre en disco y vuelva a intentarlo."
    [journal_write_failed]="No se pudo escribir el registro %s. Compruebe el espacio libre en disco."
    [journal_unwritable]="No se puede escribir el registro. Compruebe el espacio libre en disco y vuelva a intentarlo."
    [interrupted_rolling_back]="Interrumpido (SIG%s); se restablece el estado anterior. Esto puede tardar unos minutos."
    [interrupted]="Interrumpido (SIG%s)."
    [db_container_not_running_backup]="El contenedor de base de datos %s no está en marcha; inicie la pila antes de la copia de seguridad."
    [folder_backup_unreadable]="No se pudo guardar la carpeta %s: el archivo no se puede leer. Compruebe la carpeta de copias y vuelva a intentarlo."
    [folder_backup_failed]="No se pudo guardar la carpeta %s (tar: estado %s). Compruebe los permisos y el espacio libre en disco."
    [db_backup_failed]="La copia de seguridad de la base de datos ha fallado. Compruebe que la pila funciona bien y vuelva a intentarlo."
    [db_backup_empty]="La copia de seguridad de la base de datos está vacía. Compruebe que la pila funciona bien y vuelva a intentarlo."
    [backup_zip_failed]="No se pudo crear el archivo ZIP de la copia. Compruebe el espacio libre en la carpeta de copias."
    [old_backup_delete_failed]="No se pudo borrar una copia antigua: %s. Bórrela a mano."
    [diagnostics_zip_failed]="No se pudo escribir el archivo ZIP: %s. Elija una ubicación con permiso de escritura."
    [docker_dir_missing]="Falta la carpeta docker: %s. Vuelva a instalar el paquete de versión."
    [root_env_template_missing]="No se encontró ni root.env ni root.env.example en %s. Vuelva a instalar el paquete de versión."
    [no_image_archives]="No se encontraron archivos de imágenes en %s. Elija un paquete sin conexión con imágenes o inicie en línea."
    [image_archive_load_failed]="No se pudo cargar el archivo de imágenes: %s. Compruebe el espacio libre o vuelva a descargar el paquete sin conexión."
    [folder_handover_failed]="No se pudo entregar la carpeta %s al usuario %s. Compruebe los permisos de la carpeta."
    [no_offline_packages]="No hay paquetes sin conexión adecuados (.deb para apt-get, .rpm para dnf) en %s. Elija un paquete sin conexión para este sistema o prepare en línea."
    [no_compose_package]="Las fuentes de paquetes no ofrecen ningún paquete de Docker Compose. Instale Docker Compose a mano."
    [no_package_manager]="No se encontró ningún gestor de paquetes compatible (apt-get o dnf). Instale Docker Engine y Docker Compose a mano."
    [offline_install_failed]="La instalación sin conexión de los requisitos ha fallado. El registro tiene los detalles; inténtelo en línea."
    [install_failed]="La instalación de los requisitos ha fallado. Compruebe la conexión a Internet y las fuentes de paquetes y vuelva a intentarlo."
    [docker_missing_after_install]="Docker no está disponible tras la instalación. Instale Docker Engine a mano."
    [compose_missing_after_install]="Docker Compose no está disponible tras la instalación. Instale Docker Compose a mano."
    [systemctl_start_failed]="systemctl no pudo iniciar Docker."
    [service_start_failed]="service no pudo iniciar Docker."
    [docker_not_running_after_start]="Docker no está en marcha tras el inicio. Revise \"systemctl status docker\" y reinicie el equipo."
    [docker_group_failed]="No se pudo añadir el usuario %s al grupo docker. Añádalo a mano (usermod -aG docker)."
    [rolling_back]="Se restablece el estado anterior ..."
    [restore_db_copy_back_failed]="No se pudo restablecer la copia de seguridad interna de la base de datos."
    [folder_set_aside_failed]="No se pudo apartar la carpeta %s."
    [folder_copy_back_failed]="No se pudo recuperar la carpeta %s; está en %s."
    [file_copy_back_failed]="No se pudo recuperar %s; el archivo anterior está en %s."
    [stack_start_after_reset_failed]="No se pudo iniciar la pila tras la reversión."
    [restore_reset_incomplete]="La reversión está incompleta. Las copias de seguridad internas están en %s; reinicie el gestor o ejecute \"restore.sh --recover\" cuando Docker esté en marcha."
    [backup_folder_missing]="No se encontró la carpeta de la copia: %s. Elija una copia existente."
    [backup_marker_missing]="La copia está incompleta o no se creó con backup.sh (falta el archivo de marca .tarnis-backup): %s. Elija otra copia."
    [db_container_not_running_restore]="El contenedor de base de datos %s no está en marcha; inicie la pila antes de la restauración."
    [restore_recover_failed]="No se pudo revertir la restauración interrumpida; no se ha iniciado nada nuevo. Corrija los errores indicados y reinicie el gestor."
    [restore_unexpected]="Interrupción inesperada (estado %s); se restablece el estado anterior ..."
    [backup_zip_damaged]="El archivo ZIP de la copia está dañado. Elija otra copia."
    [backup_no_database]="La copia no contiene base de datos (mongodb.archive): %s. Elija otra copia."
    [backup_archive_damaged]="El archivo %s de la copia está dañado. Elija otra copia."
    [backup_no_config]="La copia no contiene archivos de configuración (config/root.env, config/.env). Elija otra copia."
    [backup_db_unreadable]="El archivo de base de datos de la copia no se puede leer. Elija otra copia."
    [backup_archive_unpack_failed]="No se pudo descomprimir el archivo %s. Compruebe el espacio libre en disco."
    [restore_db_copy_failed]="La copia de seguridad interna de la base de datos ha fallado; no se ha cambiado nada. Compruebe que la pila funciona bien y vuelva a intentarlo."
    [file_save_failed]="No se pudo guardar %s."
    [services_stop_failed]="No se pudieron detener los servicios."
    [restore_db_failed]="La restauración de la base de datos ha fallado."
    [folder_replace_failed]="No se pudo sustituir la carpeta %s."
    [file_restore_failed]="No se pudo restaurar %s."
    [restore_stack_start_failed]="No se pudo iniciar la pila con la copia restaurada."
    [offline_images_missing]="Faltan estas imágenes para el inicio sin conexión: %s. Cargue primero las imágenes del paquete sin conexión."
    [stack_start_failed]="No se pudo iniciar la pila. Las líneas anteriores indican la causa; compruebe que Docker está en marcha."
    [stack_stop_failed]="No se pudo detener la pila. Compruebe que Docker está en marcha y vuelva a intentarlo."
    [stack_unhealthy]="La pila de Tarnis no está en buen estado. Los registros de los servicios indicados muestran la causa."
    [file_remove_failed]="No se pudo eliminar %s."
    [image_reset_failed]="No se pudo devolver la imagen %s a %s."
    [db_not_ready]="La base de datos (%s) no está lista."
    [data_copy_back_failed]="No se pudieron recuperar los datos desde %s."
    [stack_unhealthy_after_reset]="La pila no está en buen estado tras la reversión."
    [update_reset_incomplete]="La reversión de la actualización está incompleta. Las copias de la versión anterior están en %s. Corrija los errores indicados (¿está Docker en marcha?) y reinicie el gestor o ejecute \"update.sh --recover\"; la reversión se repetirá entonces."
    [update_reset_incomplete_data]="La reversión de la actualización está incompleta. Las copias de la versión anterior y de los datos están en %s y %s. Corrija los errores indicados (¿está Docker en marcha?) y reinicie el gestor o ejecute \"update.sh --recover\"; la reversión se repetirá entonces."
    [update_unexpected]="La actualización terminó de forma inesperada (código de salida %s); se restablece el estado anterior a la actualización ..."
    [update_rolling_back]="Se restablece el estado anterior a la actualización ..."
    [update_failed_running]="La actualización ha fallado; las versiones anteriores vuelven a funcionar. Corrija la causa indicada y vuelva a iniciar la actualización."
    [update_failed_stopped]="La actualización ha fallado; el estado anterior está restablecido y la pila sigue detenida como antes. Corrija la causa indicada y vuelva a iniciar la actualización."
    [update_failed_incomplete]="La actualización ha fallado y la reversión está incompleta (véase arriba). Corrija los errores indicados y reinicie el gestor."
    [update_recover_failed]="No se pudo revertir la actualización interrumpida; no se ha iniciado nada nuevo. Corrija los errores indicados y reinicie el gestor."
    [update_recovered]="Se revirtió una actualización interrumpida; los archivos de la versión anterior han vuelto. Inicie de nuevo la actualización."
    [journal_no_previous]="El registro %s no contiene copia de la versión anterior. Vuelva a instalar el paquete de versión."
    [deploy_copy_failed]="No se pudieron copiar los archivos de despliegue al registro; no se ha cambiado nada. Compruebe el espacio libre en disco."
    [journal_dir_write_failed]="No se pudo escribir el registro %s."
    [previous_no_compose]="La copia de la versión anterior no contiene docker-compose.yml."
    [previous_images_failed]="No se pudieron determinar las imágenes de la versión anterior."
    [db_for_backup_failed]="No se pudo iniciar la base de datos para la copia; no se ha cambiado nada."
    [data_copy_failed]="La copia de seguridad interna de los datos ha fallado; la actualización no se ha iniciado."
    [update_backup_failed]="La copia de seguridad previa a la actualización ha fallado; la actualización no se ha iniciado."
    [db_stop_failed]="No se pudo detener la base de datos iniciada para la copia."
    [offline_images_load_failed]="No se pudieron cargar las imágenes sin conexión."
    [images_pull_failed]="No se pudieron descargar las imágenes."
    [stack_new_images_failed]="No se pudo iniciar la pila con las nuevas imágenes."
    [stack_unhealthy_after_update]="La pila no está en buen estado tras la actualización."
)

declare -A _tarnis_msg_it=(
    [error_prefix]="ERRORE"
    [option_needs_value]="L'opzione %s richiede un valore. Esegui lo script con un valore per questa opzione."
    [unknown_option]="Opzione sconosciuta: %s. Esegui lo script solo con le sue opzioni."
    [option_missing]="Manca l'opzione %s. Esegui lo script con questa opzione."
    [option_needs_number]="%s richiede un numero intero: %s. Indica un numero come 30."
    [option_needs_count]="%s richiede un numero intero >= 0: %s. Indica un numero come 30."
    [cancelled]="Annullato (file di annullamento %s)."
    [root_required]="Questo script richiede i permessi di root (pkexec o sudo). Avvialo dal manager o con sudo."
    [command_missing]="Programma non trovato: %s. Installalo e riprova."
    [compose_missing]="Docker Compose non è installato. Esegui la preparazione nel manager o installa Docker Compose."
    [compose_file_missing]="Manca il file Docker Compose: %s. Reinstalla il pacchetto di rilascio."
    [secrets_failed]="Impossibile completare root.env. Verifica che la cartella docker sia scrivibile e riprova."
    [mongo_tool_missing]="%s manca nel container %s e non è indicata alcuna immagine del database. Reinstalla il pacchetto di rilascio."
    [folder_create_failed]="Impossibile creare la cartella %s. Verifica i permessi e lo spazio libero su disco."
    [lock_file_unwritable]="Il file di blocco %s non è scrivibile. Verifica i permessi della cartella."
    [other_run_active]="Un'altra esecuzione (%s) è ancora attiva; attendi che finisca, poi riprova."
    [journal_dir_failed]="Impossibile creare la cartella del journal %s; non è stato modificato nulla. Verifica i permessi e lo spazio libero su disco."
    [journal_write_failed_unchanged]="Impossibile scrivere il journal %s; non è stato modificato nulla. Verifica lo spazio libero su disco e riprova."
    [journal_write_failed]="Impossibile scrivere il journal %s. Verifica lo spazio libero su disco."
    [journal_unwritable]="Journal non scrivibile. Verifica lo spazio libero su disco e riprova."
    [interrupted_rolling_back]="Interrotto (SIG%s); viene ripristinato lo stato precedente. Può richiedere alcuni minuti."
    [interrupted]="Interrotto (SIG%s)."
    [db_container_not_running_backup]="Il container del database %s non è in esecuzione; avvia lo stack prima del backup."
    [folder_backup_unreadable]="Impossibile salvare la cartella %s: l'archivio non è leggibile. Verifica la cartella dei backup e riprova."
    [folder_backup_failed]="Impossibile salvare la cartella %s (tar: stato %s). Verifica i permessi e lo spazio libero su disco."
    [db_backup_failed]="Backup del database non riuscito. Verifica che lo stack funzioni correttamente e riprova."
    [db_backup_empty]="Il backup del database è vuoto. Verifica che lo stack funzioni correttamente e riprova."
    [backup_zip_failed]="Impossibile creare l'archivio ZIP del backup. Verifica lo spazio libero nella cartella dei backup."
    [old_backup_delete_failed]="Impossibile eliminare un vecchio backup: %s. Eliminalo a mano."
    [diagnostics_zip_failed]="Impossibile scrivere il file ZIP: %s. Scegli una posizione scrivibile."
    [docker_dir_missing]="Manca la cartella docker: %s. Reinstalla il pacchetto di rilascio."
    [root_env_template_missing]="Né root.env né root.env.example trovati in %s. Reinstalla il pacchetto di rilascio."
    [no_image_archives]="Nessun archivio di immagini trovato in %s. Scegli un pacchetto offline con immagini o avvia online."
    [image_archive_load_failed]="Impossibile caricare l'archivio di immagini: %s. Verifica lo spazio libero o scarica di nuovo il pacchetto offline."
    [folder_handover_failed]="Impossibile assegnare la cartella %s all'utente %s. Verifica i permessi della cartella."
    [no_offline_packages]="Nessun pacchetto offline adatto (.deb per apt-get, .rpm per dnf) in %s. Scegli un pacchetto offline per questo sistema o prepara online."
    [no_compose_package]="Le sorgenti dei pacchetti non offrono alcun pacchetto Docker Compose. Installa Docker Compose a mano."
    [no_package_manager]="Nessun gestore di pacchetti supportato (apt-get o dnf). Installa Docker Engine e Docker Compose a mano."
    [offline_install_failed]="L'installazione offline dei prerequisiti non è riuscita. Il log contiene i dettagli; prova online."
    [install_failed]="L'installazione dei prerequisiti non è riuscita. Verifica la connessione a Internet e le sorgenti dei pacchetti, poi riprova."
    [docker_missing_after_install]="Docker non è presente dopo l'installazione. Installa Docker Engine a mano."
    [compose_missing_after_install]="Docker Compose non è presente dopo l'installazione. Installa Docker Compose a mano."
    [systemctl_start_failed]="systemctl non è riuscito ad avviare Docker."
    [service_start_failed]="service non è riuscito ad avviare Docker."
    [docker_not_running_after_start]="Docker non è in esecuzione dopo l'avvio. Controlla \"systemctl status docker\" e riavvia il computer."
    [docker_group_failed]="Impossibile aggiungere l'utente %s al gruppo docker. Aggiungilo a mano (usermod -aG docker)."
    [rolling_back]="Viene ripristinato lo stato precedente ..."
    [restore_db_copy_back_failed]="Impossibile ripristinare la copia di sicurezza del database."
    [folder_set_aside_failed]="Impossibile mettere da parte la cartella %s."
    [folder_copy_back_failed]="Impossibile recuperare la cartella %s; si trova in %s."
    [file_copy_back_failed]="Impossibile recuperare %s; il file precedente si trova in %s."
    [stack_start_after_reset_failed]="Impossibile avviare lo stack dopo il ripristino."
    [restore_reset_incomplete]="Il ripristino è incompleto. Le copie di sicurezza si trovano in %s; riavvia il manager o esegui \"restore.sh --recover\" quando Docker è in esecuzione."
    [backup_folder_missing]="Cartella del backup non trovata: %s. Scegli un backup esistente."
    [backup_marker_missing]="Il backup è incompleto o non è stato creato con backup.sh (manca il file di marcatura .tarnis-backup): %s. Scegli un altro backup."
    [db_container_not_running_restore]="Il container del database %s non è in esecuzione; avvia lo stack prima del ripristino."
    [restore_recover_failed]="Impossibile annullare il ripristino interrotto; non è stato avviato nulla di nuovo. Correggi gli errori indicati e riavvia il manager."
    [restore_unexpected]="Interruzione imprevista (stato %s); viene ripristinato lo stato precedente ..."
    [backup_zip_damaged]="L'archivio ZIP del backup è danneggiato. Scegli un altro backup."
    [backup_no_database]="Il backup non contiene alcun database (mongodb.archive): %s. Scegli un altro backup."
    [backup_archive_damaged]="L'archivio %s del backup è danneggiato. Scegli un altro backup."
    [backup_no_config]="Il backup non contiene file di configurazione (config/root.env, config/.env). Scegli un altro backup."
    [backup_db_unreadable]="L'archivio del database del backup non è leggibile. Scegli un altro backup."
    [backup_archive_unpack_failed]="Impossibile estrarre l'archivio %s. Verifica lo spazio libero su disco."
    [restore_db_copy_failed]="Copia di sicurezza del database non riuscita; non è stato modificato nulla. Verifica che lo stack funzioni correttamente e riprova."
    [file_save_failed]="Impossibile salvare %s."
    [services_stop_failed]="Impossibile arrestare i servizi."
    [restore_db_failed]="Il ripristino del database non è riuscito."
    [folder_replace_failed]="Impossibile sostituire la cartella %s."
    [file_restore_failed]="Impossibile ripristinare %s."
    [restore_stack_start_failed]="Impossibile avviare lo stack con il backup ripristinato."
    [offline_images_missing]="Mancano queste immagini per l'avvio offline: %s. Carica prima le immagini del pacchetto offline."
    [stack_start_failed]="Impossibile avviare lo stack. Le righe precedenti indicano la causa; verifica che Docker sia in esecuzione."
    [stack_stop_failed]="Impossibile arrestare lo stack. Verifica che Docker sia in esecuzione e riprova."
    [stack_unhealthy]="Lo stack Tarnis non è in buono stato. I log dei servizi indicati mostrano la causa."
    [file_remove_failed]="Impossibile rimuovere %s."
    [image_reset_failed]="Impossibile riportare l'immagine %s a %s."
    [db_not_ready]="Il database (%s) non è pronto."
    [data_copy_back_failed]="Impossibile recuperare i dati da %s."
    [stack_unhealthy_after_reset]="Lo stack non è in buono stato dopo il ripristino."
    [update_reset_incomplete]="Il ripristino dell'aggiornamento è incompleto. Le copie della versione precedente si trovano in %s. Correggi gli errori indicati (Docker è in esecuzione?), poi riavvia il manager o esegui \"update.sh --recover\"; il ripristino verrà allora ripetuto."
    [update_reset_incomplete_data]="Il ripristino dell'aggiornamento è incompleto. Le copie della versione precedente e dei dati si trovano in %s e %s. Correggi gli errori indicati (Docker è in esecuzione?), poi riavvia il manager o esegui \"update.sh --recover\"; il ripristino verrà allora ripetuto."
    [update_unexpected]="L'aggiornamento si è interrotto inaspettatamente (codice di uscita %s); viene ripristinato lo stato precedente all'aggiornamento ..."
    [update_rolling_back]="Viene ripristinato lo stato precedente all'aggiornamento ..."
    [update_failed_running]="L'aggiornamento non è riuscito; le versioni precedenti sono di nuovo in esecuzione. Correggi la causa indicata e riavvia l'aggiornamento."
    [update_failed_stopped]="L'aggiornamento non è riuscito; lo stato precedente è ripristinato e lo stack è fermo come prima. Correggi la causa indicata e riavvia l'aggiornamento."
    [update_failed_incomplete]="L'aggiornamento non è riuscito e il ripristino è incompleto (vedi sopra). Correggi gli errori indicati e riavvia il manager."
    [update_recover_failed]="Impossibile annullare l'aggiornamento interrotto; non è stato avviato nulla di nuovo. Correggi gli errori indicati e riavvia il manager."
    [update_recovered]="Un aggiornamento interrotto è stato annullato; i file della versione precedente sono tornati. Avvia di nuovo l'aggiornamento."
    [journal_no_previous]="Il journal %s non contiene una copia della versione precedente. Reinstalla il pacchetto di rilascio."
    [deploy_copy_failed]="Impossibile copiare i file di deploy nel journal; non è stato modificato nulla. Verifica lo spazio libero su disco."
    [journal_dir_write_failed]="Impossibile scrivere il journal %s."
    [previous_no_compose]="La copia della versione precedente non contiene docker-compose.yml."
    [previous_images_failed]="Impossibile determinare le immagini della versione precedente."
    [db_for_backup_failed]="Impossibile avviare il database per il backup; non è stato modificato nulla."
    [data_copy_failed]="La copia di sicurezza dei dati non è riuscita; l'aggiornamento non è iniziato."
    [update_backup_failed]="Il backup prima dell'aggiornamento non è riuscito; l'aggiornamento non è iniziato."
    [db_stop_failed]="Impossibile arrestare il database avviato per il backup."
    [offline_images_load_failed]="Impossibile caricare le immagini offline."
    [images_pull_failed]="Impossibile scaricare le immagini."
    [stack_new_images_failed]="Impossibile avviare lo stack con le nuove immagini."
    [stack_unhealthy_after_update]="Lo stack non è in buono stato dopo l'aggiornamento."
)

# The text of a message in the current language, formatted with the arguments; no line end.
tarnis_msg() { # key [args...]
    local key=$1 text=
    shift
    case "$TARNIS_LANGUAGE" in
        en) text=${_tarnis_msg_en[$key]:-} ;;
        fr) text=${_tarnis_msg_fr[$key]:-} ;;
        es) text=${_tarnis_msg_es[$key]:-} ;;
        it) text=${_tarnis_msg_it[$key]:-} ;;
    esac
    [ -n "$text" ] || text=${_tarnis_msg_de[$key]:-$key}
    # shellcheck disable=SC2059 # the format is the table's text
    printf "$text" "$@"
}

tarnis_log_msg() { # key [args...]
    tarnis_log "$(tarnis_msg "$@")"
}

tarnis_error_msg() { # key [args...]
    tarnis_error "$(tarnis_msg "$@")"
}

tarnis_die_msg() { # key [args...]
    tarnis_die "$(tarnis_msg "$@")"
}

tarnis_usage_msg() { # key [args...]
    tarnis_usage_error "$(tarnis_msg "$@")"
}

tarnis_timestamp() {
    date '+%Y-%m-%d %H:%M:%S'
}

# A reader that went away (the manager was killed) must not end a run half-way: a failed write to
# standard output is ignored, and the log file still gets every line.
tarnis_log() {
    local line
    line="[$(tarnis_timestamp)] $*"
    printf '%s\n' "$line" 2>/dev/null || true
    if [ -n "$TARNIS_LOG_PATH" ]; then
        printf '%s\n' "$line" >>"$TARNIS_LOG_PATH" 2>/dev/null || true
    fi
}

tarnis_error() {
    local line
    line="[$(tarnis_timestamp)] $(tarnis_msg error_prefix): $*"
    printf '%s\n' "$line" >&2 2>/dev/null || true
    if [ -n "$TARNIS_LOG_PATH" ]; then
        printf '%s\n' "$line" >>"$TARNIS_LOG_PATH" 2>/dev/null || true
    fi
}

# tarnis_die message [exit code]
tarnis_die() {
    tarnis_error "$1"
    exit "${2:-1}"
}

tarnis_usage_error() {
    tarnis_die "$1" "$TARNIS_USAGE_EXIT_CODE"
}

# Fails with the usage code unless the option in $1 has a value in $2: tarnis_need_value "$@".
tarnis_need_value() {
    [ $# -ge 2 ] || tarnis_usage_msg option_needs_value "$1"
}

tarnis_set_log_path() {
    TARNIS_LOG_PATH=$1
    mkdir -p "$(dirname "$TARNIS_LOG_PATH")" 2>/dev/null || true
    if [ -z "$TARNIS_CANCEL_PATH" ] || [ "$_tarnis_cancel_from_log" -eq 1 ]; then
        TARNIS_CANCEL_PATH=$TARNIS_LOG_PATH.cancel
        _tarnis_cancel_from_log=1
    fi
}

# The whole option parsing of the scripts whose only option is --log-path.
tarnis_parse_log_path_only() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --log-path) tarnis_need_value "$@"; tarnis_set_log_path "$2"; shift ;;
            *) tarnis_usage_msg unknown_option "$1" ;;
        esac
        shift
    done
}

tarnis_set_cancel_path() {
    TARNIS_CANCEL_PATH=$1
    _tarnis_cancel_from_log=0
}

tarnis_cancel_requested() {
    [ -n "$TARNIS_CANCEL_PATH" ] && [ -e "$TARNIS_CANCEL_PATH" ]
}

# Ends the script with the cancelled code when its cancel file exists. Called between steps; inside
# the journalled part of a run the rollback runs first, as for a cancel signal.
tarnis_check_cancel() {
    if tarnis_cancel_requested; then
        if [ -n "${_tarnis_rollback_function:-}" ]; then
            _tarnis_on_interrupt TERM
        fi
        tarnis_error_msg cancelled "$TARNIS_CANCEL_PATH"
        exit "$TARNIS_CANCELLED_EXIT_CODE"
    fi
}

# Runs a long command while watching the cancel file every second; on cancel the command's process
# group is ended and the script exits with the cancelled code. Without a cancel file it just runs.
tarnis_run_cancellable() {
    if [ -z "$TARNIS_CANCEL_PATH" ]; then
        "$@"
        return
    fi
    tarnis_check_cancel
    set -m
    "$@" &
    local pid=$! status=0
    set +m
    # Its own process group: a signal to the script's group does not reach it (see _tarnis_on_interrupt).
    _tarnis_cancellable_pid=$pid
    while kill -0 "$pid" 2>/dev/null; do
        if tarnis_cancel_requested; then
            kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            tarnis_check_cancel
        fi
        sleep 1 &
        wait $! || true
    done
    wait "$pid" || status=$?
    _tarnis_cancellable_pid=
    tarnis_check_cancel
    return "$status"
}

tarnis_require_root() {
    [ "$(id -u)" -eq 0 ] || tarnis_die_msg root_required
}

tarnis_require_command() {
    command -v "$1" >/dev/null 2>&1 || tarnis_die_msg command_missing "$1${2:+ ($2)}"
}

# The compose program: the Docker CLI plugin, else the standalone docker-compose.
_tarnis_compose_base=()
tarnis_compose_base() {
    if [ ${#_tarnis_compose_base[@]} -eq 0 ]; then
        if docker compose version >/dev/null 2>&1; then
            _tarnis_compose_base=(docker compose)
        elif command -v docker-compose >/dev/null 2>&1; then
            _tarnis_compose_base=(docker-compose)
        else
            tarnis_die_msg compose_missing
        fi
    fi
}

tarnis_remote_enabled() {
    [ "${TARNIS_REMOTE_STACK_ENABLED:-false}" = true ]
}

# Runs compose in the deployment's docker folder (so that .env is read and root.env is found),
# with the remote-access profile when remote access is on.
tarnis_compose() {
    tarnis_compose_base
    local profile=()
    if tarnis_remote_enabled; then
        profile=(--profile remote)
    fi
    (cd "$TARNIS_DOCKER_DIR" && "${_tarnis_compose_base[@]}" -f docker-compose.yml "${profile[@]}" "$@")
}

# Compose with every profile, for commands that must reach optional services too (down, ps).
tarnis_compose_all() {
    tarnis_compose_base
    (cd "$TARNIS_DOCKER_DIR" && "${_tarnis_compose_base[@]}" -f docker-compose.yml --profile remote "$@")
}

tarnis_require_deployment() {
    [ -f "$TARNIS_DOCKER_DIR/docker-compose.yml" ] ||
        tarnis_die_msg compose_file_missing "$TARNIS_DOCKER_DIR/docker-compose.yml"
    tarnis_require_command docker
}

tarnis_ensure_secrets() {
    bash "$TARNIS_SCRIPTS_DIR/ensure-root-env-secrets.sh" || tarnis_die_msg secrets_failed
}

# The services compose would start now (remote ones only when remote access is on).
tarnis_desired_services() {
    tarnis_compose config --services
}

# Whether the named container exists and runs.
tarnis_container_running() {
    [ "$(docker inspect --format '{{.State.Running}}' "$1" 2>/dev/null)" = true ]
}

# The value of one KEY=value line of an env file (last one wins), without surrounding quotes.
tarnis_env_value() { # file key
    [ -f "$1" ] || return 0
    awk -v key="$2" '
        { sub(/\r$/, "") }
        index($0, key "=") == 1 { value = substr($0, length(key) + 2); found = 1 }
        END {
            if (found) {
                if (value ~ /^".*"$/ || value ~ /^'\''.*'\''$/) { value = substr(value, 2, length(value) - 2) }
                print value
            }
        }' "$1"
}

# Sets KEY=value in an env file, replacing the first line of that key (or appending), through a
# temporary file and a rename so that a reader never sees half a file. Keeps the file's mode.
tarnis_set_env_value() { # file key value
    local file=$1 tmp
    tmp=$(mktemp "$file.XXXXXX")
    if [ -f "$file" ]; then
        chmod --reference="$file" "$tmp" 2>/dev/null || true
    fi
    # The value travels in the environment, not on awk's command line.
    TARNIS_SET_VALUE=$3 awk -v key="$2" '
        BEGIN { value = ENVIRON["TARNIS_SET_VALUE"] }
        { sub(/\r$/, "") }
        !done && index($0, key "=") == 1 { print key "=" value; done = 1; next }
        { print }
        END { if (!done) print key "=" value }' "$file" >"$tmp" || {
        rm -f "$tmp"
        return 1
    }
    mv -f "$tmp" "$file"
}

# Copies a file through a temporary file beside the target and a rename.
tarnis_copy_atomic() { # source target [mode]
    local tmp
    tmp=$(mktemp "$2.XXXXXX") || return 1
    if ! cat "$1" >"$tmp"; then
        rm -f "$tmp"
        return 1
    fi
    chmod "${3:-644}" "$tmp" && mv -f "$tmp" "$2"
}

# Runs a shell script inside the database container (its own tools and its own environment, which
# holds the credentials from root.env); when the container lacks the tool, in a helper container of
# the database image that shares the container's network. Standard input and output pass through.
tarnis_mongo_run() { # container image tool script
    local container=$1 image=$2 tool=$3 script=$4
    if docker exec "$container" sh -c "command -v $tool" >/dev/null 2>&1; then
        docker exec -i "$container" sh -c "$script"
    else
        [ -n "$image" ] || tarnis_die_msg mongo_tool_missing "$tool" "$container"
        local env_args=()
        if [ -f "$TARNIS_DOCKER_DIR/root.env" ]; then
            env_args=(--env-file "$TARNIS_DOCKER_DIR/root.env")
        fi
        docker run --rm -i --network "container:$container" "${env_args[@]}" --entrypoint sh "$image" -c "$script"
    fi
}

# The shell text that authenticates the database tools as the administrator of root.env. The
# password goes into a private configuration file inside the container, never onto a command line;
# the text sets the positional parameters to the tool's options and removes the file at its end.
# shellcheck disable=SC2034 # used by the scripts that source this file
TARNIS_MONGO_AUTH_SNIPPET=$(
    cat <<'EOF'
set --
if [ -n "${MONGO_INITDB_ROOT_USERNAME:-}" ] && [ -n "${MONGO_INITDB_ROOT_PASSWORD:-}" ]; then
    umask 077
    cfg=$(mktemp /tmp/tarnis-mongo.XXXXXX)
    trap 'rm -f "$cfg"' EXIT
    { printf "password: '"; printf '%s' "$MONGO_INITDB_ROOT_PASSWORD" | sed "s/'/''/g"; printf "'\n"; } >"$cfg"
    set -- "--config=$cfg" "--username=$MONGO_INITDB_ROOT_USERNAME" --authenticationDatabase=admin
fi
EOF
)

# ---------------------------------------------------------------------------------------------
# Runs that change live data (restore, update) end in one of two states whatever stops them: done,
# or everything as before with the stack running again.
#
# Such a run holds an exclusive lock on <recovery root>/<kind>.lock for its whole life (children
# inherit it, so an orphaned step still counts as running), and keeps a journal folder
# <recovery root>/<kind>/ from its first change of live data until the outcome is certain. The
# folder holds the journal (key=value lines), the safety copies and whatever the rollback needs;
# nothing else ever deletes it. On success, or once a rollback is finished, the folder goes and
# <kind>.last records the outcome.
#
# A cancel (SIGTERM to the group), a hang-up or an interrupt inside the journalled part runs the
# script's rollback once, with those signals ignored from then on, and ends with the cancelled code.
# A reader that went away (SIGPIPE) changes nothing: the run goes on and writes to its log file only.
# A run killed outright leaves the folder behind with its lock free; "<script> --recover" (which the
# manager runs when it finds one) rolls it back, or finishes what was already committed.
TARNIS_RECOVERY_ROOT=${TARNIS_RECOVERY_ROOT:-$HOLLOWMARK_ROOT/.tarnis-recovery}
TARNIS_JOURNAL_KIND=
TARNIS_JOURNAL_DIR=
_tarnis_rollback_function=
_tarnis_rolling_back=0

# The journal folder of a kind; it exists only while a run of that kind is unfinished.
tarnis_journal_path() { # kind
    printf '%s/%s' "$TARNIS_RECOVERY_ROOT" "$1"
}

# Takes the run lock of `kind` on file descriptor 9, waiting up to `wait_seconds` (0: not at all)
# for a run that still holds it. Dies with a clear message when another run keeps it.
tarnis_lock_run() { # kind [wait_seconds]
    tarnis_require_command flock "util-linux"
    mkdir -p "$TARNIS_RECOVERY_ROOT" || tarnis_die_msg folder_create_failed "$TARNIS_RECOVERY_ROOT"
    chmod 700 "$TARNIS_RECOVERY_ROOT" 2>/dev/null || true
    exec 9>>"$TARNIS_RECOVERY_ROOT/$1.lock" || tarnis_die_msg lock_file_unwritable "$TARNIS_RECOVERY_ROOT/$1.lock"
    if ! flock -w "${2:-0}" 9; then
        tarnis_die_msg other_run_active "$1"
    fi
    TARNIS_JOURNAL_KIND=$1
    TARNIS_JOURNAL_DIR=$(tarnis_journal_path "$1")
}

tarnis_journal_exists() {
    [ -f "$TARNIS_JOURNAL_DIR/journal" ]
}

# Creates the journal folder (private: it holds copies of the secrets) with its first entries.
tarnis_journal_begin() {
    rm -rf "$TARNIS_JOURNAL_DIR"
    mkdir -p "$TARNIS_JOURNAL_DIR" || tarnis_die_msg journal_dir_failed "$TARNIS_JOURNAL_DIR"
    chmod 700 "$TARNIS_JOURNAL_DIR"
    {
        echo "kind=$TARNIS_JOURNAL_KIND"
        echo "pid=$$"
        echo "started=$(date +%s)"
        echo "phase=prepared"
    } >"$TARNIS_JOURNAL_DIR/journal.new" || tarnis_die_msg journal_write_failed_unchanged "$TARNIS_JOURNAL_DIR/journal"
    tarnis_sync_file "$TARNIS_JOURNAL_DIR/journal.new"
    mv -f "$TARNIS_JOURNAL_DIR/journal.new" "$TARNIS_JOURNAL_DIR/journal" ||
        tarnis_die_msg journal_write_failed_unchanged "$TARNIS_JOURNAL_DIR/journal"
}

# Flushes one file to disk, so that a journal entry survives a power loss; best effort where the
# coreutils are too old for a file argument.
tarnis_sync_file() {
    sync "$1" 2>/dev/null || true
}

tarnis_journal_get() { # key
    tarnis_env_value "$TARNIS_JOURNAL_DIR/journal" "$1"
}

# Records one entry; the journal is replaced as a whole, so a reader sees the old or the new one.
tarnis_journal_set() { # key value
    tarnis_set_env_value "$TARNIS_JOURNAL_DIR/journal" "$1" "$2" || {
        tarnis_error_msg journal_write_failed "$TARNIS_JOURNAL_DIR/journal"
        return 1
    }
    tarnis_sync_file "$TARNIS_JOURNAL_DIR/journal"
}

# Records the outcome of the last run of this kind and removes the journal folder.
tarnis_journal_finish() { # outcome: completed | rolled-back | rollback-failed
    local last=$TARNIS_RECOVERY_ROOT/$TARNIS_JOURNAL_KIND.last
    if printf 'outcome=%s\nfinished=%s\n' "$1" "$(date +%s)" >"$last.new"; then
        mv -f "$last.new" "$last" || true
    fi
    if [ "$1" != rollback-failed ]; then
        rm -rf "$TARNIS_JOURNAL_DIR"
    fi
}

# The outcome that the last finished run of `kind` recorded, or nothing.
tarnis_last_outcome() { # kind
    tarnis_env_value "$TARNIS_RECOVERY_ROOT/$1.last" outcome
}

_tarnis_on_interrupt() { # signal name
    if [ "$1" = PIPE ]; then
        exec >/dev/null 2>&1
        return 0
    fi
    [ "$_tarnis_rolling_back" -eq 0 ] || return 0
    trap '' TERM HUP INT
    # A command run by tarnis_run_cancellable is ended first, so that nothing of the run goes on
    # beside the rollback (a pull that still moves an image tag, say).
    if [ -n "${_tarnis_cancellable_pid:-}" ]; then
        kill -TERM -- "-$_tarnis_cancellable_pid" 2>/dev/null || kill -TERM "$_tarnis_cancellable_pid" 2>/dev/null || true
        wait "$_tarnis_cancellable_pid" 2>/dev/null || true
        _tarnis_cancellable_pid=
    fi
    if [ -n "$_tarnis_rollback_function" ] && tarnis_journal_exists; then
        _tarnis_rolling_back=1
        tarnis_error_msg interrupted_rolling_back "$1"
        "$_tarnis_rollback_function" || true
    else
        tarnis_error_msg interrupted "$1"
    fi
    exit "$TARNIS_CANCELLED_EXIT_CODE"
}

# From here on a cancel, hang-up or interrupt runs `rollback_function` (once) before the script
# ends; the function reads the journal to see how far the run came. SIGPIPE is taken care of for
# the whole run by tarnis_guard_signals.
tarnis_protect_with() { # rollback_function
    _tarnis_rollback_function=$1
}

# Installs the signal handling described above. Call once, right after the options are read.
tarnis_guard_signals() {
    local signal
    for signal in TERM HUP INT PIPE; do
        # shellcheck disable=SC2064 # the signal name is fixed now
        trap "_tarnis_on_interrupt $signal" "$signal"
    done
}
