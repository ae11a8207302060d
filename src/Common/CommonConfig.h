// Configuration shared by the daemon and the agent: the HID-driver-disabled marker.
#pragma once

class CommonConfig {
public:
    CommonConfig() = delete;

    // True when anything exists at the marker path (a symbolic link counts
    // when its target exists). Content and kind never matter.
    static bool IsHIDDriverDisabled();
};
