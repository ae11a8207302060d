/*
 * Turns the text of the stylus configuration into a mapping for the pen library.
 * ParseMappingConfig starts from the defaults and goes through the text line by line, trimming
 * each, splitting it at the first equals sign and checking the value for its key. A value reaches
 * the mapping once it has passed its checks, so a rejected line leaves the earlier setting in
 * place and adds a problem. When a key is repeated, the last valid line wins.
 */
#include "MappingConfig.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace OrvexMappingManager {

namespace {

// Stripping '\r' lets files with Windows line ends parse as well.
std::string Trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The comma expression stores the flag and then returns true; for other words `out` keeps its
// value.
bool Flag(const std::string& value, uint8_t& out)
{
    if (value == "true" || value == "yes" || value == "1")
        return out = 1, true;
    if (value == "false" || value == "no" || value == "0")
        return out = 0, true;
    return false;
}

} // namespace

std::filesystem::path MappingConfigPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::filesystem::path(config) / "orvex" / "stylus.conf";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "orvex" / "stylus.conf";
}

pen_library_mapping_t ParseMappingConfig(const std::string& text, std::vector<std::string>& problems)
{
    pen_library_mapping_t m {};
    m.area_width = PEN_SAMPLE_PAGE_WIDTH;
    m.area_height = PEN_SAMPLE_PAGE_HEIGHT;
    m.pressure_curve[2] = m.pressure_curve[3] = 100;
    std::istringstream lines(text);
    std::string line;
    // Counts blank and comment lines too, so that the numbers in the problems match the user's
    // file.
    for (int number = 1; std::getline(lines, line); ++number) {
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        // Without an equals sign the whole line is the key and the value is empty, so a known key
        // is then reported as invalid.
        const auto equals = line.find('=');
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
        std::istringstream in(value);
        bool ok = false;
        if (key == "area") { // x y width height, in mm
            double x, y, w, h;
            // Reaching the end after optional blanks proves nothing follows: "0 0 100 50 x" is
            // refused.
            if (in >> x >> y >> w >> h && (in >> std::ws).eof()) {
                pen_library_mapping_t next = m;
                // Millimetres become hundredths: 10.5 is stored as 1050. The limits below are
                // checked on these rounded numbers, in a copy, so a refused area changes none of
                // the four fields.
                next.area_x = int32_t(std::lround(x * 100));
                next.area_y = int32_t(std::lround(y * 100));
                next.area_width = int32_t(std::lround(w * 100));
                next.area_height = int32_t(std::lround(h * 100));
                ok = x >= 0 && y >= 0 && w > 0 && h > 0 && next.area_x + next.area_width <= PEN_SAMPLE_PAGE_WIDTH
                    && next.area_y + next.area_height <= PEN_SAMPLE_PAGE_HEIGHT;
                if (ok)
                    m = next;
            }
        } else if (key == "rotation") {
            int degrees;
            ok = (in >> degrees) && (in >> std::ws).eof() && degrees >= 0 && degrees <= 270 && degrees % 90 == 0;
            if (ok)
                m.rotation = uint16_t(degrees);
        } else if (key == "left-handed") {
            ok = Flag(value, m.left_handed);
        } else if (key == "keep-aspect") {
            ok = Flag(value, m.keep_aspect);
        } else if (key == "aspect") { // W:H of the screen
            unsigned w = 0, h = 0;
            char colon = 0;
            // "16:9" reads as 16, ':' and 9; a zero on either side is refused.
            ok = (in >> w >> colon >> h) && colon == ':' && w > 0 && h > 0 && (in >> std::ws).eof();
            if (ok) {
                m.aspect_width = w;
                m.aspect_height = h;
            }
        } else if (key == "pressure-curve") {
            int p[4];
            ok = (in >> p[0] >> p[1] >> p[2] >> p[3]) && (in >> std::ws).eof();
            for (int v : p)
                ok = ok && v >= 0 && v <= 100;
            if (ok)
                for (int i = 0; i < 4; ++i)
                    m.pressure_curve[i] = uint8_t(p[i]);
        } else if (key == "tip-threshold") {
            int threshold;
            ok = (in >> threshold) && (in >> std::ws).eof() && threshold >= 0 && threshold <= PEN_SAMPLE_PRESSURE_MAX;
            if (ok)
                m.tip_threshold = uint16_t(threshold);
        } else {
            problems.push_back("line " + std::to_string(number) + ": unknown key '" + key + "'");
            // Skips the check below, which would report the same line twice.
            continue;
        }
        if (!ok)
            problems.push_back("line " + std::to_string(number) + ": '" + value + "' is not a valid " + key);
    }
    return m;
}

} // namespace OrvexMappingManager
