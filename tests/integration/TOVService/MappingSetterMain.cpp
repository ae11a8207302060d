// Another user's mapping manager for the samples tests: sets a stylus
// mapping (half the page, turned by 90 degrees) and keeps its connection
// until its input ends:
//   tov_mapping_setter    (prints "ready" once the mapping is set)
#include <cstdio>
#include <iostream>
#include <string>

#include "OrvexTOVAPI.h"

int main()
{
    unsigned int manager = 0;
    pen_library_mapping_t mapping {};
    mapping.area_width = PEN_SAMPLE_PAGE_WIDTH / 2;
    mapping.area_height = PEN_SAMPLE_PAGE_HEIGHT / 2;
    mapping.rotation = 90;
    mapping.pressure_curve[2] = mapping.pressure_curve[3] = 100;
    if (PenLibraryCreatePenManager(&manager) || PenLibraryInitPenManager(manager)
        || PenLibrarySetMapping(manager, &mapping)) {
        const char* details = PenLibraryGetLastErrorDetails();
        std::fprintf(stderr, "setting the mapping failed: %s\n", details ? details : "");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) { }
    PenLibraryDestroyPenManager(manager);
    return 0;
}
