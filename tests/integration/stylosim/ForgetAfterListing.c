/* Preloaded into stylosim by a test: the first pen of every listing is
 * forgotten as soon as the listing is back, as another client may do while
 * stylosim reads the pens one by one. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include "OrvexTOVAPI.h"

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPens(
    OrvexPenEmulatorHandle handle, OrvexPenEmulatorPenHandle** pens, uint32_t* count)
{
    typedef _OrvexPenEmulatorStatus (*GetPens)(OrvexPenEmulatorHandle, OrvexPenEmulatorPenHandle**, uint32_t*);
    const GetPens real = (GetPens)dlsym(RTLD_NEXT, "OrvexPenEmulatorGetPens");
    const _OrvexPenEmulatorStatus status = real(handle, pens, count);
    if (status == OrvexPenEmulatorStatusSuccess && *count > 0)
        OrvexPenEmulatorPenForget((*pens)[0]);
    return status;
}
