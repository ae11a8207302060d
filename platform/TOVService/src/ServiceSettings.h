// The pen roster's settings, taken from the service's.
#pragma once

#include "PenRoster.h"
#include "TovService.h"

namespace OrvexTOV {

RosterSettings RosterSettingsFrom(const TovServiceSettings& settings);

} // namespace OrvexTOV
