#include "cli/cli.h"

framerate_row framerate_table[framerate_rows] = {
    {"ntsc", 30000, 1001}, {"pal", 25, 1}, {"film", 24, 1}, {nullptr, 0, 0}};

int verbosity = 0;

int dorvane_main(int, char**)
{
    return 1;
}
