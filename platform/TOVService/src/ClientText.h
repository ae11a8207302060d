// Text a client names things with (serials, object ids, identities, hints):
// it ends up in listings, tool output and the log, so it may hold no control
// characters, C0, DEL or C1 (as UTF-8), that could forge lines or drive a
// terminal.
#pragma once

#include "OrvexSystem/TextChecks.h"

namespace OrvexTOV {

using OrvexSystem::Text::HoldsControlCharacters;

} // namespace OrvexTOV
