// Runs a program to its end and prints its wall time and peak resident
// memory: "<seconds> <kB>", or its exit status on failure.
//
//     scrubfirm_measure [--stdout FILE] PROGRAM [ARG...]
//
// With --stdout the program's standard output goes to FILE.
//
// The program is forked from this small process, so that its peak memory
// starts from this process's few pages, not from a large caller's.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* output = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--stdout") == 0) {
        output = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: scrubfirm_measure [--stdout FILE] PROGRAM [ARG...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        if (output != nullptr) {
            const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0) {
                std::perror(output);
                ::_exit(127);
            }
        }
        ::execv(argv[1], argv + 1);
        std::perror(argv[1]);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage
    {};
    if (::wait4(pid, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 2;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with status 0x%x\n", argv[1], static_cast<unsigned>(status));
        return 1;
    }
    std::printf("%.6f %ld\n", elapsed.count(), usage.ru_maxrss);
    return 0;
}
