#include "core/settings.h"

namespace brenvik {

// Set by the build from the checkout it was configured in.
const std::string APP_VERSION = BRENVIK_VERSION;

}  // namespace brenvik
