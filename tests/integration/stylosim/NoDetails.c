/* Preloaded into stylosim by a test: the library's failures then come
 * without details, as they may from any library build. */
#include <stddef.h>

const char* OrvexPenEmulatorGetLastErrorDetails(void) { return NULL; }
