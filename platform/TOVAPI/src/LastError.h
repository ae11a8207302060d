// The per-thread details of the last failing call, one slot per half of the API.
#pragma once

#include <string>

namespace OrvexTOV {

class LastError {
public:
    void Clear() { set_ = false; }
    void Set(std::string details)
    {
        details_ = std::move(details);
        set_ = !details_.empty();
    }
    const char* Get() const { return set_ ? details_.c_str() : nullptr; }

private:
    std::string details_;
    bool set_ = false;
};

} // namespace OrvexTOV
