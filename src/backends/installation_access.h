#pragma once

// Who may write an installation on Linux: the preparation and the staging of the root helper run as root and
// hand the installation's folders to the user who asked for them, so that the manager and the
// deployment scripts work without root afterwards; the installation check asks whether they can.

#include <QString>

namespace tarnis {

// Whether `folder` (an absolute path) is one that the system or other users own as a whole: the file
// system root and every folder directly below it, everything below /usr, /etc, /boot, /dev, /proc,
// /sys and /run, and the folders directly below /var, /home, /mnt and /media (system data, someone's
// home, a mounted drive). The owner of such a folder is never changed for an installation, whatever
// the settings name. A relative path counts as one too: it names no folder of its own.
bool is_system_folder(const QString& folder);

enum class HandOver {
    Done,
    // Left alone on purpose:
    SystemFolder,
    ThroughLink, // the path is a link or leads through one
    NotAFolder,  // missing, or not a folder
    Failed,
};

struct HandOverResult {
    HandOver outcome = HandOver::Done;
    // Why the change failed (Failed only).
    QString error;
};

// Gives the folder itself to the user and group, not what it holds: the data below it belongs to
// whoever wrote it (the stack's containers write there under ids of their own). A system folder, a
// path that is or passes through a link, and anything but a folder are left alone.
HandOverResult hand_over_folder(const QString& folder, unsigned uid, unsigned gid);

// Whether the user who runs the manager may create, rename and remove entries in `folder`: it is a
// folder with write and search permission for the process (access lists and read-only mounts count).
bool folder_writable_by_current_user(const QString& folder);

// Whether the user who runs the manager could create the missing folder `folder`: the nearest
// folder above it that exists is writable for them.
bool folder_creatable_by_current_user(const QString& folder);

// Whether `folder` lies below `root` (both cleaned, compared as written: links are not resolved).
// Windows paths: pass them with "/" separators and Qt::CaseInsensitive.
bool folder_is_below(const QString& folder, const QString& root, Qt::CaseSensitivity name_case = Qt::CaseSensitive);

} // namespace tarnis
