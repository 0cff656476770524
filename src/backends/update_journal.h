#pragma once

// The update's journal as the manager opens it. An update changes the deploy files before the
// update script runs (the release is staged, the scripts refreshed, the pinned tags written), so
// the copy of what it replaces is taken here, before any of that: "<recovery root>/update/" holds
// "previous/docker" (the deploy folder's docker files without the offline images and installers)
// and "previous/scripts" (the scripts folder), and a journal file in the update script's key=value
// format with the phase "staged". The update script takes the journal over and rolls back from it;
// when the script never takes it (a failure or a cancel before it ran, a restart in between), the
// manager puts the copy back itself. A journal left by a manager that was killed is found at the
// next start like any other and rolled back by "update.sh --recover".

#include "backends/command_result.h"
#include "config/app_config.h"

#include <QString>

namespace tarnis {

// The journal folder of the update: <installation root>/.tarnis-recovery/update.
QString update_journal_dir(const AppConfig& config);

// The copy of the previous release for one update operation. begin() before the first change of a
// deploy file; settle() once the operation's outcome is known.
class PreviousReleaseCopy {
public:
    explicit PreviousReleaseCopy(AppConfig config);

    // Opens the journal with the copy. Nothing to copy on a host without a compose file (a first
    // installation has no previous release). A journal of an earlier operation that the update
    // script never took over is put back first; one that the script took over belongs to an
    // unfinished update and stops the operation before anything changes. The failure's text, or
    // an empty text.
    QString begin(const OutputCallback& output_callback = {});

    // Whether begin() opened a journal (there was a previous release to copy).
    bool begun() const { return _begun; }

    // Ends this operation's part: when the update script has taken the journal over, it is the
    // script's; otherwise the staged files stay when `completed`, else the copy is put back. The
    // result comes back with what was done added: a line on stdout, or on failure an error naming
    // where the copy lies (the journal then stays for the next start's recovery).
    CommandResult settle(const CommandResult& result, bool completed,
                         const OutputCallback& output_callback = {});

private:
    const AppConfig _config;
    bool _begun = false;
};

} // namespace tarnis
