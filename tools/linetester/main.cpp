/*
 * Hands the command line to linetester's run() and returns its exit status.
 */
#include "linetester.hpp"

int main(int argc, char** argv)
{
    return bmc::linetester::run(argc, argv);
}
