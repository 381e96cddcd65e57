// gatesig REQUEST: checks the CPLDs against their signatures; the exit code
// is the result.

#include "gatesig.hpp"

int main(int argc, char** argv)
{
    return bmc::gatesig::run(argc, argv);
}
