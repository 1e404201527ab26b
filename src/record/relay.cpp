#include "record/record.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

volatile std::sig_atomic_t stop_state = 0;

void on_stop_signal(int)
{
    // The loop keeps these signals blocked whenever it touches the output stream, so what the
    // exit flushes ends on a whole block.
    if (stop_state != 0)
        std::exit(0);
    stop_state = 1;
}

namespace
{

struct stop_signals {
    sigset_t stop;    // SIGINT and SIGTERM
    sigset_t waiting; // the mask while waiting or writing to a peer: the caller's
};

void install_stop_handlers(stop_signals* s)
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // A transfer that the first signal interrupts resumes; only the wait reports it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigemptyset(&s->stop);
    sigaddset(&s->stop, SIGINT);
    sigaddset(&s->stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &s->stop, &s->waiting);
    sigdelset(&s->waiting, SIGINT);
    sigdelset(&s->waiting, SIGTERM);
}

// A peer that stops reading can hold a write for ever; a second signal must still end the
// process then, so the signals are let through for the write.
void write_peer(const stop_signals* s, int fd, const void* data, std::size_t n)
{
    sigprocmask(SIG_SETMASK, &s->waiting, nullptr);
    write_all(fd, data, n);
    sigprocmask(SIG_BLOCK, &s->stop, nullptr);
}

// The time from one moment to another as whole seconds and microseconds, subtracted field by
// field, as the block writer takes it.
long elapsed_seconds(const timeval& from, const timeval& to, long* microseconds)
{
    *microseconds = static_cast<long>(to.tv_usec) - static_cast<long>(from.tv_usec);
    return static_cast<long>(to.tv_sec - from.tv_sec);
}

} // namespace

int relay_loop(recording* r)
{
    stop_state = 0;
    stop_signals signals;
    install_stop_handlers(&signals);

    const int server = r->server;
    const bool with_client = r->client.in >= 0;
    const int client_in = r->client.in;
    if (server >= FD_SETSIZE || client_in >= FD_SETSIZE) {
        errno = EBADF;
        std::perror("select");
        return end_recording(r, true);
    }
    const int highest = server > client_in ? server : client_in;

    event_log log;
    log.assembler.all_messages = r->options->all_messages;
    timeval session_start{};
    bool started = false;
    bool wait_failed = false;
    // A message's head comes at most 20 bytes at a time while a log takes the messages apart;
    // tails, and everything the relay only passes on, in reads as large as the data allows.
    unsigned char client_chunk[client_read_max];

    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(server, &readable);
        if (with_client)
            FD_SET(client_in, &readable);
        // While the file falls behind by a whole queue, the relay waits for it.
        wait_for_output_room(&r->writer, pass_output_max, &signals.waiting);
        if (stop_state == 1) {
            shutdown(server, SHUT_WR);
            stop_state = 2;
        }
        // The signals get through only inside the wait, so one that comes after the test above
        // still ends the wait at once instead of waiting for the next data.
        if (pselect(highest + 1, &readable, nullptr, nullptr, nullptr, &signals.waiting) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("select");
            wait_failed = true;
            break;
        }

        if (FD_ISSET(server, &readable)) {
            timeval now{};
            gettimeofday(&now, nullptr);
            if (!started) {
                session_start = now;
                started = true;
                if (r->input != nullptr)
                    input_log_screen_start(r->input, now);
            }
            const ssize_t n = read(server, r->relay_buffer, relay_buffer_size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                std::perror("read");
            if (n <= 0)
                break;
            const auto length = static_cast<std::size_t>(n);
            if (with_client)
                write_peer(&signals, r->client.out, r->relay_buffer, length);
            if (!r->events) {
                long us = 0;
                const long s = elapsed_seconds(session_start, now, &us);
                record_block(r, r->relay_buffer, length, s, us);
            }
            if (r->shared && stop_state == 0)
                write_peer(&signals, server, r->update_request.data(), r->update_request.size());
        }

        if (with_client && FD_ISSET(client_in, &readable)) {
            const client_message_assembler* parsing = nullptr;
            if (r->events)
                parsing = &log.assembler;
            else if (r->input != nullptr && r->input->file != nullptr)
                parsing = &r->input->log.assembler;
            const std::size_t want = parsing != nullptr
                                         ? client_read_size(*parsing, sizeof client_chunk)
                                         : sizeof client_chunk;
            const ssize_t n = read(client_in, client_chunk, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                std::perror("read");
            if (n <= 0)
                break;
            const auto length = static_cast<std::size_t>(n);
            if (stop_state == 0)
                write_peer(&signals, server, client_chunk, length);
            if (r->events) {
                log_client_chunk(&log, std::span<const unsigned char>(client_chunk, length),
                                 r->file);
                check_output(r);
            }
            if (r->input != nullptr)
                log_input_chunk(r->input, std::span<const unsigned char>(client_chunk, length));
        }
    }

    timeval end{};
    gettimeofday(&end, nullptr);
    if (r->events) {
        finish_event_log(&log, r->file, end);
        check_output(r);
    } else if (!wait_failed) {
        // A session that ended before the server sent anything has no time base: it ends at 0.
        long us = 0;
        const long s = started ? elapsed_seconds(session_start, end, &us) : 0;
        record_block(r, nullptr, 0, s, us);
    }
    // The stop signals stay blocked to the end of the process: the file is closed from here on,
    // and a late signal has nothing left to stop.
    return end_recording(r, wait_failed);
}
