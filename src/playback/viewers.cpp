// --viewers: one listening socket, a playback process per viewer. A process of its own keeps
// each viewer's run state apart and lets a viewer that leaves, or fails, end only its playback;
// the session files' pages are shared through the page cache, each process mapping them.
#include "playback/playback.h"

#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

namespace
{

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

// Children that ended are waited for, so that none is left a zombie for longer than a pass.
void reap(std::vector<pid_t>* children, bool block)
{
    for (;;) {
        if (children->empty())
            return;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0)
            return;
        children->erase(std::remove(children->begin(), children->end(), pid), children->end());
        block = false;
    }
}

bool readable_within(int fd, long ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval t{};
    t.tv_sec = ms / 1000;
    t.tv_usec = ms % 1000 * 1000;
    return select(fd + 1, &set, nullptr, nullptr, &t) > 0;
}

} // namespace

bool playback_files_open(const char* const* files, int count)
{
    bool all = true;
    for (int i = 0; i < count; ++i) {
        fbs_reader reader;
        if (fbs_open(files[i], &reader) != 0) {
            all = false;
            continue;
        }
        session_format format;
        if (read_preamble(&reader, &format) != 0)
            all = false;
        fbs_close(&reader);
    }
    return all;
}

int serve_viewers(const char* const* files, int count, int listener,
                  const playback_settings& settings)
{
    const int max_viewers = settings.viewers;
    struct sigaction stop {
    };
    stop.sa_handler = on_stop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::vector<pid_t> children;
    while (stop_requested == 0) {
        reap(&children, false);
        if (max_viewers != 0 && children.size() >= static_cast<std::size_t>(max_viewers)) {
            // Every place is taken: the next viewer waits in the queue until one leaves.
            reap(&children, true);
            continue;
        }
        // Woken now and then, to wait for the playbacks that ended meanwhile.
        if (!readable_within(listener, 500))
            continue;
        const int client = accept_client(listener);
        if (client < 0)
            continue;
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            close(client);
            continue;
        }
        if (pid == 0) {
            close(listener);
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            const int status = play_files(files, count, client_endpoint{client, client}, settings);
            close(client);
            std::exit(status);
        }
        close(client);
        children.push_back(pid);
    }
    close(listener);
    for (const pid_t pid : children)
        kill(pid, SIGTERM);
    while (!children.empty())
        reap(&children, true);
    return 0;
}
