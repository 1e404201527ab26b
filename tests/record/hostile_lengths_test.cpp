// Servers that announce a desktop name or a reason of 4 GiB and then send 256 MiB of it: the
// recorder's memory stays where it was, the bytes it passes on are the ones that came, and when
// the server stops the recorder ends as it does for a short string, its file whole.
#include "record/scripted_relay.h"
#include "support/process_stats.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string v33 = "RFB 003.003\n";
const std::string v38 = "RFB 003.008\n";
const std::string list_none("\x01\x01", 2);
const std::string challenge = "0123456789abcdef";

constexpr std::size_t sent_bytes = 256u << 20;
// What the recorder may hold beyond its size at the start of the handshake.
constexpr long allowed_growth_kib = 16 * 1024;

int listening_port(int listener)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

TEST(RecordHostileServer, HugeAnnouncedLengthsCostOnlyWhatArrives)
{
    const std::string huge = be32(0xffffffff);
    const std::string init_head = server_init(640, 480, "").substr(0, 20);
    const std::string password = temp_path("password");
    write_file(password, "secret\n");
    chmod(password.c_str(), 0600);
    const struct {
        const char* label;
        client_channel channel;
        std::vector<std::string> extra;
        std::vector<std::pair<char, std::string>> steps; // relayed whole
        std::string server_sends;                        // the last bytes before the string
        std::string relayed_head; // what the viewer gets of it ahead of the string's bytes
        std::string message;      // before "Error during authentication\n"
        std::vector<std::string> preamble;
        bool file_removed;
    } cases[] = {
        {"desktop name",
         client_channel::stdio,
         {},
         {{'S', v33}, {'C', v33}, {'S', be32(1)}, {'C', "\x01"}},
         init_head + huge,
         init_head + huge,
         "Can't read server desktop name\n",
         {v33, be32(1)},
         false},
        {"refusal reason",
         client_channel::stdio,
         {},
         {{'S', v38}, {'C', v38}},
         std::string(1, '\0') + huge,
         "",
         "Can't read server reason\n",
         {v38},
         false},
        {"reason of a failed result",
         client_channel::stdio,
         {},
         {{'S', v38}, {'C', v38}, {'S', list_none}, {'C', "\x01"}},
         be32(1) + huge,
         be32(1) + huge,
         "Can't read server reason\n",
         {v38, list_none},
         false},
        {"shared mode's desktop name",
         client_channel::none,
         {},
         {},
         v38 + be32(1) + init_head + huge,
         "",
         "",
         {v33, be32(1)},
         false},
        {"desktop name after --auth-file",
         client_channel::none,
         {"--auth-file=" + password},
         {},
         v33 + be32(2) + challenge + be32(0) + init_head + huge,
         "",
         "",
         {v33, be32(1)},
         false},
        {"refusal reason with --auth-file",
         client_channel::none,
         {"--auth-file=" + password},
         {},
         v33 + be32(0) + huge,
         "",
         "server %s closed the connection in the middle of its reason\n",
         {},
         true},
    };
    const std::string piece(1u << 20, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, c.channel, c.extra));
        for (const auto& [from, bytes] : c.steps)
            ASSERT_TRUE(from == 'S' ? server_says(&run, bytes) : client_says(&run, bytes));
        const long baseline = peak_resident_kib(run.proc.pid);
        ASSERT_GT(baseline, 0);

        std::string relayed;
        std::size_t relayed_count = 0;
        std::thread drain;
        if (c.channel == client_channel::stdio) {
            drain = std::thread([&] {
                char buffer[65536];
                for (;;) {
                    const ssize_t n = read(run.at_client, buffer, sizeof buffer);
                    if (n <= 0)
                        return;
                    const auto got = static_cast<std::size_t>(n);
                    if (relayed.size() < c.relayed_head.size())
                        relayed.append(buffer,
                                       std::min(got, c.relayed_head.size() - relayed.size()));
                    relayed_count += got;
                }
            });
        }
        bool sent = write_bytes(run.server, c.server_sends);
        for (std::size_t n = 0; sent && n < sent_bytes; n += piece.size())
            sent = write_bytes(run.server, piece);
        EXPECT_TRUE(sent);
        const long peak = peak_resident_kib(run.proc.pid);
        // Closing with the recorder's own messages unread would reset the connection instead.
        shutdown(run.server, SHUT_WR);
        EXPECT_TRUE(wait_eof(run.server, 20000));

        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        if (drain.joinable())
            drain.join();
        std::string message = c.message;
        if (const auto at = message.find("%s"); at != std::string::npos)
            message.replace(at, 2, server_arg(listening_port(run.listener)).substr(9));
        EXPECT_EQ(err, message + "Error during authentication\n");
        if (resident_figures_hold) {
            EXPECT_LT(peak - baseline, allowed_growth_kib)
                << "from " << baseline << " KiB to " << peak << " KiB";
        }
        if (c.channel == client_channel::stdio) {
            EXPECT_EQ(hex(relayed), hex(c.relayed_head));
            // Everything that came was passed on as it came, in whole pieces.
            EXPECT_EQ(relayed_count,
                      c.relayed_head.empty() ? 0 : c.relayed_head.size() + sent_bytes);
        }
        if (c.file_removed) {
            EXPECT_NE(access(run.path.c_str(), F_OK), 0) << "the session file is left behind";
        } else {
            fbs_builder want = fbs_file(c.channel == client_channel::none ? 1 : 0);
            for (const auto& b : c.preamble)
                add_block(&want, b);
            const std::string file = read_file(run.path);
            ASSERT_EQ(file.size(), want.bytes.size());
            EXPECT_EQ(hex(file), hex(want.bytes));
        }
        unlink(run.path.c_str());
    }
}

} // namespace
