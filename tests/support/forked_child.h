// A function run in a forked child with its standard error captured and a deadline of its own,
// for code that may end the process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

struct child_result {
    int status = -1; // exit status, or 128 + signal number
    std::string err;
};

struct child_process {
    pid_t pid = -1;
    int err = -1; // our end of its standard error
    int timeout_s = 10;
};

// Runs fn() in a forked child whose standard error is captured; fn's result is the exit status.
// The child is killed by its own alarm if it hangs.
template <class F> child_process start_child(F fn, int timeout_s = 10)
{
    int err_pipe[2];
    if (pipe(err_pipe) != 0)
        return {};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        close(err_pipe[1]);
        alarm(static_cast<unsigned>(timeout_s));
        _exit(fn());
    }
    close(err_pipe[1]);
    return child_process{pid, err_pipe[0], timeout_s};
}

// Waits for the child (killing it when its deadline has long passed) and collects its
// standard error and exit status.
child_result finish_child(child_process child);

template <class F> child_result in_child(F fn)
{
    return finish_child(start_child(fn));
}
