// The recorder's output file, written by a thread of its own, so that a slow or stalled disk
// holds up the live session only once the queue between them is full.
#include "record/record.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace
{

using steady = std::chrono::steady_clock;

// --sync asks for an fsync at this pace, and data waits no longer than this to be written.
constexpr auto sync_interval = std::chrono::milliseconds(500);
// The stop signals get a chance this often while the relay waits for room in the queue.
constexpr auto room_poll = std::chrono::milliseconds(50);
// One write takes at most this much of the queue, so that a pipe taking the bytes slowly frees
// room as it goes.
constexpr std::size_t largest_write = 256 * 1024;

// The writers whose thread runs: every exit of the process, the second stop signal and the
// fatal errors included, first lets them write out what they hold. Only the main thread
// touches the list.
file_writer* running_writers = nullptr;

bool write_fully(int fd, const unsigned char* p, std::size_t n, int* error)
{
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            *error = k < 0 ? errno : EIO; // a file that takes nothing would be retried for ever
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// A descriptor that cannot be synced (a pipe, a terminal) has all it will ever have once the
// write returned.
bool sync_fd(int fd, int* error)
{
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS)
        return true;
    *error = errno;
    return false;
}

void note_failure(file_writer* w, int error)
{
    if (w->error == 0)
        w->error = error;
    // Nothing more reaches the file: what is queued and what comes is dropped, so that the
    // relay goes on undisturbed.
    w->head = 0;
    w->used = 0;
}

void writer_main(file_writer* w)
{
    std::unique_lock<std::mutex> lock(w->lock);
    bool unsynced = false; // written since the last fsync, with --sync
    auto last_sync = steady::now() - sync_interval;
    const auto sync_now = [&] {
        lock.unlock();
        int error = 0;
        const bool ok = sync_fd(w->fd, &error);
        lock.lock();
        if (!ok)
            note_failure(w, error);
        unsynced = false;
        last_sync = steady::now();
    };
    for (;;) {
        if (w->used != 0) {
            // Only the queued bytes are touched here; the main thread appends behind them.
            const std::size_t k = std::min({w->used, w->capacity - w->head, largest_write});
            const unsigned char* from = w->queue + w->head;
            lock.unlock();
            int error = 0;
            const bool ok = write_fully(w->fd, from, k, &error);
            lock.lock();
            if (ok) {
                w->head = (w->head + k) % w->capacity;
                w->used -= k;
                // An empty queue starts again at its front, so that while the disk keeps up
                // only the front of the queue is ever in memory.
                if (w->used == 0)
                    w->head = 0;
                unsynced = w->sync;
            } else {
                note_failure(w, error);
            }
            w->changed.notify_all();
            // A steady stream never empties the queue: the pace holds all the same.
            if (unsynced && steady::now() - last_sync >= sync_interval)
                sync_now();
            continue;
        }
        if (unsynced && w->error == 0 &&
            (w->closing || steady::now() - last_sync >= sync_interval)) {
            sync_now();
            continue;
        }
        if (w->closing)
            return;
        if (unsynced)
            w->changed.wait_until(lock, last_sync + sync_interval);
        else
            w->changed.wait(lock);
    }
}

// Appends n bytes, waiting while the queue is full: nothing is ever dropped while the file
// takes bytes.
void queue_bytes(file_writer* w, const unsigned char* p, std::size_t n)
{
    std::unique_lock<std::mutex> lock(w->lock);
    while (n > 0) {
        if (w->error != 0)
            return;
        if (w->used == w->capacity) {
            w->changed.wait(lock);
            continue;
        }
        const std::size_t tail = (w->head + w->used) % w->capacity;
        const std::size_t k = std::min({n, w->capacity - w->used, w->capacity - tail});
        std::memcpy(w->queue + tail, p, k);
        w->used += k;
        p += k;
        n -= k;
        w->changed.notify_all();
    }
}

ssize_t stream_write(void* cookie, const char* data, std::size_t n)
{
    auto* w = static_cast<file_writer*>(cookie);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    w->handed_over += n;
    if (w->thread.joinable()) {
        queue_bytes(w, p, n);
    } else if (w->error == 0) {
        // The thread has finished (at the process's exit): what comes late is written here.
        int error = 0;
        if (!write_fully(w->fd, p, n, &error))
            w->error = error;
    }
    // A failure is reported from the writer's own record, never through the stream.
    return static_cast<ssize_t>(n);
}

void stop_thread(file_writer* w)
{
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->closing = true;
        w->changed.notify_all();
    }
    w->thread.join();
    for (file_writer** p = &running_writers; *p != nullptr; p = &(*p)->next_running) {
        if (*p == w) {
            *p = w->next_running;
            break;
        }
    }
}

void finish_writers_at_exit()
{
    while (running_writers != nullptr) {
        file_writer* w = running_writers;
        std::fflush(w->stream);
        stop_thread(w);
    }
}

} // namespace

std::FILE* open_output(file_writer* w, const char* path, bool sync)
{
    w->file = std::fopen(path, "wb");
    if (w->file == nullptr)
        return nullptr;
    w->fd = fileno(w->file);
    w->sync = sync;
    w->capacity = output_queue_size;
    w->queue = static_cast<unsigned char*>(std::malloc(w->capacity));
    if (w->queue == nullptr) {
        std::fputs("Couldn't allocate buffer\n", stderr);
        std::exit(1);
    }
    const cookie_io_functions_t io = {nullptr, stream_write, nullptr, nullptr};
    w->stream = fopencookie(w, "w", io);
    if (w->stream == nullptr) {
        std::fputs("Couldn't allocate buffer\n", stderr);
        std::exit(1);
    }
    static bool hook_installed = false;
    if (!hook_installed) {
        std::atexit(finish_writers_at_exit);
        hook_installed = true;
    }
    // The thread starts with every signal blocked and keeps them so: the stop signals must
    // reach the main thread, whose handler ends the process.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    w->thread = std::thread(writer_main, w);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    w->next_running = running_writers;
    running_writers = w;
    return w->stream;
}

int output_error(file_writer* w)
{
    std::lock_guard<std::mutex> guard(w->lock);
    return w->error;
}

void wait_for_output_room(file_writer* w, std::size_t n, const sigset_t* waiting)
{
    std::unique_lock<std::mutex> lock(w->lock);
    while (w->error == 0 && w->capacity - w->used < n) {
        if (w->changed.wait_for(lock, room_poll) == std::cv_status::no_timeout)
            continue;
        // Let a stop signal in, with the lock released: a second one ends the process from
        // its handler, and the exit then empties the queue.
        lock.unlock();
        sigset_t blocked;
        pthread_sigmask(SIG_SETMASK, waiting, &blocked);
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
        lock.lock();
    }
}

std::uint64_t output_length(file_writer* w)
{
    std::fflush(w->stream);
    return w->handed_over;
}

void cut_output(file_writer* w, std::uint64_t length)
{
    std::fflush(w->stream);
    if (w->thread.joinable())
        stop_thread(w);
    struct stat st {
    };
    if (fstat(w->fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ftruncate(w->fd, static_cast<off_t>(length)) != 0)
        std::perror("ftruncate");
}

int close_output(file_writer* w)
{
    std::fflush(w->stream);
    if (w->thread.joinable())
        stop_thread(w);
    std::fclose(w->stream);
    w->stream = nullptr;
    std::free(w->queue);
    w->queue = nullptr;
    int error = w->error;
    // Nothing went through the file's own stream, so closing it is closing the descriptor.
    if (std::fclose(w->file) != 0 && error == 0)
        error = errno;
    w->file = nullptr;
    w->fd = -1;
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}
