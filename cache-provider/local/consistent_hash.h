#pragma once

// The ring lives in common/ so that both caches share one definition.
#include "common/consistent_hash.h"
