#include "OrvexSystem/ThreadName.h"

#include <pthread.h>

#include <string>

namespace OrvexSystem {

void NameThisThread(const char* name)
{
    const std::string cut = std::string(name).substr(0, 15); // the kernel's limit, without the NUL
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

} // namespace OrvexSystem
