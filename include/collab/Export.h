#pragma once

// Marks what libcollab exports; everything else in the library stays hidden.
#if defined(COLLAB_BUILDING_LIBRARY)
#define COLLAB_API __attribute__((visibility("default")))
#else
#define COLLAB_API
#endif
