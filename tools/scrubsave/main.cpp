// scrubsave [append] FILE [TICKET]: saves one file through the file-save
// service, optionally appended and under an existing ticket.

#include "scrubsave.hpp"

int main(int argc, char** argv)
{
    return scrubsave::run(argc, argv);
}
