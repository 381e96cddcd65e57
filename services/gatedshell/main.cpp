// gatedshell: the restricted shell for service access.
//
//     gatedshell                 interactive: "ipmitool> " prompts
//     gatedshell ANY COMMAND     runs COMMAND once and ends with its status

#include "gatedshell.hpp"

#include <cstdio>
#include <new>

int main(int argc, char* argv[])
{
    try {
        bmc::gatedshell::Shell shell;
        if (argc == 3 && argv[2] != nullptr) {
            return shell.once(argv[2]);
        }
        return shell.interactive(stdin);
    } catch (const std::bad_alloc&) {
        std::printf("Unable to allocate resources\n");
        return 255;
    }
}
