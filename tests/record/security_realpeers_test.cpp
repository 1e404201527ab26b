// --all-security with real peers: TigerVNC's Xvnc with its default security (VeNCrypt first)
// and with TLS-only security, recorded through xtigervncviewer, through gtk-vnc's gvnccapture
// and alone; TightVNC's server and viewer with Tight security; wayvnc, which speaks RFB 3.8
// only, on a headless sway, recorded alone. Each test starts its servers once and shares them.
#include "record/scripted_relay.h"
#include "support/rfb_peers.h"
#include "support/xpeers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int screen_width = 320;
constexpr int screen_height = 240;
const std::string password = "tlsrec7";
const std::string certificate_name = "dorvane-test-desktop";

testing::AssertionResult settled_screen(int display, ppm_image* out)
{
    ppm_image previous;
    for (int i = 0; i < 30; ++i) {
        if (!x_screenshot(display, out))
            return testing::AssertionFailure() << "no screenshot of display " << display;
        if (i > 0 && out->pixels == previous.pixels)
            return testing::AssertionSuccess();
        previous = *out;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return testing::AssertionFailure() << "display " << display << " never settled";
}

peer_process draw_eyes(int display)
{
    return spawn_on_display(display,
                            {"xeyes", "-geometry", "150x100+20+30", "-fg", "red", "-bg", "blue"});
}

struct test_certificates {
    std::string ca;    // the test CA
    std::string cert;  // the desktop's certificate, signed by it
    std::string key;   // its key
    std::string other; // a CA that signed nothing here
};

bool certtool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"certtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(argv, {}, 20000);
    if (r.status != 0)
        ADD_FAILURE() << "certtool: " << r.err;
    return r.status == 0;
}

bool make_certificates(test_certificates* c)
{
    const std::string ca_key = temp_path("ca.key");
    const std::string other_key = temp_path("other.key");
    c->ca = temp_path("ca.pem");
    c->other = temp_path("other.pem");
    c->key = temp_path("desktop.key");
    c->cert = temp_path("desktop.pem");
    const std::string ca_template = temp_path("ca.tmpl");
    const std::string cert_template = temp_path("cert.tmpl");
    write_file(ca_template, "cn = \"test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
    write_file(cert_template, "cn = \"" + certificate_name +
                                  "\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
                                  "tls_www_server\nsigning_key\nexpiration_days = 2\n");
    return certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", ca_key}) &&
           certtool({"--generate-self-signed", "--load-privkey", ca_key, "--template", ca_template,
                     "--outfile", c->ca}) &&
           certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", other_key}) &&
           certtool({"--generate-self-signed", "--load-privkey", other_key, "--template",
                     ca_template, "--outfile", c->other}) &&
           certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", c->key}) &&
           certtool({"--generate-certificate", "--load-privkey", c->key, "--load-ca-certificate",
                     c->ca, "--load-ca-privkey", ca_key, "--template", cert_template, "--outfile",
                     c->cert});
}

// The recording holds the session as spoken inside TLS: it reads as one without security,
// exports to the screen, and keeps no secret and no certificate.
void check_recording(const std::string& path, const char* header, const std::string& security,
                     const ppm_image& screen, bool lossy)
{
    const std::string bytes = read_file(path);
    const parsed_session s = parse_session(bytes);
    EXPECT_EQ(s.header, header);
    EXPECT_TRUE(s.whole && s.closed) << "not ended by its closing block";
    ASSERT_GE(s.blocks.size(), 3u);
    EXPECT_EQ(hex(s.blocks[1].data), security);
    // A TLS handshake record (type 22, version 3.x) would start right after the version.
    EXPECT_NE(s.blocks[1].data.substr(0, 2), "\x16\x03");
    EXPECT_EQ(bytes.find(password), std::string::npos) << "the password is in the file";
    EXPECT_EQ(bytes.find(certificate_name), std::string::npos) << "a certificate is in the file";
    exported e;
    ASSERT_TRUE(export_recording(path, &e));
    EXPECT_TRUE(pictures_match(e.last, screen, lossy, path));
}

// The file grows no more: what the screen showed has been recorded.
void wait_until_still(const std::string& path)
{
    std::uintmax_t size = 0;
    int still = 0;
    for (int tries = 0; tries < 100 && still < 8; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ignored;
        const std::uintmax_t now = std::filesystem::file_size(path, ignored);
        still = now == size && now > 100 ? still + 1 : 0;
        size = now;
    }
}

struct viewer_case {
    const char* what;
    int port; // the server's
    std::vector<std::string> recorder;
    std::vector<std::string> viewer;
};

// Records one visit of the viewer: argv with "%target%" for the recorder's address.
void record_through(const viewer_case& c, int viewer_display, const ppm_image& screen, bool lossy,
                    const char* security)
{
    SCOPED_TRACE(c.what);
    const std::string path = temp_path("tls.fbs");
    const int display = free_display();
    std::vector<std::string> args{"-r", "--bind=127.0.0.1", ":" + std::to_string(display),
                                  server_arg(c.port), "--all-security"};
    args.insert(args.end(), c.recorder.begin(), c.recorder.end());
    args.push_back(path);
    spawn_options ro;
    ro.pipe_err = true;
    peer_process recorder = spawn_dorvane(args, ro);
    ASSERT_TRUE(wait_listening(5900 + display));
    std::vector<std::string> viewer = c.viewer;
    for (auto& a : viewer)
        if (a == "%target%")
            a = "127.0.0.1::" + std::to_string(5900 + display);
    peer_process shown = spawn_on_display(viewer_display, viewer);
    wait_until_still(path);
    stop_process(&shown);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    const std::string err = read_until_eof(recorder.err, 1000);
    EXPECT_EQ(err, "dorvane: recording session to " + path + "\n");
    check_recording(path, "FBS 001.000\n", security, screen, lossy);
}

struct alone_result {
    std::string path;
    int status = -1;
    std::string err;
};

// Records alone until the file stops growing, then stops with SIGINT.
alone_result record_alone(int port, const std::vector<std::string>& extra)
{
    alone_result a;
    a.path = temp_path("alone.fbs");
    std::vector<std::string> args{"-r", "-s", server_arg(port), "--all-security"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(a.path);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process recorder = spawn_dorvane(args, opts);
    for (int i = 0; i < 100 && process_running(&recorder); ++i) {
        struct stat st {
        };
        if (stat(a.path.c_str(), &st) == 0 && st.st_size > 100)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (process_running(&recorder)) {
        wait_until_still(a.path);
        kill(recorder.pid, SIGINT);
    }
    a.status = wait_process(&recorder, 10000);
    a.err = read_until_eof(recorder.err, 1000);
    return a;
}

std::string private_file(const std::string& bytes)
{
    const std::string path = temp_path("auth");
    write_file(path, bytes);
    chmod(path.c_str(), 0600);
    return path;
}

TEST(RecordSecurityRealPeers, TigervncServersAndViewer)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("vncpasswd");
    REQUIRE_PEER("certtool");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    const std::string passwd = make_vnc_password_file(password);
    ASSERT_FALSE(passwd.empty());
    test_certificates certs;
    ASSERT_TRUE(make_certificates(&certs));

    // TigerVNC's own default: VeNCrypt (TLSVnc) ahead of VNC Authentication.
    x_server standard;
    xvnc_options so;
    so.width = screen_width;
    so.height = screen_height;
    so.password_file = passwd;
    so.security_types = "default";
    so.extra = {"-localhost"};
    ASSERT_TRUE(start_xvnc(&standard, so));
    // Only TLS, with a certificate for the X.509 kind.
    x_server tls_only;
    xvnc_options to = so;
    to.security_types = "X509Vnc,TLSVnc,TLSNone";
    to.extra = {"-localhost", "-X509Cert", certs.cert, "-X509Key", certs.key};
    ASSERT_TRUE(start_xvnc(&tls_only, to));
    peer_process eyes1 = draw_eyes(standard.display);
    peer_process eyes2 = draw_eyes(tls_only.display);
    ppm_image standard_screen;
    ppm_image tls_screen;
    ASSERT_TRUE(settled_screen(standard.display, &standard_screen));
    ASSERT_TRUE(settled_screen(tls_only.display, &tls_screen));

    x_server viewer_screen;
    ASSERT_TRUE(start_xvfb(&viewer_screen, 640, 480, 24));
    const std::vector<std::string> viewer{"xtigervncviewer",
                                          "-ReconnectOnError=0",
                                          "-AlertOnFatalError=0",
                                          "-SendClipboard=0",
                                          "-SendPrimary=0",
                                          "-AcceptClipboard=0",
                                          "-ViewOnly",
                                          "-MenuKey=",
                                          "-geometry",
                                          "+0+0",
                                          "-passwd",
                                          passwd};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = viewer;
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back("%target%");
        return argv;
    };
    const std::vector<std::string> x509_recorder{
        "--x509-ca=" + certs.ca, "--x509-cert=" + certs.cert, "--x509-key=" + certs.key};
    const viewer_case cases[] = {
        {"default server, default viewer", standard.rfb_port, {}, with({})},
        {"TLSNone", tls_only.rfb_port, {}, with({"-SecurityTypes=TLSNone"})},
        {"TLSVnc", tls_only.rfb_port, {}, with({"-SecurityTypes=TLSVnc"})},
        {"X509Vnc on both legs", tls_only.rfb_port, x509_recorder,
         with({"-SecurityTypes=X509Vnc", "-X509CA=" + certs.ca})},
    };
    for (const viewer_case& c : cases)
        record_through(c, viewer_screen.display,
                       c.port == standard.rfb_port ? standard_screen : tls_screen, true, "01 01");

    const std::string auth = private_file(password + "\n");
    for (const auto& extra :
         {std::vector<std::string>{"--auth-file=" + auth},
          std::vector<std::string>{"--auth-file=" + auth, "--x509-ca=" + certs.ca}}) {
        SCOPED_TRACE("alone, " + extra.back());
        const alone_result a = record_alone(tls_only.rfb_port, extra);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.err, "dorvane: recording session to " + a.path + "\n");
        check_recording(a.path, "FBS 001.001\n", "00 00 00 01", tls_screen, false);
    }

    const std::string server = server_arg(tls_only.rfb_port).substr(9);
    {
        SCOPED_TRACE("a certificate the CA did not sign");
        const alone_result a =
            record_alone(tls_only.rfb_port, {"--auth-file=" + auth, "--x509-ca=" + certs.other});
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.err.rfind("server " + server +
                                  ": certificate not trusted (checked against "
                                  "--x509-ca=" +
                                  certs.other + " for host 127.0.0.1): ",
                              0),
                  0u)
            << a.err;
        EXPECT_FALSE(std::filesystem::exists(a.path));
    }
    {
        SCOPED_TRACE("a wrong password");
        const alone_result a =
            record_alone(tls_only.rfb_port, {"--auth-file=" + private_file("wrong\n")});
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.err.rfind("Authentication failed: server " + server + " said: ", 0), 0u)
            << a.err;
        EXPECT_FALSE(std::filesystem::exists(a.path));
    }
}

// gtk-vnc looks for its CA in ~/.pki/CA/cacert.pem, with the home directory taken from the
// password database, not from $HOME: nss_wrapper (libnss-wrapper) gives the viewer a home of
// the test's own. Returns the environment that does so, or nothing if nss_wrapper is missing.
std::vector<std::string> gtk_vnc_home(const std::string& ca)
{
    const std::string home = temp_path("gtk-vnc-home");
    std::filesystem::create_directories(home + "/.pki/CA");
    write_file(home + "/.pki/CA/cacert.pem", read_file(ca));
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    const std::string passwd = temp_path("nss-passwd");
    const std::string group = temp_path("nss-group");
    write_file(passwd, "viewer:x:" + uid + ":" + gid + ":gtk-vnc viewer:" + home + ":/bin/sh\n");
    write_file(group, "viewer:x:" + gid + ":\n");
    const std::vector<std::string> env{"LD_PRELOAD=libnss_wrapper.so",
                                       "NSS_WRAPPER_PASSWD=" + passwd,
                                       "NSS_WRAPPER_GROUP=" + group};
    const run_result r = run_program({"getent", "passwd", uid}, {}, 10000, env);
    if (r.status != 0 || r.out.find(":" + home + ":") == std::string::npos)
        return {};
    return env;
}

struct terminal_capture {
    int status = -1;
    std::string terminal; // what it wrote to its terminal
    std::string err;
    std::string picture; // the bytes of its picture file
};

// gvnccapture asks for the password on its terminal only (it turns echo off first, and gives up
// when standard input is no terminal): it runs on a terminal of the test's own, which answers
// the prompt. It leaves as soon as it has saved its picture, too soon for the export to hold a
// frame after the update: the picture goes into a FIFO, whose opening holds the viewer, still
// connected, until the test reads it a moment later.
terminal_capture capture_on_terminal(const std::vector<std::string>& argv_before_picture,
                                     const std::vector<std::string>& env, const std::string& answer)
{
    terminal_capture c;
    const std::string fifo = temp_path("capture.png");
    int master = -1;
    int slave = -1;
    if (mkfifo(fifo.c_str(), 0600) != 0 ||
        openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "mkfifo or openpty failed";
        return c;
    }
    const char* name = ttyname(slave);
    spawn_options opts;
    opts.stdin_file = name != nullptr ? name : "";
    opts.stdout_file = opts.stdin_file;
    opts.env = env;
    opts.pipe_err = true;
    std::vector<std::string> argv = argv_before_picture;
    argv.push_back(fifo);
    peer_process viewer = spawn_process(argv, opts);
    close(slave);
    bool answered = false;
    int picture = -1;
    std::chrono::steady_clock::time_point saving{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (process_running(&viewer) && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{master, POLLIN, 0}, {picture, POLLIN, 0}};
        if (poll(p, picture >= 0 ? 2 : 1, 50) < 0)
            p[0].revents = p[1].revents = 0;
        char buffer[4096];
        if ((p[0].revents & POLLIN) != 0) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                c.terminal.append(buffer, static_cast<std::size_t>(n));
        }
        if (picture >= 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = read(picture, buffer, sizeof buffer);
            if (n > 0)
                c.picture.append(buffer, static_cast<std::size_t>(n));
        }
        if (!answered && c.terminal.find("Password:") != std::string::npos) {
            const std::string line = answer + "\n";
            answered = write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        }
        // gtk-vnc's debug messages go to standard output: the terminal.
        if (saving == std::chrono::steady_clock::time_point{} &&
            c.terminal.find("saving to") != std::string::npos)
            saving = std::chrono::steady_clock::now();
        if (picture < 0 && saving != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() - saving > std::chrono::milliseconds(600))
            picture = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    c.status = process_running(&viewer) ? stop_process(&viewer) : wait_process(&viewer, 1000);
    c.err = read_until_eof(viewer.err, 1000);
    for (ssize_t n = 1; picture >= 0 && n > 0;) {
        char buffer[4096];
        n = read(picture, buffer, sizeof buffer);
        if (n > 0)
            c.picture.append(buffer, static_cast<std::size_t>(n));
    }
    if (picture >= 0)
        close(picture);
    close(master);
    return c;
}

TEST(RecordSecurityRealPeers, GtkVncViewerOverVencrypt)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("gvnccapture");
    REQUIRE_PEER("vncpasswd");
    REQUIRE_PEER("certtool");
    REQUIRE_PEER("getent");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    const std::string passwd = make_vnc_password_file(password);
    ASSERT_FALSE(passwd.empty());
    test_certificates certs;
    ASSERT_TRUE(make_certificates(&certs));
    const std::vector<std::string> home = gtk_vnc_home(certs.ca);
    if (home.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "nss_wrapper (libnss-wrapper) is missing or does not work";
        GTEST_SKIP() << "nss_wrapper (libnss-wrapper) is missing";
    }

    x_server server;
    xvnc_options so;
    so.width = screen_width;
    so.height = screen_height;
    so.password_file = passwd;
    so.security_types = "X509Vnc,TLSVnc";
    so.extra = {"-localhost", "-X509Cert", certs.cert, "-X509Key", certs.key};
    ASSERT_TRUE(start_xvnc(&server, so));
    peer_process eyes = draw_eyes(server.display);
    ppm_image screen;
    ASSERT_TRUE(settled_screen(server.display, &screen));

    // gtk-vnc 1.3.1 offers only anonymous DH for the TLS* subtypes, which a machine's
    // /etc/gnutls/config may disable for every program: the anonymous case gives the viewer and
    // the recorder a configuration that disables nothing, as on a machine without that file.
    const std::string no_overrides = temp_path("gnutls-config");
    write_file(no_overrides, "[overrides]\n");
    const std::string permissive = "GNUTLS_SYSTEM_PRIORITY_FILE=" + no_overrides;
    struct gtk_case {
        const char* what;
        std::vector<std::string> recorder;
        std::vector<std::string> environment; // of both
        const char* subtype;                  // gtk-vnc's choice towards the recorder
    };
    const gtk_case cases[] = {
        {"X509Vnc on both legs, the machine's own TLS configuration",
         {"--x509-ca=" + certs.ca, "--x509-cert=" + certs.cert, "--x509-key=" + certs.key},
         {},
         "261"},
        {"TLSVnc on both legs, anonymous DH allowed", {}, {permissive}, "258"},
    };
    for (const gtk_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("gtk.fbs");
        const std::string png = temp_path("gtk.png");
        const int display = free_display();
        std::vector<std::string> args{"-r", "--bind=127.0.0.1", ":" + std::to_string(display),
                                      server_arg(server.rfb_port), "--all-security"};
        args.insert(args.end(), c.recorder.begin(), c.recorder.end());
        args.push_back(path);
        spawn_options ro;
        ro.pipe_err = true;
        ro.env = c.environment;
        peer_process recorder = spawn_dorvane(args, ro);
        ASSERT_TRUE(wait_listening(5900 + display));
        std::vector<std::string> env = home;
        env.insert(env.end(), c.environment.begin(), c.environment.end());
        const terminal_capture v = capture_on_terminal(
            {"gvnccapture", "-d", "127.0.0.1:" + std::to_string(display)}, env, password);
        EXPECT_EQ(v.status, 0) << v.terminal << v.err;
        write_file(png, v.picture);
        EXPECT_NE(v.terminal.find(std::string("Choose auth subtype ") + c.subtype),
                  std::string::npos)
            << "gtk-vnc did not take subtype " << c.subtype;
        EXPECT_EQ(wait_process(&recorder, 10000), 0);
        EXPECT_EQ(read_until_eof(recorder.err, 1000),
                  "dorvane: recording session to " + path + "\n");
        ppm_image seen;
        ASSERT_TRUE(load_image(png, &seen));
        EXPECT_TRUE(pictures_match(seen, screen, false, png));
        check_recording(path, "FBS 001.000\n", "01 01", screen, false);
    }

    // Where the configuration disables anonymous DH, gtk-vnc's anonymous offer meets nothing
    // the recorder may take: the recorder says so, and no file is left.
    {
        SCOPED_TRACE("TLSVnc where the configuration disables anonymous DH");
        const std::string strict = temp_path("gnutls-config-strict");
        write_file(strict, "[overrides]\ntls-disabled-kx = ANON-DH\n");
        const std::string environment = "GNUTLS_SYSTEM_PRIORITY_FILE=" + strict;
        const std::string path = temp_path("refused.fbs");
        const int display = free_display();
        spawn_options ro;
        ro.pipe_err = true;
        ro.env = {environment};
        peer_process recorder =
            spawn_dorvane({"-r", "--bind=127.0.0.1", ":" + std::to_string(display),
                           server_arg(server.rfb_port), "--all-security", path},
                          ro);
        ASSERT_TRUE(wait_listening(5900 + display));
        std::vector<std::string> env = home;
        env.push_back(environment);
        const terminal_capture v = capture_on_terminal(
            {"gvnccapture", "-q", "127.0.0.1:" + std::to_string(display)}, env, password);
        EXPECT_NE(v.status, 0);
        EXPECT_EQ(wait_process(&recorder, 10000), 1);
        EXPECT_EQ(read_until_eof(recorder.err, 1000),
                  "viewer: TLS handshake failed: No supported cipher suites have been found.\n"
                  "Error during authentication\n");
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(RecordSecurityRealPeers, TightvncServerAndViewer)
{
    REQUIRE_PEER("Xtightvnc");
    REQUIRE_PEER("xtightvncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("vncpasswd");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    const std::string passwd = make_vnc_password_file(password);
    ASSERT_FALSE(passwd.empty());
    // TightVNC's server knows no -displayfd: its RFB port opening says it is up.
    const int display = free_display();
    peer_process server =
        spawn_process({"Xtightvnc", ":" + std::to_string(display), "-geometry",
                       std::to_string(screen_width) + "x" + std::to_string(screen_height), "-depth",
                       "24", "-rfbauth", passwd, "-rfbport", std::to_string(5900 + display),
                       "-localhost", "-nolisten", "tcp"});
    ASSERT_TRUE(wait_for_port(5900 + display, 15000)) << "Xtightvnc did not start (fonts?)";
    peer_process eyes = draw_eyes(display);
    ppm_image screen;
    ASSERT_TRUE(settled_screen(display, &screen));
    x_server viewer_screen;
    ASSERT_TRUE(start_xvfb(&viewer_screen, 640, 480, 24));
    const viewer_case c{"xtightvncviewer, Tight security",
                        5900 + display,
                        {},
                        {"xtightvncviewer", "-passwd", passwd, "%target%"}};
    record_through(c, viewer_screen.display, screen, false, "01 01");
}

// ---- wayvnc on a headless sway --------------------------------------------------------------

constexpr int sway_width = 320;
constexpr int sway_height = 240;

// A directory of the test's own, removed with everything in it when the test ends. Its name is
// short: sway's IPC socket goes inside, and a socket's path has room for 107 bytes only.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        std::string name = testing::TempDir() + "dvw-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) {
            path = name;
            // Readable by the user sway runs as.
            chmod(path.c_str(), 0755);
        }
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

void write_readable(const std::string& path, std::string_view bytes)
{
    write_file(path, bytes);
    chmod(path.c_str(), 0644);
}

// sway refuses to start as root (it checks that root cannot be regained), so as root it runs as
// nobody, with a runtime directory that belongs to that user.
constexpr uid_t sway_user_as_root = 65534;

struct headless_sway {
    peer_process process;
    std::string runtime; // its XDG_RUNTIME_DIR
    std::string display; // its WAYLAND_DISPLAY
    std::string ipc;     // its IPC socket, for swaymsg
    std::string config_home;

    std::vector<std::string> client_env() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=" + display,
                "XDG_CONFIG_HOME=" + config_home};
    }
};

// Starts sway on the headless backend with the software renderer (no GPU needed), one output
// of 320x240 showing a solid colour, and waits (bounded) for its Wayland and IPC sockets.
testing::AssertionResult start_headless_sway(headless_sway* s, const std::string& dir,
                                             const std::string& colour)
{
    const bool root = geteuid() == 0;
    s->runtime = dir + "/run";
    s->config_home = dir + "/config";
    std::filesystem::create_directories(s->config_home);
    if (mkdir(s->runtime.c_str(), 0700) != 0 ||
        (root && chown(s->runtime.c_str(), sway_user_as_root, sway_user_as_root) != 0))
        return testing::AssertionFailure() << "cannot make the runtime directory " << s->runtime;
    const std::string config = dir + "/sway.conf";
    write_readable(config, "output HEADLESS-1 resolution " + std::to_string(sway_width) + "x" +
                               std::to_string(sway_height) + " bg " + colour +
                               " solid_color\nxwayland disable\n");
    std::vector<std::string> argv{"sway", "-c", config};
    if (root)
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=" + std::to_string(sway_user_as_root),
                     "--regid=" + std::to_string(sway_user_as_root), "--clear-groups"});
    spawn_options opts;
    opts.env = {"XDG_RUNTIME_DIR=" + s->runtime,
                "XDG_CONFIG_HOME=" + s->config_home,
                "HOME=" + dir,
                "WLR_BACKENDS=headless",
                "WLR_LIBINPUT_NO_DEVICES=1",
                "WLR_RENDERER=pixman"};
    // Its messages, few at its default level, are read only when it fails to start.
    opts.pipe_err = true;
    s->process = spawn_process(argv, opts);
    for (int i = 0; i < 100 && process_running(&s->process); ++i) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(s->runtime, ignored)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_socket() && name.rfind("wayland-", 0) == 0)
                s->display = name;
            else if (entry.is_socket() && name.rfind("sway-ipc.", 0) == 0)
                s->ipc = entry.path().string();
        }
        if (!s->display.empty() && !s->ipc.empty())
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return testing::AssertionFailure()
           << "sway did not start (exit status " << wait_process(&s->process, 0)
           << "): " << read_until_eof(s->process.err, 1000);
}

bool sway_screenshot(const headless_sway& s, ppm_image* out)
{
    const run_result r = run_program({"grim", "-t", "ppm", "-"}, {}, 10000, s.client_env());
    return r.status == 0 && parse_ppm(r.out, out);
}

// Waits (bounded) until the output shows exactly this picture; *screen gets the last shot.
testing::AssertionResult wait_sway_shows(const headless_sway& s, const ppm_image& want,
                                         ppm_image* screen)
{
    for (int i = 0; i < 50; ++i) {
        if (sway_screenshot(s, screen) && screen->width == want.width &&
            screen->height == want.height && screen->pixels == want.pixels)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return testing::AssertionFailure() << "sway's output never showed the picture";
}

ppm_image solid(int width, int height, unsigned char r, unsigned char g, unsigned char b)
{
    ppm_image img;
    img.width = width;
    img.height = height;
    for (int i = 0; i < width * height; ++i)
        img.pixels += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    return img;
}

TEST(RecordSecurityRealPeers, WayvncAloneOnHeadlessSway)
{
    REQUIRE_PEER("sway");
    REQUIRE_PEER("swaybg");
    REQUIRE_PEER("swaymsg");
    REQUIRE_PEER("wayvnc");
    REQUIRE_PEER("grim");
    if (geteuid() == 0)
        REQUIRE_PEER("setpriv");
    // Declared first, so that it goes once every process below has been stopped.
    const scratch_dir dir;
    ASSERT_FALSE(dir.path.empty()) << "mkdtemp failed";
    headless_sway sway;
    ASSERT_TRUE(start_headless_sway(&sway, dir.path, "#336699"));
    ppm_image screen;
    ASSERT_TRUE(wait_sway_shows(sway, solid(sway_width, sway_height, 0x33, 0x66, 0x99), &screen));

    // An empty configuration: no authentication, whatever the machine's user has set up.
    const std::string wayvnc_config = dir.path + "/wayvnc.conf";
    write_readable(wayvnc_config, "");
    const int port = free_tcp_port();
    spawn_options wo;
    wo.env = sway.client_env();
    // No remote input: wayvnc's virtual pointer would put a cursor on the output.
    peer_process wayvnc =
        spawn_process({"wayvnc", "-d", "-C", wayvnc_config, "127.0.0.1", std::to_string(port)}, wo);
    ASSERT_TRUE(wait_listening(port)) << "wayvnc did not start";

    {
        SCOPED_TRACE("without --all-security: RFB 3.3, which wayvnc refuses");
        const std::string path = dir.path + "/refused.fbs";
        const run_result r = run_dorvane({"-r", "-s", server_arg(port), path}, {}, 15000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dorvane compiled without libvncauth: can't authenticate!\n"
                         "Error during authentication\n");
        // What was written before the refusal stays: the version and the security word.
        const parsed_session left = parse_session(read_file(path));
        ASSERT_EQ(left.blocks.size(), 2u);
        EXPECT_EQ(left.blocks[0].data, "RFB 003.003\n");
        EXPECT_EQ(hex(left.blocks[1].data), "00 00 00 01");
    }

    // wayvnc answers the shared mode's incremental request only with what changes after it, so
    // the picture goes on screen once the recorder is connected (again, in case the change came
    // before wayvnc took the request).
    const std::string picture_file = dir.path + "/picture.ppm";
    const ppm_image picture = known_picture(sway_width, sway_height, 5);
    ASSERT_TRUE(write_ppm(picture_file, picture));
    chmod(picture_file.c_str(), 0644);
    const std::string path = dir.path + "/wayvnc.fbs";
    spawn_options ro;
    ro.pipe_err = true;
    peer_process recorder =
        spawn_dorvane({"-r", "-s", server_arg(port), "--all-security", path}, ro);
    std::error_code ignored;
    for (int i = 0; i < 100 && process_running(&recorder) &&
                    read_file(path).find("WayVNC") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uintmax_t preamble = std::filesystem::file_size(path, ignored);
    const std::uintmax_t whole_screen = std::uintmax_t{sway_width} * sway_height * 4;
    for (int attempt = 0; attempt < 5 && process_running(&recorder); ++attempt) {
        const run_result m = run_program(
            {"swaymsg", "-s", sway.ipc, "output", "*", "bg", picture_file, "center"}, {}, 10000);
        ASSERT_EQ(m.status, 0) << m.out << m.err;
        bool grown = false;
        for (int i = 0; i < 30 && !grown; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            grown = std::filesystem::file_size(path, ignored) >= preamble + whole_screen;
        }
        if (grown)
            break;
    }
    EXPECT_TRUE(wait_sway_shows(sway, picture, &screen));
    wait_until_still(path);
    if (process_running(&recorder))
        kill(recorder.pid, SIGINT);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    EXPECT_EQ(read_until_eof(recorder.err, 1000), "dorvane: recording session to " + path + "\n");
    // RFB 3.8 spoken, a session of 3.3 without security recorded.
    const parsed_session recorded = parse_session(read_file(path));
    ASSERT_FALSE(recorded.blocks.empty());
    EXPECT_EQ(recorded.blocks[0].data, "RFB 003.003\n");
    check_recording(path, "FBS 001.001\n", "00 00 00 01", screen, false);

    {
        SCOPED_TRACE("X509Plain with a wrong and a long right password");
        // With authentication wayvnc offers VeNCrypt X509Plain only; a wrong password ends the
        // connection inside TLS before the session starts, and no file is left.
        REQUIRE_PEER("certtool");
        test_certificates certs;
        ASSERT_TRUE(make_certificates(&certs));
        // Plain takes the password whole: one of more than VNC Authentication's 8 characters,
        // and a wrong one that shares its first 8.
        const std::string plain = "a-longer-plain-secret";
        const std::string auth_config = dir.path + "/wayvnc-auth.conf";
        write_readable(auth_config, "enable_auth=true\nusername=recorder\npassword=" + plain +
                                        "\nprivate_key_file=" + certs.key +
                                        "\ncertificate_file=" + certs.cert + "\n");
        const int auth_port = free_tcp_port();
        peer_process guarded = spawn_process(
            {"wayvnc", "-d", "-C", auth_config, "127.0.0.1", std::to_string(auth_port)}, wo);
        ASSERT_TRUE(wait_listening(auth_port)) << "wayvnc with authentication did not start";
        const std::string wrong = private_file(plain.substr(0, 8) + "\n");
        const std::string refused_path = dir.path + "/wrong.fbs";
        const run_result r = run_dorvane({"-r", "-s", server_arg(auth_port), "--all-security",
                                          "--auth-user=recorder", "--auth-file=" + wrong,
                                          "--x509-ca=" + certs.ca, refused_path},
                                         {}, 15000);
        EXPECT_EQ(r.status, 1);
        // wayvnc 0.5's failed SecurityResult reads as success, and then it closes.
        const std::string server = server_arg(auth_port).substr(std::string("--server=").size());
        EXPECT_NE(r.err.find("server " + server +
                             ": closed the connection during the ServerInit, after the "
                             "security handshake\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Error during authentication\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(refused_path)) << r.err;

        // The right password: the session starts and holds wayvnc's desktop name.
        const std::string right = private_file(plain + "\n");
        const std::string taken_path = dir.path + "/right.fbs";
        peer_process taken = spawn_dorvane({"-r", "-s", server_arg(auth_port), "--all-security",
                                            "--auth-user=recorder", "--auth-file=" + right,
                                            "--x509-ca=" + certs.ca, taken_path},
                                           ro);
        for (int i = 0; i < 100 && process_running(&taken) &&
                        read_file(taken_path).find("WayVNC") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(read_file(taken_path).find("WayVNC"), std::string::npos);
        wait_until_still(taken_path);
        EXPECT_EQ(read_file(taken_path).find(plain), std::string::npos);
        if (process_running(&taken))
            kill(taken.pid, SIGINT);
        // After the recorder's close_notify wayvnc keeps its end of a TLS connection open; the
        // recording ends when wayvnc goes, which it does without a close_notify of its own.
        kill(guarded.pid, SIGTERM);
        wait_process(&guarded, 5000);
        EXPECT_EQ(wait_process(&taken, 10000), 0);
        EXPECT_EQ(read_until_eof(taken.err, 1000)
                      .rfind("dorvane: recording session to " + taken_path + "\n", 0),
                  0u);
    }
    // swaybg, which sway starts detached, ends by itself when sway closes its connection.
}

} // namespace
