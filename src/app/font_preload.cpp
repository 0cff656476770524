#include "app/font_preload.h"

#include <system_error>

#ifdef TARNIS_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace tarnis {

FontConfigurationPreload::FontConfigurationPreload() {
#ifdef TARNIS_HAVE_FONTCONFIG
    try {
        // FcInit loads the default configuration once per process and is safe to race with the
        // same call from Qt's font database; whichever comes second finds it loaded.
        _thread = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to spare: the font database loads the configuration itself when first asked.
    }
#endif
}

FontConfigurationPreload::~FontConfigurationPreload() {
    if (_thread.joinable()) {
        _thread.join();
    }
}

} // namespace tarnis
