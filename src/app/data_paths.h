#pragma once
// Where the application keeps its data, set up the same way for the window
// and the headless agent. Qt Core only.

#include "core/settings.h"

namespace brenvik {

// The application's name, version and organisation, process-wide (they may
// be set before the application object exists); the data directory
// depends on them.
void set_app_identity();

// Sets HOME when only the password database knows it and the application's
// identity, then resolves and creates the data directory and clears it of
// temporaries a killed writer left. Throws StateError without a home
// folder, OsError when the data directory cannot be created.
Paths resolve_data_paths();

}  // namespace brenvik
