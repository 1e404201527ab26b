#include "support/forked_child.h"
#include "support/support.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

child_result finish_child(child_process child)
{
    child_result r;
    if (child.pid < 0) {
        ADD_FAILURE() << "could not start the child";
        return r;
    }
    r.err = read_until_eof(child.err, (child.timeout_s + 2) * 1000);
    close(child.err);
    int raw = 0;
    for (int i = 0; i < (child.timeout_s + 5) * 100; ++i) {
        if (waitpid(child.pid, &raw, WNOHANG) == child.pid) {
            r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &raw, 0);
    ADD_FAILURE() << "child did not end";
    return r;
}
