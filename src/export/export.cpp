#include "export/export.h"

#include <cstdio>

int export_files(const char* const*, int, std::int32_t, std::int32_t)
{
    std::fputs("export is not available yet\n", stderr);
    return 1;
}
