// scrubsave [append] FILE [TICKET]: saves one file through the file-save
// service, optionally appended and under an existing ticket.

#include "scrubsave.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        return bmc::scrubsave::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "scrubsave", e.what());
        return 255;
    }
}
