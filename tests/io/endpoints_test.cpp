// Client and server endpoints and the exact-transfer primitives, over loopback and pipes.
// Whatever may end the process runs in a forked child with a deadline of its own.
#include "io/io.h"
#include "support/forked_child.h"
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

sockaddr_in ipv4(const char* address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

int lowest_free_fd()
{
    const int fd = fcntl(0, F_DUPFD, 0);
    close(fd);
    return fd;
}

rlimit saved_fd_limit{};

// Descriptors are limited in the child only up to the point of interest: the exit path (and a
// sanitizer's report at exit) may need more.
void limit_descriptors(rlim_t limit)
{
    getrlimit(RLIMIT_NOFILE, &saved_fd_limit);
    std::atexit([] { setrlimit(RLIMIT_NOFILE, &saved_fd_limit); });
    rlimit tight = saved_fd_limit;
    tight.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &tight);
}

void no_op_handler(int) {}

// Signals without SA_RESTART, so that a blocked transfer comes back early: with a partial count
// if some bytes had moved, else with EINTR.
void interrupt_on_sigusr1()
{
    struct sigaction sa {
    };
    sa.sa_handler = no_op_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
}

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

} // namespace

TEST(ListenForClient, TheSameDisplayAgainRightAfterAViewerLeft)
{
    // The program closes first, so its end of the last connection lingers on the port
    // (FIN_WAIT, then TIME_WAIT): the next run on that display must still get the port.
    const int display = free_display();
    const int port = 5900 + display;
    const child_process child = start_child([&] {
        for (const char* greeting : {"1", "2"}) {
            const int client = listen_for_client(static_cast<unsigned long>(display));
            write_all(client, greeting, 1);
            close(client);
        }
        return 0;
    });
    std::string greetings;
    for (int round = 0; round < 2; ++round) {
        int viewer = connect_within("127.0.0.1", port, 10000);
        if (viewer < 0)
            break;
        greetings += read_bytes(viewer, 1, 10000);
        EXPECT_TRUE(wait_eof(viewer, 10000));
        close_fd(&viewer);
    }
    const child_result r = finish_child(child);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(greetings, "12");
}

TEST(ListenForClient, SignalsWhileWaitingDoNotEndTheWait)
{
    const int display = free_display();
    const child_process child = start_child([&] {
        interrupt_on_sigusr1();
        const pthread_t waiter = pthread_self();
        std::atomic<bool> accepted{false};
        std::thread interrupter([&] {
            for (int i = 0; i < 2000 && !accepted; ++i) {
                pthread_kill(waiter, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const int client = listen_for_client(static_cast<unsigned long>(display));
        accepted = true;
        interrupter.join();
        write_all(client, "ok", 2);
        return 0;
    });
    // Let several signals arrive while accept waits before the viewer comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int viewer = connect_within("127.0.0.1", 5900 + display, 10000);
    const std::string greeting = viewer >= 0 ? read_bytes(viewer, 2, 10000) : "";
    close_fd(&viewer);
    const child_result r = finish_child(child);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(greeting, "ok");
}

TEST(ListenForClient, FailuresEndTheProcessWhereTheyHappen)
{
    const int display = free_display();
    struct {
        const char* what;
        int spare_descriptors; // how many new descriptors the child may still open
        const char* err;
    } const cases[] = {
        // With no room for the accepted connection, accept fails at once.
        {"accept", 1, "accept: Too many open files\n"},
        {"socket", 0, "socket: Too many open files\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const child_result r = in_child([&] {
            limit_descriptors(static_cast<rlim_t>(lowest_free_fd() + c.spare_descriptors));
            listen_for_client(static_cast<unsigned long>(display));
            return 2;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ConnectServer, RefusedAndAccepted)
{
    const int port = free_tcp_port();
    const int before = lowest_free_fd();
    testing::internal::CaptureStderr();
    const int refused = connect_server(ipv4("127.0.0.1", port));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Connection refused\n");
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(lowest_free_fd(), before); // the failed socket is not left open

    int listen_port = 0;
    int listener = listen_loopback(&listen_port);
    ASSERT_GE(listener, 0);
    int server = connect_server(ipv4("127.0.0.1", listen_port));
    ASSERT_GE(server, 0);
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
    int peer = accept_within(listener, 5000);
    ASSERT_GE(peer, 0);
    write_all(server, "RFB", 3);
    EXPECT_EQ(read_bytes(peer, 3, 5000), "RFB");
    close_fd(&peer);
    close_fd(&server);
    close_fd(&listener);
}

TEST(ConnectServer, SocketFailureReturnsMinusOne)
{
    const child_result r = in_child([] {
        limit_descriptors(static_cast<rlim_t>(lowest_free_fd()));
        return connect_server(ipv4("127.0.0.1", 5901)) == -1 ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "socket: Too many open files\n");
}

TEST(ReadExact, PeerThatSendsLessAndCloses)
{
    struct {
        std::size_t want;
        std::size_t sent;
        std::size_t missing;
    } const cases[] = {
        {12, 5, 7}, {12, 0, 12}, {12, 12, 0}, {1, 0, 1}, {4, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.want << " of " << c.sent);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const std::string sent = pattern(c.sent);
        write_bytes(sv[1], sent);
        close(sv[1]);
        std::string buf(c.want, '\0');
        EXPECT_EQ(read_exact(sv[0], buf.data(), c.want), c.missing);
        const std::size_t got = c.want - c.missing;
        EXPECT_EQ(buf.substr(0, got), sent.substr(0, got));
        // Nothing beyond the n bytes is consumed.
        EXPECT_EQ(read_until_eof(sv[0], 1000), sent.substr(got));
        close(sv[0]);
    }
    // Zero bytes are never read, so not even the descriptor is looked at.
    EXPECT_EQ(read_exact(-1, nullptr, 0), 0u);
}

TEST(ReadExact, GathersPiecesAcrossInterruptions)
{
    const child_result r = in_child([] {
        interrupt_on_sigusr1();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 2;
        const std::string sent = pattern(64);
        const pthread_t reader = pthread_self();
        std::thread writer([&] {
            for (char byte : sent) {
                pthread_kill(reader, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (write(sv[1], &byte, 1) != 1)
                    break;
            }
        });
        std::string buf(sent.size(), '\0');
        const std::size_t missing = read_exact(sv[0], buf.data(), buf.size());
        writer.join();
        return missing == 0 && buf == sent ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(WriteAll, ContinuesAcrossPartialWrites)
{
    const child_result r = in_child([] {
        interrupt_on_sigusr1();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 2;
        const int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string sent = pattern(256 * 1024);
        const pthread_t writer = pthread_self();
        std::string got;
        std::thread reader([&] {
            char buf[1500];
            while (got.size() < sent.size()) {
                // Interrupt the writer while it waits for room: its write returns short.
                pthread_kill(writer, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                const ssize_t n = read(sv[1], buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        });
        write_all(sv[0], sent.data(), sent.size());
        reader.join();
        return got == sent ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(ExactTransfers, SystemErrorsEndTheProcess)
{
    struct {
        const char* what;
        int (*run)();
        const char* err;
    } const cases[] = {
        {"read from a write end",
         [] {
             int p[2];
             if (pipe(p) != 0)
                 return 2;
             char buf[4];
             read_exact(p[1], buf, sizeof buf);
             return 3;
         },
         "read: Bad file descriptor\n"},
        {"write to a read end",
         [] {
             int p[2];
             if (pipe(p) != 0)
                 return 2;
             write_all(p[0], "x", 1);
             return 3;
         },
         "write: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const child_result r = in_child(c.run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}
