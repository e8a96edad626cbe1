/*
 * Holds the one process-wide Settings, built on the first GetSettings call.
 */
#include "rpc/settings.h"

namespace rpc {

Settings& GetSettings() {
    static Settings settings;
    return settings;
}

}  // namespace rpc
