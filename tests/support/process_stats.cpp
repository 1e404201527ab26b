#include "support/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

long status_kib(pid_t pid, const char* format)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, format, &kib) == 1)
            break;
    }
    std::fclose(f);
    return kib;
}

} // namespace

long resident_kib(pid_t pid)
{
    return status_kib(pid, "VmRSS: %ld");
}

long peak_resident_kib(pid_t pid)
{
    return status_kib(pid, "VmHWM: %ld");
}

double cpu_seconds(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int open_descriptors(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    int count = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++count;
    }
    closedir(d);
    return count;
}

int most_open_descriptors(pid_t pid, int samples)
{
    int most = -1;
    // Spread over a few tens of milliseconds: a burst taken back to back can fall entirely
    // inside the moment between two files and miss the descriptor the program holds.
    for (int i = 0; i < samples; ++i) {
        most = std::max(most, open_descriptors(pid));
        usleep(1000);
    }
    return most;
}
