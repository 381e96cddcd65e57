#include "linetester.hpp"

int main(int argc, char** argv)
{
    return linetester::run(argc, argv);
}
