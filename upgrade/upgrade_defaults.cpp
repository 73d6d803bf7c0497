#include "upgrade/upgrade_defaults.h"

namespace upgrade {

std::string DefaultPassword() { return REMOTE_UPGRADE_DEFAULT_PASSWORD; }

}  // namespace upgrade
