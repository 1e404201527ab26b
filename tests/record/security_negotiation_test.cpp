// --all-security against scripted peers: the negotiations of VeNCrypt and of the shared mode's
// 3.7/3.8 handshake where they go wrong, and a 3.8-only server recorded alone. TLS itself is
// left to the real peers.
#include "record/scripted_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace
{

const std::string v38 = "RFB 003.008\n";

std::string server_named(const relay_run& run)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(run.listener, reinterpret_cast<sockaddr*>(&a), &size);
    return server_arg(ntohs(a.sin_port)).substr(std::string("--server=").size());
}

bool exists(const std::string& path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

std::string subtypes(const std::vector<std::uint32_t>& types)
{
    std::string s(1, static_cast<char>(types.size()));
    for (const std::uint32_t t : types)
        s += be32(t);
    return s;
}

// Through a viewer: versions 3.8, the server offers VeNCrypt and the viewer takes it.
testing::AssertionResult up_to_vencrypt(relay_run* run)
{
    if (auto r = server_says(run, v38); !r)
        return r;
    if (auto r = client_says(run, v38); !r)
        return r;
    if (auto r = server_says(run, std::string("\x01\x13", 2)); !r)
        return r;
    return client_says(run, "\x13");
}

std::string error_end()
{
    return "Error during authentication\n";
}

TEST(VencryptNegotiation, ServerSideFailuresNameTheServerAndTheStep)
{
    const struct {
        const char* what;
        std::string from_server; // after the viewer chose VeNCrypt
        std::string expected;    // the message, with %s for the server
    } cases[] = {
        {"an older VeNCrypt version", std::string("\x00\x01", 2),
         "server %s: VeNCrypt version 0.1 is older than 0.2, the one the recorder speaks\n"},
        {"version refused", std::string("\x00\x02\x01", 3),
         "server %s: refused VeNCrypt version 0.2\n"},
        {"an empty subtype list", std::string("\x00\x02\x00\x00", 4),
         "server %s: offers no VeNCrypt subtype\n"},
        {"only certificates, no --x509-ca", std::string("\x00\x02\x00", 3) + subtypes({261}),
         "server %s: offers VeNCrypt with certificates only (X509Vnc (261)); give "
         "--x509-ca=FILE to check its certificate\n"},
        {"only what cannot be relayed", std::string("\x00\x02\x00", 3) + subtypes({256, 263}),
         "server %s: offers no VeNCrypt subtype the recorder can relay (Plain (256), TLSSASL "
         "(263))\n"},
        {"closes in the middle of the list", std::string("\x00\x02\x00\x02", 4) + be32(258),
         "server %s: closed the connection during the VeNCrypt subtypes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--all-security"}));
        ASSERT_TRUE(up_to_vencrypt(&run));
        ASSERT_TRUE(write_bytes(run.server, c.from_server));
        if (c.from_server.size() >= 2 && c.from_server[1] != 1) {
            EXPECT_EQ(read_bytes(run.server, 2), std::string("\x00\x02", 2));
        }
        close_fd(&run.server);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, server_named(run));
        EXPECT_EQ(err, expected + error_end());
        EXPECT_FALSE(exists(run.path)) << "a session that never started left its file";
    }
}

TEST(VencryptNegotiation, TheViewerGetsTheSubtypesTheRecorderCanServe)
{
    // The server offers VNC Authentication over certificates and over anonymous TLS, and None
    // anonymously; without certificates of its own the recorder offers the viewer anonymous
    // TLS for both, once each.
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--all-security"}));
    ASSERT_TRUE(up_to_vencrypt(&run));
    ASSERT_TRUE(write_bytes(run.server, std::string("\x00\x02", 2)));
    EXPECT_EQ(read_bytes(run.server, 2), std::string("\x00\x02", 2));
    ASSERT_TRUE(write_bytes(run.server, std::string("\x00", 1) + subtypes({261, 258, 257})));
    EXPECT_EQ(read_bytes(run.at_client, 2), std::string("\x00\x02", 2));
    ASSERT_TRUE(write_bytes(run.to_client, std::string("\x00\x02", 2)));
    EXPECT_EQ(read_bytes(run.at_client, 1 + 1 + 8), std::string("\x00", 1) + subtypes({258, 257}));

    // A subtype it did not offer is refused, and the server is never asked.
    ASSERT_TRUE(write_bytes(run.to_client, be32(261)));
    EXPECT_EQ(read_bytes(run.at_client, 1), std::string("\x00", 1));
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 1);
    EXPECT_EQ(err, "viewer: chose VeNCrypt subtype 261, which was not offered (TLSVnc (258), "
                   "TLSNone (257))\n" +
                       error_end());
    EXPECT_TRUE(read_for(run.server, 200).empty());
    EXPECT_FALSE(exists(run.path));
}

TEST(VencryptNegotiation, ViewerVersionAndServerRefusal)
{
    {
        SCOPED_TRACE("a viewer that asks for another version");
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--all-security"}));
        ASSERT_TRUE(up_to_vencrypt(&run));
        ASSERT_TRUE(write_bytes(run.server, std::string("\x00\x02", 2)));
        ASSERT_TRUE(write_bytes(run.server, std::string("\x00", 1) + subtypes({258})));
        EXPECT_EQ(read_bytes(run.at_client, 2), std::string("\x00\x02", 2));
        ASSERT_TRUE(write_bytes(run.to_client, std::string("\x00\x01", 2)));
        EXPECT_EQ(read_bytes(run.at_client, 1), "\xff");
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, "viewer: asked for VeNCrypt version 0.1; the recorder speaks 0.2\n" +
                           error_end());
    }
    {
        SCOPED_TRACE("a server that refuses the subtype the viewer took");
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--all-security"}));
        ASSERT_TRUE(up_to_vencrypt(&run));
        ASSERT_TRUE(write_bytes(run.server, std::string("\x00\x02", 2)));
        ASSERT_TRUE(write_bytes(run.server, std::string("\x00", 1) + subtypes({258})));
        EXPECT_EQ(read_bytes(run.at_client, 2), std::string("\x00\x02", 2));
        ASSERT_TRUE(write_bytes(run.to_client, std::string("\x00\x02", 2)));
        EXPECT_EQ(read_bytes(run.at_client, 1 + 5), std::string("\x00", 1) + subtypes({258}));
        ASSERT_TRUE(write_bytes(run.to_client, be32(258)));
        EXPECT_EQ(read_bytes(run.server, 2 + 4), std::string("\x00\x02", 2) + be32(258));
        ASSERT_TRUE(write_bytes(run.server, std::string("\x00", 1)));
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, "server " + server_named(run) + ": refused VeNCrypt subtype TLSVnc (258)\n" +
                           error_end());
        EXPECT_FALSE(exists(run.path));
    }
}

TEST(VencryptNegotiation, WithoutTheOptionTypesSixteenAndNineteenStayUnknown)
{
    for (const char type : {'\x10', '\x13'}) {
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::tcp));
        ASSERT_TRUE(server_says(&run, v38));
        ASSERT_TRUE(client_says(&run, v38));
        ASSERT_TRUE(server_says(&run, std::string("\x01", 1) + type));
        ASSERT_TRUE(client_says(&run, std::string(1, type)));
        close_fd(&run.server);
        close_client(&run);
        std::string err;
        finish_relay(&run, &err);
        EXPECT_EQ(err.rfind("Authentication type " + std::to_string(type) + " not understood\n", 0),
                  0u)
            << err;
    }
}

// A capability: code, vendor, name.
std::string capability(std::uint32_t code, const char* vendor, const char* name)
{
    return be32(code) + std::string(vendor, 4) + std::string(name, 8);
}

TEST(TightSecurity, CapabilitiesPassWholeAndStayOutOfTheFile)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--all-security"}));
    ASSERT_TRUE(server_says(&run, v38));
    ASSERT_TRUE(client_says(&run, v38));
    ASSERT_TRUE(server_says(&run, std::string("\x02\x10\x02", 3)));
    ASSERT_TRUE(client_says(&run, "\x10"));
    ASSERT_TRUE(server_says(&run, be32(1) + capability(0, "TGHT", "NOTUNNEL")));
    ASSERT_TRUE(client_says(&run, be32(0)));
    ASSERT_TRUE(server_says(&run, be32(2) + capability(1, "STDV", "NOAUTH__") +
                                      capability(2, "STDV", "VNCAUTH_")));
    ASSERT_TRUE(client_says(&run, be32(1)));
    ASSERT_TRUE(server_says(&run, be32(0)));
    ASSERT_TRUE(client_says(&run, "\x01"));
    const std::string init = server_init(64, 48, "desk");
    const std::string interaction =
        be16(1) + be16(0) + be16(2) + be16(0) + capability(150, "TGHT", "CUS_EOCU") +
        capability(7, "TGHT", "TIGHT___") + capability(-223, "TGHT", "NEWFBSIZ");
    ASSERT_TRUE(server_says(&run, init + interaction));
    const std::string update = std::string("\x00\x00\x00\x00", 4);
    ASSERT_TRUE(server_says(&run, update));
    close_client(&run);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    const parsed_session s = parse_session(read_file(run.path));
    ASSERT_EQ(s.blocks.size(), 5u);
    EXPECT_EQ(s.blocks[0].data, v38);
    EXPECT_EQ(s.blocks[1].data, "\x01\x01");
    EXPECT_EQ(s.blocks[2].data, init.substr(0, 24));
    EXPECT_EQ(s.blocks[3].data, "desk");
    EXPECT_EQ(s.blocks[4].data, update);
}

TEST(TightSecurity, ATunnelOrAnUnknownAuthenticationEndsTheSession)
{
    const struct {
        const char* what;
        std::string tunnels;  // the server's tunnel capabilities
        std::string tunnel;   // the viewer's choice, when there are any
        std::string expected; // the message
    } cases[] = {
        {"a tunnel", be32(1) + capability(1, "SICR", "SCHANNEL"), be32(1),
         "viewer: chose Tight tunnel 1; only no tunnel (0) can be recorded\n"},
        {"Unix login", be32(0), "",
         "viewer: chose Tight authentication 129; the recorder relays only None (1) and VNC "
         "Authentication (2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--all-security"}));
        ASSERT_TRUE(server_says(&run, v38));
        ASSERT_TRUE(client_says(&run, v38));
        ASSERT_TRUE(server_says(&run, std::string("\x01\x10", 2)));
        ASSERT_TRUE(client_says(&run, "\x10"));
        ASSERT_TRUE(server_says(&run, c.tunnels));
        if (!c.tunnel.empty()) {
            ASSERT_TRUE(client_says(&run, c.tunnel));
        } else {
            ASSERT_TRUE(server_says(&run, be32(1) + capability(129, "TGHT", "ULGNAUTH")));
            ASSERT_TRUE(client_says(&run, be32(129)));
        }
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, c.expected + error_end());
        EXPECT_FALSE(exists(run.path));
    }
}

TEST(SharedListHandshake, RecordsAThreePointEightServerAsWithoutSecurity)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::none, {"--all-security"}));
    ASSERT_TRUE(write_bytes(run.server, v38));
    EXPECT_EQ(read_bytes(run.server, 12), v38);
    ASSERT_TRUE(write_bytes(run.server, std::string("\x02\x02\x01", 3)));
    EXPECT_EQ(read_bytes(run.server, 1), "\x01");
    ASSERT_TRUE(write_bytes(run.server, be32(0)));
    EXPECT_EQ(read_bytes(run.server, 1), "s");
    ASSERT_TRUE(write_bytes(run.server, server_init(64, 48, "desk")));
    EXPECT_EQ(read_bytes(run.server, 24 + 10).size(), 34u);
    ASSERT_TRUE(write_bytes(run.server, std::string("\x00\x00\x00\x00", 4)));
    close_fd(&run.server);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    const parsed_session s = parse_session(read_file(run.path));
    ASSERT_GE(s.blocks.size(), 4u);
    EXPECT_EQ(s.header, "FBS 001.001\n");
    EXPECT_EQ(s.blocks[0].data, "RFB 003.003\n");
    EXPECT_EQ(s.blocks[1].data, be32(1));
    EXPECT_EQ(s.blocks[2].data, server_init(64, 48, "desk").substr(0, 24));
    EXPECT_EQ(s.blocks[3].data, "desk");
}

TEST(SharedListHandshake, RefusalsSayTheServersReason)
{
    const std::string masked_reason = std::string("no\x01 way", 7);
    const struct {
        const char* what;
        std::string from_server; // after the version
        std::vector<std::string> extra;
        std::string expected; // %s for the server
    } cases[] = {
        {"no security type, with a reason",
         std::string("\x00", 1) + be32(7) + masked_reason,
         {},
         "server %s refused the connection: no? way\n"},
        {"a failed SecurityResult, with a reason",
         std::string("\x01\x01", 2) + be32(1) + be32(6) + "locked",
         {},
         "Authentication failed: server %s said: locked\n"},
        {"only types the recorder cannot answer",
         std::string("\x02\x02\x10", 3),
         {},
         "server %s: offers no security type the recorder can answer (offered: 2 16); "
         "--auth-file answers VNC Authentication\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay_run run;
        std::vector<std::string> extra{"--all-security"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        ASSERT_TRUE(start_relay(&run, client_channel::none, extra));
        ASSERT_TRUE(write_bytes(run.server, v38));
        EXPECT_EQ(read_bytes(run.server, 12), v38);
        ASSERT_TRUE(write_bytes(run.server, c.from_server));
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, server_named(run));
        EXPECT_EQ(err, expected + error_end());
        EXPECT_FALSE(exists(run.path));
    }
}

TEST(SharedListHandshake, AServerThatClosesBeforeTheSessionLeavesNoFile)
{
    // wayvnc 0.5 answers a wrong password with a SecurityResult that reads as success, bytes
    // that read as the start of a ServerInit, and a close.
    const struct {
        const char* what;
        std::string result;    // after the recorder's choice of None
        std::string init_part; // after its ClientInit, if the result is whole
        std::string expected;  // %s for the server
    } cases[] = {
        {"during the SecurityResult", std::string("\x00\x00", 2), "",
         "server %s: closed the connection during the result of authentication\n"},
        {"during the ServerInit", be32(0), std::string(10, '\0'),
         "server %s: closed the connection during the ServerInit, after the security "
         "handshake\n"},
        {"during a long desktop name", be32(0),
         server_init(64, 48, "").substr(0, 20) + be32(200000) + std::string(70000, 'n'),
         "server %s: closed the connection during the ServerInit, after the security "
         "handshake\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::none, {"--all-security"}));
        ASSERT_TRUE(write_bytes(run.server, v38));
        EXPECT_EQ(read_bytes(run.server, 12), v38);
        ASSERT_TRUE(write_bytes(run.server, std::string("\x01\x01", 2)));
        EXPECT_EQ(read_bytes(run.server, 1), "\x01");
        ASSERT_TRUE(write_bytes(run.server, c.result));
        if (c.result.size() == 4) {
            EXPECT_EQ(read_bytes(run.server, 1), "s");
            ASSERT_TRUE(write_bytes(run.server, c.init_part));
        }
        close_fd(&run.server);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, server_named(run));
        EXPECT_EQ(err, expected + error_end());
        EXPECT_FALSE(exists(run.path));
    }
}

TEST(SharedListHandshake, AServerThatStopsInsideTheTlsHandshake)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::none, {"--all-security"}));
    ASSERT_TRUE(write_bytes(run.server, v38));
    EXPECT_EQ(read_bytes(run.server, 12), v38);
    ASSERT_TRUE(write_bytes(run.server, std::string("\x01\x13", 2)));
    EXPECT_EQ(read_bytes(run.server, 1), "\x13");
    ASSERT_TRUE(write_bytes(run.server, std::string("\x00\x02", 2)));
    EXPECT_EQ(read_bytes(run.server, 2), std::string("\x00\x02", 2));
    ASSERT_TRUE(write_bytes(run.server, std::string("\x00", 1) + subtypes({257})));
    EXPECT_EQ(read_bytes(run.server, 4), be32(257));
    ASSERT_TRUE(write_bytes(run.server, "\x01"));
    // The recorder's ClientHello: a TLS handshake record.
    EXPECT_EQ(read_bytes(run.server, 2), "\x16\x03");
    close_fd(&run.server);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 1);
    const std::string start = "server " + server_named(run) + ": TLS handshake failed: ";
    EXPECT_EQ(err.rfind(start, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("\n" + error_end())) << err;
    EXPECT_FALSE(exists(run.path));
}

TEST(SharedListHandshake, AThreePointThreeServerGetsTheThreePointThreeHandshake)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::none, {"--all-security"}));
    ASSERT_TRUE(write_bytes(run.server, "RFB 003.003\n"));
    EXPECT_EQ(read_bytes(run.server, 12), "RFB 003.003\n");
    ASSERT_TRUE(write_bytes(run.server, be32(1)));
    EXPECT_EQ(read_bytes(run.server, 1), "s");
    close_fd(&run.server);
    std::string err;
    finish_relay(&run, &err);
}

} // namespace
