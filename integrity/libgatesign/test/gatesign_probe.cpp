// A program on libgatesign for the tests that drive it from outside:
//   gatesign_probe log LEVEL TEXT   logMessage(LEVEL, "%s", TEXT)
//   gatesign_probe level            currentLogLevel() twice, one line each
//   gatesign_probe auth             do_Auth: "result R id 0x... class N pages P"

#include "gatesign/gatesign.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "log") == 0) {
        logMessage(static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10)), "%s", argv[3]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "level") == 0) {
        std::printf("%d\n", currentLogLevel());
        std::printf("%d\n", currentLogLevel());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "auth") == 0) {
        CpldDevice device{};
        const int rc = do_Auth(&device);
        std::printf("result %d id 0x%08X class %d pages %d\n", rc, device.device_id,
                    device.device_num, device.nvcm0_pages);
        return 0;
    }
    std::fprintf(stderr, "usage: gatesign_probe log LEVEL TEXT | level | auth\n");
    return 2;
}
