/*
 * Hands the command line to ownermark_tool's run() and returns its status.
 */
#include "ownermark_tool.hpp"

int main(int argc, char** argv)
{
    return bmc::ownermark_tool::run(argc, argv);
}
