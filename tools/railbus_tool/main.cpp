/*
 * Runs the tool on standard input and output and returns its status.
 */
#include "railbus.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    bmc::railbus::Tool tool(stdin, stdout);
    return tool.run(argc, argv);
}
