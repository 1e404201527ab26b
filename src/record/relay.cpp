#include "record/record.h"

#include <cstdio>

int record_session(const proxy_options&, const sockaddr_in&, client_endpoint)
{
    std::fputs("record is not available yet\n", stderr);
    return 1;
}
