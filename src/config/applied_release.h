#pragma once

#include <QString>

namespace tarnis {

// The copy of the last release package whose update the manager applied, kept in the manager's own
// state folder ("release/Release.zip" beside the runtime state). Repair, continue installation,
// offline installation and restore stage the package that resolve_release_zip_path gives, which
// prefers this copy to the package that ships with the manager: staging an older package after an
// update would bring back an older database image that cannot open the newer data files.
QString applied_release_zip_path();

// Keeps a copy of `release_zip_path` as the applied package (written beside it and renamed into
// place). The failure's text, or an empty text.
QString keep_applied_release_zip(const QString& release_zip_path);

} // namespace tarnis
