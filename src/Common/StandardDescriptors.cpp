// Opens descriptors 0, 1 and 2 on /dev/null when a program of the system is
// started with any of them closed. Otherwise the first file or socket the
// program opens takes that number: the tools would read the pen service's
// frames as keyboard input or write their text into its socket.
//
// It runs from the executable's pre-initialisers, which the dynamic loader
// calls before any constructor, those of the linked libraries included, so
// no static initialiser opens anything first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

void OpenStandardDescriptors(int, char**, char**)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is `fd`: the ones below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            // Without /dev/null the program cannot run safely; nothing can be said, as there is nowhere to say it.
            ::_exit(127);
        }
    }
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const OpenStandardDescriptorsFirst)(int, char**, char**)
    = OpenStandardDescriptors;

} // namespace
