// The recorder's handshake with a scripted viewer and a scripted server: every security path,
// every way the handshake can end early, and the shared mode's own handshake.
#include "fbs/fbs.h"
#include "record/scripted_relay.h"
#include "rfb/rfb.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

const std::string v33 = "RFB 003.003\n";
const std::string v37 = "RFB 003.007\n";
const std::string v38 = "RFB 003.008\n";
const std::string list_none("\x01\x01", 2);
const std::string challenge = "0123456789abcdef";
const std::string response = "FEDCBA9876543210";

std::string notice(const std::string& path)
{
    return "dorvane: recording session to " + path + "\n";
}

// One message of the handshake, relayed from one side to the other.
struct step {
    char from; // 'S' server, 'C' client
    std::string bytes;
};

testing::AssertionResult run_steps(relay_run* run, const std::vector<step>& steps)
{
    for (const auto& s : steps) {
        auto r = s.from == 'S' ? server_says(run, s.bytes) : client_says(run, s.bytes);
        if (!r)
            return r << " (step " << hex(std::string_view(s.bytes).substr(0, 16)) << ")";
    }
    return testing::AssertionSuccess();
}

std::string all_types()
{
    std::string list(1, '\xff');
    for (int t = 1; t <= 255; ++t)
        list += static_cast<char>(t);
    return list;
}

struct handshake_case {
    const char* label;
    std::string server_version;
    std::string client_version;
    std::vector<step> security;
    std::string security_block; // what the file says instead
    std::string message;        // printed before the notice
    std::string name = "desk";
};

const std::vector<handshake_case>& handshake_cases()
{
    static const std::vector<handshake_case> cases = {
        {"3.3 no authentication", v33, v33, {{'S', be32(1)}}, be32(1), ""},
        {"3.3 empty desktop name", v33, v33, {{'S', be32(1)}}, be32(1), "", ""},
        {"3.3 VNC authentication",
         v33,
         v33,
         {{'S', be32(2)}, {'S', challenge}, {'C', response}, {'S', be32(0)}},
         be32(1),
         ""},
        {"3.3 type 16",
         v33,
         v33,
         {{'S', be32(16)}},
         be32(1),
         "Authentication type 16 not understood\n"},
        {"3.7 no authentication, no result",
         v37,
         v37,
         {{'S', "\x02\x01\x02"}, {'C', "\x01"}},
         list_none,
         ""},
        {"3.7 VNC authentication",
         v37,
         v37,
         {{'S', "\x01\x02"}, {'C', "\x02"}, {'S', challenge}, {'C', response}, {'S', be32(0)}},
         list_none,
         ""},
        // Only a 3.8 server follows a failed result with a reason; the older ones go on to
        // ClientInit as the viewer does.
        {"3.3 failed VNC authentication",
         v33,
         v33,
         {{'S', be32(2)}, {'S', challenge}, {'C', response}, {'S', be32(1)}},
         be32(1),
         ""},
        {"3.7 failed VNC authentication",
         v37,
         v37,
         {{'S', "\x01\x02"}, {'C', "\x02"}, {'S', challenge}, {'C', response}, {'S', be32(1)}},
         list_none,
         ""},
        {"3.8 no authentication, result relayed",
         v38,
         v38,
         {{'S', list_none}, {'C', "\x01"}, {'S', be32(0)}},
         list_none,
         ""},
        {"3.8 VNC authentication",
         v38,
         v38,
         {{'S', "\x02\x02\x01"}, {'C', "\x02"}, {'S', challenge}, {'C', response}, {'S', be32(0)}},
         list_none,
         ""},
        {"3.8 list of 255 types",
         v38,
         v38,
         {{'S', all_types()}, {'C', "\x01"}, {'S', be32(0)}},
         list_none,
         ""},
        {"3.8 chosen type 16",
         v38,
         v38,
         {{'S', "\x02\x01\x10"}, {'C', "\x10"}},
         list_none,
         "Authentication type 16 not understood\n"},
        {"3.8 chosen type 0",
         v38,
         v38,
         {{'S', list_none}, {'C', std::string(1, '\0')}},
         list_none,
         ""},
        {"3.8 server, 3.3 client", v38, v33, {{'S', be32(1)}}, be32(1), ""},
        // No release defines these; the server answers with a type word, and the file keeps the
        // list layout that the preamble reader expects for any digit but '3'.
        {"3.5 client", v38, "RFB 003.005\n", {{'S', be32(1)}}, list_none, ""},
        {"3.2 client with VNC authentication",
         v33,
         "RFB 003.002\n",
         {{'S', be32(2)}, {'S', challenge}, {'C', response}, {'S', be32(0)}},
         list_none,
         ""},
    };
    return cases;
}

TEST(RecordHandshake, RelaysEveryPathAndRecordsTypeOne)
{
    for (const auto& c : handshake_cases()) {
        for (const bool events : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (events ? ", events" : ", screen"));
            relay_run run;
            ASSERT_TRUE(start_relay(&run, client_channel::stdio,
                                    events ? std::vector<std::string>{"--type=events"}
                                           : std::vector<std::string>{}));
            std::vector<step> steps{{'S', c.server_version}, {'C', c.client_version}};
            steps.insert(steps.end(), c.security.begin(), c.security.end());
            steps.push_back({'C', "\x01"});
            steps.push_back({'S', server_init(640, 480, c.name)});
            ASSERT_TRUE(run_steps(&run, steps));
            // The viewer leaves before the server sent anything more.
            close_client(&run);
            std::string err;
            EXPECT_EQ(finish_relay(&run, &err), 0);
            EXPECT_EQ(err, c.message + notice(run.path));
            // Nothing beyond the handshake went either way.
            EXPECT_EQ(hex(read_until_eof(run.server, 5000)), "");
            EXPECT_EQ(hex(read_until_eof(run.at_client, 5000)), "");

            if (events) {
                EXPECT_EQ(read_file(run.path), "");
                continue;
            }
            fbs_builder want = fbs_file(0);
            add_block(&want, c.client_version);
            add_block(&want, c.security_block);
            add_block(&want, server_init(640, 480, c.name).substr(0, 24));
            if (!c.name.empty())
                add_block(&want, c.name);
            add_closing_block(&want, 0);
            EXPECT_EQ(hex(read_file(run.path)), hex(want.bytes));

            fbs_reader reader;
            session_format format;
            ASSERT_EQ(fbs_open(run.path.c_str(), &reader), 0);
            EXPECT_EQ(read_preamble(&reader, &format), 0);
            EXPECT_EQ(format.width, 640);
            EXPECT_EQ(format.height, 480);
            EXPECT_EQ(reader.block_left, 0u) << "reader not at the end of the stream";
            fbs_close(&reader);
        }
    }
}

// The handshake ends early: a side closes (after a part of a message), or the server refuses.
struct early_end_case {
    const char* label;
    std::vector<step> steps; // relayed whole
    char closer;             // 'S' or 'C': sends `last` and closes
    std::string last;
    std::string message;               // before "Error during authentication\n"
    std::vector<std::string> preamble; // the blocks left in the file
};

TEST(RecordHandshake, EndsEarlyWithTheMessageOfTheMissingPart)
{
    const std::vector<step> to38{{'S', v38}, {'C', v38}};
    const std::vector<step> to33{{'S', v33}, {'C', v33}};
    auto with = [](std::vector<step> a, const std::vector<step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string init_with_long_name = server_init(640, 480, "").substr(0, 20) + be32(10);
    const std::vector<early_end_case> cases = {
        {"server version", {}, 'S', "RFB 0", "Can't read server ProtocolVersion\n", {}},
        {"client version", {{'S', v38}}, 'C', "RFB", "Can't read client ProtocolVersion\n", {}},
        {"3.3 type word",
         to33,
         'S',
         std::string(2, '\0'),
         "Can't read server authentication start\n",
         {v33}},
        {"3.8 type count", to38, 'S', "", "Can't read server authentication start\n", {v38}},
        {"3.8 reason length",
         to38,
         'S',
         std::string(3, '\0'),
         "Can't read server reason length\n",
         {v38}},
        {"3.3 reason length",
         with(to33, {{'S', be32(0)}}),
         'S',
         "",
         "Can't read server reason length\n",
         {v33, be32(1)}},
        {"reason text",
         to38,
         'S',
         std::string(1, '\0') + be32(10) + "abc",
         "Can't read server reason\n",
         {v38}},
        {"type list", to38, 'S', "\x03\x01", "Can't read server auth type list\n", {v38}},
        {"client's type",
         with(to38, {{'S', "\x01\x02"}}),
         'C',
         "",
         "Can't read client auth type\n",
         {v38}},
        {"challenge",
         with(to38, {{'S', "\x01\x02"}, {'C', "\x02"}}),
         'S',
         "01234567",
         "Can't read server challenge\n",
         {v38, list_none}},
        {"response",
         with(to38, {{'S', "\x01\x02"}, {'C', "\x02"}, {'S', challenge}}),
         'C',
         "FEDCB",
         "Can't read client response\n",
         {v38, list_none}},
        {"3.8 result",
         with(to38, {{'S', list_none}, {'C', "\x01"}}),
         'S',
         std::string(2, '\0'),
         "Can't read server auth response\n",
         {v38, list_none}},
        {"3.3 result after authentication",
         with(to33, {{'S', be32(2)}, {'S', challenge}, {'C', response}}),
         'S',
         "",
         "Can't read server auth response\n",
         {v33, be32(1)}},
        {"shared flag",
         with(to33, {{'S', be32(1)}}),
         'C',
         "",
         "Can't read client shared-session flag\n",
         {v33, be32(1)}},
        {"ServerInit",
         with(to33, {{'S', be32(1)}, {'C', "\x01"}}),
         'S',
         std::string(10, '\0'),
         "Can't read ServerInitialization\n",
         {v33, be32(1)}},
        {"desktop name",
         with(to33, {{'S', be32(1)}, {'C', "\x01"}}),
         'S',
         init_with_long_name + "desk",
         "Can't read server desktop name\n",
         {v33, be32(1)}},
        // Refusals: the reason is printed, not relayed.
        {"3.8 refusal",
         to38,
         'S',
         std::string(1, '\0') + be32(6) + "no way",
         "Connection failed: no way\n",
         {v38}},
        {"3.3 refusal",
         with(to33, {{'S', be32(0)}}),
         'S',
         be32(4) + "busy",
         "Connection failed: busy\n",
         {v33, be32(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::stdio));
        ASSERT_TRUE(run_steps(&run, c.steps));
        if (c.closer == 'S') {
            ASSERT_TRUE(write_bytes(run.server, c.last));
            close_fd(&run.server);
        } else {
            ASSERT_TRUE(write_bytes(run.to_client, c.last));
            close_client(&run);
        }
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, c.message + "Error during authentication\n");
        EXPECT_EQ(read_until_eof(run.at_client, 2000), "") << "more reached the viewer";
        fbs_builder want = fbs_file(0);
        for (const auto& b : c.preamble)
            add_block(&want, b);
        EXPECT_EQ(hex(read_file(run.path)), hex(want.bytes));
    }
}

TEST(RecordHandshake, FailedResultOf38ServerIsRelayedWithItsReason)
{
    const std::vector<std::vector<step>> securities = {
        {{'S', "\x01\x02"}, {'C', "\x02"}, {'S', challenge}, {'C', response}},
        {{'S', list_none}, {'C', "\x01"}},
    };
    for (const auto& security : securities) {
        SCOPED_TRACE(security.size());
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::stdio));
        std::vector<step> steps{{'S', v38}, {'C', v38}};
        steps.insert(steps.end(), security.begin(), security.end());
        ASSERT_TRUE(run_steps(&run, steps));
        // The viewer gets result and reason whole, and the recorder ends without waiting for a
        // ClientInit that will not come.
        ASSERT_TRUE(server_says(&run, be32(1) + be32(12) + "bad password"));
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, "Authentication failed: bad password\nError during authentication\n");
        EXPECT_EQ(read_until_eof(run.at_client, 2000), "");
        EXPECT_TRUE(wait_eof(run.server, 5000));
        fbs_builder want = fbs_file(0);
        add_block(&want, v38);
        add_block(&want, list_none);
        EXPECT_EQ(hex(read_file(run.path)), hex(want.bytes));
    }
}

TEST(RecordHandshake, LengthsBeyondTheAddressSpaceEndWhereTheServerStops)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
    // 4 GiB announced, under a limit of 256 MiB: nothing is sized by the announcement, so the
    // recorder reads on until the server stops and ends as for a short string.
    const std::string huge = be32(0xffffffff);
    const std::string head = server_init(640, 480, "").substr(0, 20);
    const struct {
        const char* label;
        client_channel channel;
        std::vector<step> steps; // relayed whole
        std::string server_sends;
        std::string message; // before "Error during authentication\n"
        std::vector<std::string> preamble;
    } cases[] = {
        {"desktop name",
         client_channel::stdio,
         {{'S', v33}, {'C', v33}, {'S', be32(1)}, {'C', "\x01"}},
         head + huge,
         "Can't read server desktop name\n",
         {v33, be32(1)}},
        {"refusal reason",
         client_channel::stdio,
         {{'S', v38}, {'C', v38}},
         std::string(1, '\0') + huge,
         "Can't read server reason\n",
         {v38}},
        {"reason of a failed result",
         client_channel::stdio,
         {{'S', v38}, {'C', v38}, {'S', list_none}, {'C', "\x01"}, {'S', be32(1)}},
         huge,
         "Can't read server reason\n",
         {v38, list_none}},
        {"shared mode's desktop name",
         client_channel::none,
         {},
         v38 + be32(1) + head + huge,
         "",
         {v33, be32(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        relay_run run;
        run.launcher = {"sh", "-c", "ulimit -v 262144 && exec \"$@\"", "sh"};
        ASSERT_TRUE(start_relay(&run, c.channel));
        ASSERT_TRUE(run_steps(&run, c.steps));
        ASSERT_TRUE(write_bytes(run.server, c.server_sends + "a little of it"));
        // Closing with the recorder's own messages unread would reset the connection instead.
        shutdown(run.server, SHUT_WR);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, c.message + "Error during authentication\n");
        if (c.channel == client_channel::stdio) {
            EXPECT_EQ(hex(read_until_eof(run.at_client, 2000)), "") << "more reached the viewer";
        }
        fbs_builder want = fbs_file(c.channel == client_channel::none ? 1 : 0);
        for (const auto& b : c.preamble)
            add_block(&want, b);
        EXPECT_EQ(hex(read_file(run.path)), hex(want.bytes));
    }
#endif
}

// ---- the shared mode ----------------------------------------------------------------------------

const std::string shared_encodings =
    std::string("\x02\x00\x00\x05", 4) + be32(5) + be32(4) + be32(2) + be32(1) + be32(0);

std::string update_request(std::uint16_t width, std::uint16_t height)
{
    return std::string("\x03\x01\x00\x00\x00\x00", 6) + be16(width) + be16(height);
}

TEST(RecordSharedHandshake, SpeaksVersion33AndRecordsTheServerInit)
{
    const struct {
        std::string offered;
        std::string recorded;
    } cases[] = {
        {v33, v33},
        {v37, v33},
        {v38, v33},
        {"RFB 003.002\n", "RFB 003.002\n"},
        {"RFB 004.001\n", v33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::none));
        ASSERT_TRUE(write_bytes(run.server, c.offered));
        EXPECT_EQ(read_bytes(run.server, 12), v33);
        ASSERT_TRUE(write_bytes(run.server, be32(1)));
        EXPECT_EQ(read_bytes(run.server, 1), "s");
        ASSERT_TRUE(write_bytes(run.server, server_init(800, 600, "shared desk")));
        EXPECT_EQ(hex(read_bytes(run.server, 34)),
                  hex(shared_encodings + update_request(800, 600)));
        close_fd(&run.server);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 0);
        EXPECT_EQ(err, notice(run.path));

        fbs_builder want = fbs_file(1);
        add_block(&want, c.recorded);
        add_block(&want, be32(1));
        add_block(&want, server_init(800, 600, "shared desk").substr(0, 24));
        add_block(&want, "shared desk");
        const std::string got = read_file(run.path);
        // The closing block's time is the one moment that is not fixed.
        ASSERT_EQ(got.size(), want.bytes.size() + 8);
        EXPECT_EQ(hex(got.substr(0, want.bytes.size())), hex(want.bytes));
        const parsed_session s = parse_session(got);
        EXPECT_TRUE(s.closed && s.whole);
        EXPECT_LT(s.closing_ms, 1000u);
    }
}

TEST(RecordSharedHandshake, EndsWhenTheServerWantsAPasswordOrStopsShort)
{
    const std::string init = server_init(800, 600, "name");
    const struct {
        const char* label;
        std::string server_sends; // then it closes
        std::string message;
        std::vector<std::string> preamble;
    } cases[] = {
        {"VNC authentication",
         v38 + be32(2) + challenge,
         "dorvane compiled without libvncauth: can't authenticate!\n",
         {v33, be32(1)}},
        {"refusal",
         v33 + be32(0) + be32(2) + "no",
         "dorvane compiled without libvncauth: can't authenticate!\n",
         {v33, be32(1)}},
        {"version", "RFB 003", "", {}},
        {"type word", v33 + std::string(1, '\0'), "", {v33}},
        {"ServerInit", v33 + be32(1) + init.substr(0, 23), "", {v33, be32(1)}},
        {"desktop name", v33 + be32(1) + init.substr(0, 26), "", {v33, be32(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::none));
        ASSERT_TRUE(write_bytes(run.server, c.server_sends));
        shutdown(run.server, SHUT_WR);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, c.message + "Error during authentication\n");
        fbs_builder want = fbs_file(1);
        for (const auto& b : c.preamble)
            add_block(&want, b);
        EXPECT_EQ(hex(read_file(run.path)), hex(want.bytes));
    }
}

} // namespace
