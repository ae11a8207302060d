// The pen registry's settings, taken from the service's.
#pragma once

#include "PenRegistry.h"
#include "TovService.h"

namespace OrvexTOV {

RegistrySettings RegistrySettingsFrom(const TovServiceSettings& settings);

} // namespace OrvexTOV
