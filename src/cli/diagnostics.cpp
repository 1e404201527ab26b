// Diagnostics under inetd: the viewer's socket is standard input, output and error alike, so a
// message written to standard error would land in the middle of the RFB stream and the viewer
// would drop the session. Such messages go to syslog instead.
#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{

// One message line for syslog; a longer line is sent in pieces of this size.
struct syslog_line {
    char text[1024];
    std::size_t used = 0;
};

bool same_socket(int a, int b)
{
    struct stat sa {
    };
    struct stat sb {
    };
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISSOCK(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void send_line(syslog_line* line)
{
    syslog(LOG_WARNING, "%.*s", static_cast<int>(line->used), line->text);
    line->used = 0;
}

ssize_t write_to_syslog(void* cookie, const char* data, std::size_t n)
{
    auto* line = static_cast<syslog_line*>(cookie);
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            send_line(line);
            continue;
        }
        line->text[line->used++] = data[i];
        if (line->used == sizeof line->text)
            send_line(line);
    }
    return static_cast<ssize_t>(n);
}

} // namespace

bool diagnostics_reach_the_viewer()
{
    return same_socket(STDERR_FILENO, STDIN_FILENO) || same_socket(STDERR_FILENO, STDOUT_FILENO);
}

void send_diagnostics_to_syslog()
{
    static syslog_line line;
    openlog("dorvane", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    const cookie_io_functions_t io = {nullptr, write_to_syslog, nullptr, nullptr};
    std::FILE* stream = fopencookie(&line, "w", io);
    if (stream == nullptr)
        return;
    // Unbuffered: each message reaches syslog when it is written, also before an exit.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    stderr = stream;
    // Nothing written to the descriptor itself, by this process or a program it starts, may
    // reach the viewer either.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}
