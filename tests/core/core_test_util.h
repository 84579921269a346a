#pragma once
// Small helpers shared by the core tests: temporary folders and scoped
// environment variables.

#include "common/scoped_env.h"
#include "common/temp_dir.h"
