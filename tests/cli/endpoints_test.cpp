// The client endpoint the command line chooses, and the display playback listens on.
#include "cli/cli.h"
#include "support/forked_child.h"
#include "support/support.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

TEST(ListenForClient, PlaybackListensOnTheFirstDisplayArgument)
{
    const int display = free_display();
    const int ignored = free_display(display + 1);
    peer_process p = spawn_dorvane(
        {"-p", "a", ":" + std::to_string(display), "b", ":" + std::to_string(ignored)});
    ASSERT_GT(p.pid, 0);
    int viewer = connect_loopback(5900 + display, 10000);
    EXPECT_GE(viewer, 0);
    close_fd(&viewer);
    wait_process(&p, 10000);
}

TEST(SelectClientEndpoint, SharedHasNoClientAndIgnoresTheDisplay)
{
    proxy_options options;
    options.action = 'r';
    options.recording.shared = true;
    options.display = ":x";
    const client_endpoint client = select_client_endpoint(options, "dorvane");
    EXPECT_EQ(client.in, -1);
    EXPECT_EQ(client.out, -1);
}

TEST(SelectClientEndpoint, StdioClientOnPipes)
{
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    // The viewer's bytes wait in the pipe; its end is closed before the child reads.
    write_bytes(to_child[1], "hello");
    close(to_child[1]);
    const child_result r = in_child([&] {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        close(to_child[0]);
        close(from_child[0]);
        close(from_child[1]);
        proxy_options options;
        options.use_stdio = true;
        options.display = ":10";
        const client_endpoint client = select_client_endpoint(options, "dorvane");
        if (client.in != STDIN_FILENO || client.out != STDOUT_FILENO)
            return 2;
        char buf[12];
        // A viewer that closes standard input is an end of stream, not an error.
        const std::size_t missing = read_exact(client.in, buf, sizeof buf);
        write_all(client.out, buf, sizeof buf - missing);
        const std::string tail = "|" + std::to_string(missing);
        write_all(client.out, tail.data(), tail.size());
        return 0;
    });
    close(to_child[0]);
    close(from_child[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_until_eof(from_child[0], 5000), "hello|7");
    close(from_child[0]);
}

TEST(ListenForClient, OneViewerOnEveryAddressThenRefused)
{
    const int display = free_display();
    const int port = 5900 + display;
    // The display number wraps: 5900 + display + 65536 is the same port.
    const std::string display_text = ":" + std::to_string(display + 65536);

    const child_process child = start_child([&] {
        proxy_options options;
        options.display = display_text.c_str();
        const client_endpoint client = select_client_endpoint(options, "dorvane");
        if (client.in != client.out || client.in < 0)
            return 2;
        int no_delay = 0;
        socklen_t size = sizeof no_delay;
        if (getsockopt(client.in, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size) != 0 || !no_delay)
            return 4; // interactive: small writes must not wait for acknowledgements
        write_all(client.out, "hi", 2);
        char byte = 0;
        return read_exact(client.in, &byte, 1) == 1 ? 0 : 3; // waits for the viewer to leave
    });
    // Not the address the test usually uses: the listener is on every local address.
    int first = connect_within("127.0.0.2", port, 10000);
    const bool connected = first >= 0;
    const std::string greeting = first >= 0 ? read_bytes(first, 2, 10000) : "";
    int second = connect_loopback(port, 300);
    close_fd(&first);
    const child_result r = finish_child(child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(connected);
    EXPECT_EQ(greeting, "hi");
    EXPECT_EQ(second, -1);
    close_fd(&second);
}

TEST(StartUp, AWriteToAClosedReaderIsAnErrorWithAMessage)
{
    struct {
        const char* what;
        int (*run)();
        const char* err;
    } const cases[] = {
        // The program's start-up ignores SIGPIPE, so a vanished reader is a write error with
        // a message rather than a silent death.
        {"write to a closed reader",
         [] {
             char name[] = "dorvane";
             char option[] = "--version";
             char* argv[] = {name, option, nullptr};
             if (dorvane_main(2, argv) != 0)
                 return 2;
             int p[2];
             if (pipe(p) != 0)
                 return 2;
             close(p[0]);
             write_all(p[1], "x", 1);
             return 3;
         },
         "dorvane version 1.1.1\nwrite: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const child_result r = in_child(c.run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}
