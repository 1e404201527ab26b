#include "cli/cli.h"

int main(int argc, char** argv)
{
    return dorvane_main(argc, argv);
}
