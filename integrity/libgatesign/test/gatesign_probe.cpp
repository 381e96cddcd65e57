// A program on libgatesign for the tests that drive it from outside:
//   gatesign_probe log LEVEL TEXT   logMessage(LEVEL, "%s", TEXT)
//   gatesign_probe logif LEVEL TEXT logLeveledMessage(LEVEL, "%s", TEXT)
//   gatesign_probe level            currentLogLevel() twice, one line each
//   gatesign_probe auth             do_Auth: "result R id 0x... class N pages P"
//   gatesign_probe pem              pem_auth of the secondary CPLD: "result R", then
//                                   get_pem_device_id: "device D id 0x... class N pages P U"
//   gatesign_probe lock             cpld_run_lock(0), its result as the exit status
//   gatesign_probe busy             cpld_update_shm_check_n_set(), its result as the exit status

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
    if (argc == 4 && std::strcmp(argv[1], "logif") == 0) {
        logLeveledMessage(static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10)), "%s",
                          argv[3]);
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
    if (argc == 2 && std::strcmp(argv[1], "pem") == 0) {
        std::printf("result %d\n", pem_auth(0));
        CpldDevice device{};
        const int rc = get_pem_device_id(&device);
        std::printf("device %d id 0x%08X class %d pages %d %d\n", rc, device.device_id,
                    device.device_num, device.nvcm0_pages, device.nvcm1_pages);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "lock") == 0) {
        return cpld_run_lock(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "busy") == 0) {
        return cpld_update_shm_check_n_set();
    }
    std::fprintf(stderr,
                 "usage: gatesign_probe log LEVEL TEXT | level | auth | pem | lock | busy\n");
    return 2;
}
