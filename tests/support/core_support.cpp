#include "support/core_support.h"

#include "cli/cli.h"
#include "support/support.h"

#include <unistd.h>

testing::AssertionResult open_session_bytes(std::string_view bytes, fbs_reader* reader,
                                            std::string* path)
{
    const std::string p = temp_path("session.fbs");
    write_file(p, bytes);
    if (path != nullptr)
        *path = p;
    const int rc = fbs_open(p.c_str(), reader);
    // The mapping outlives the name: keep the temporary directory clean.
    unlink(p.c_str());
    if (rc != 0)
        return testing::AssertionFailure() << "fbs_open refused " << hex(bytes.substr(0, 16));
    return testing::AssertionSuccess();
}

verbosity_scope::verbosity_scope(int level) : saved(verbosity)
{
    verbosity = level;
}

verbosity_scope::~verbosity_scope()
{
    verbosity = saved;
}

std::string read_n(fbs_reader* reader, std::size_t n)
{
    std::string out(n, '\x55');
    fbs_read(reader, out.data(), n);
    return out;
}
