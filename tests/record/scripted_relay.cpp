#include "record/scripted_relay.h"

#include <unistd.h>

namespace
{

std::uint32_t load_u32(std::string_view b)
{
    return std::uint32_t{static_cast<unsigned char>(b[0])} << 24 |
           std::uint32_t{static_cast<unsigned char>(b[1])} << 16 |
           std::uint32_t{static_cast<unsigned char>(b[2])} << 8 |
           std::uint32_t{static_cast<unsigned char>(b[3])};
}

testing::AssertionResult passes(int from, int to, std::string_view bytes, const char* what)
{
    if (!write_bytes(from, bytes))
        return testing::AssertionFailure() << what << ": write failed";
    const std::string got = read_bytes(to, bytes.size(), 10000);
    if (got != bytes)
        return testing::AssertionFailure()
               << what << ": sent " << hex(bytes.substr(0, 64)) << " (" << bytes.size()
               << " bytes), got " << hex(std::string_view(got).substr(0, 64)) << " (" << got.size()
               << " bytes)";
    return testing::AssertionSuccess();
}

} // namespace

relay_run::~relay_run()
{
    stop_process(&proc);
    close_fd(&listener);
    close_fd(&server);
    close_fd(&tcp_client);
}

std::string server_arg(int port)
{
    const int display = port >= 5900 ? port - 5900 : port + 65536 - 5900;
    return "--server=127.0.0.1:" + std::to_string(display);
}

testing::AssertionResult start_relay(relay_run* run, client_channel channel,
                                     const std::vector<std::string>& extra, bool accept_server)
{
    int port = 0;
    run->listener = listen_loopback(&port);
    if (run->listener < 0)
        return testing::AssertionFailure() << "cannot listen on loopback";
    if (run->path.empty())
        run->path = temp_path("session.fbs");
    std::vector<std::string> args{"-r", server_arg(port)};
    int display = -1;
    switch (channel) {
    case client_channel::stdio:
        args.push_back("-c");
        break;
    case client_channel::tcp:
        display = free_display();
        args.push_back(":" + std::to_string(display));
        break;
    case client_channel::none:
        args.push_back("-s");
        break;
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(run->path);

    spawn_options opts;
    opts.pipe_in = channel == client_channel::stdio;
    opts.pipe_out = channel == client_channel::stdio;
    opts.pipe_err = true;
    if (channel != client_channel::stdio)
        opts.stdin_file = run->stdin_file;
    if (run->launcher.empty()) {
        run->proc = spawn_dorvane(args, opts);
    } else {
        std::vector<std::string> argv = run->launcher;
        argv.push_back(dorvane_binary());
        argv.insert(argv.end(), args.begin(), args.end());
        run->proc = spawn_process(argv, opts);
    }
    if (run->proc.pid < 0)
        return testing::AssertionFailure() << "cannot start dorvane";
    if (channel == client_channel::stdio) {
        run->to_client = run->proc.in;
        run->at_client = run->proc.out;
    } else if (channel == client_channel::tcp) {
        run->tcp_client = connect_loopback(5900 + display, 10000);
        if (run->tcp_client < 0)
            return testing::AssertionFailure() << "no listener on display " << display;
        run->to_client = run->at_client = run->tcp_client;
    }
    if (accept_server) {
        run->server = accept_within(run->listener, 10000);
        if (run->server < 0)
            return testing::AssertionFailure() << "the recorder did not connect to the server";
    }
    return testing::AssertionSuccess();
}

bool start_viewer_recorder(viewer_recorder* r, const std::vector<std::string>& args, int from)
{
    r->display = free_display(from);
    std::vector<std::string> argv{"-r", ":" + std::to_string(r->display)};
    argv.insert(argv.end(), args.begin(), args.end());
    spawn_options opts;
    opts.pipe_err = true;
    r->proc = spawn_dorvane(argv, opts);
    return r->proc.pid > 0 && wait_listening(5900 + r->display);
}

void close_client(relay_run* run)
{
    if (run->tcp_client >= 0) {
        close_fd(&run->tcp_client);
        run->to_client = run->at_client = -1;
    } else {
        close_fd(&run->proc.in);
        run->to_client = -1;
    }
}

int finish_relay(relay_run* run, std::string* err, int timeout_ms)
{
    const int status = wait_process(&run->proc, timeout_ms);
    if (err != nullptr && run->proc.err >= 0)
        *err = read_until_eof(run->proc.err, 2000);
    return status;
}

testing::AssertionResult server_says(relay_run* run, std::string_view bytes)
{
    return passes(run->server, run->at_client, bytes, "server to client");
}

testing::AssertionResult client_says(relay_run* run, std::string_view bytes)
{
    return passes(run->to_client, run->server, bytes, "client to server");
}

std::string server_init(std::uint16_t width, std::uint16_t height, std::string_view name)
{
    return be16(width) + be16(height) + format_rgb888_le() +
           be32(static_cast<std::uint32_t>(name.size())) + std::string(name);
}

testing::AssertionResult plain_handshake(relay_run* run, std::string_view name, std::uint16_t width,
                                         std::uint16_t height)
{
    if (auto r = server_says(run, "RFB 003.003\n"); !r)
        return r;
    if (auto r = client_says(run, "RFB 003.003\n"); !r)
        return r;
    if (auto r = server_says(run, be32(1)); !r)
        return r;
    if (auto r = client_says(run, "\x01"); !r)
        return r;
    return server_says(run, server_init(width, height, name));
}

std::string plain_preamble(std::string_view name, std::uint16_t width, std::uint16_t height)
{
    fbs_builder f = fbs_file(0);
    add_block(&f, "RFB 003.003\n");
    add_block(&f, be32(1));
    const std::string init = server_init(width, height, name);
    add_block(&f, std::string_view(init).substr(0, 24));
    if (!name.empty())
        add_block(&f, name);
    return f.bytes;
}

parsed_session parse_session(std::string_view bytes)
{
    parsed_session s;
    s.header = std::string(bytes.substr(0, 12));
    std::size_t at = s.header.size();
    while (at < bytes.size()) {
        if (s.closed || bytes.size() - at < 4) {
            s.whole = false;
            break;
        }
        const std::uint32_t length = load_u32(bytes.substr(at, 4));
        const std::size_t padded = (std::size_t{length} + 3) / 4 * 4;
        if (bytes.size() - at < 8 + padded) {
            s.whole = false;
            break;
        }
        const std::uint32_t ms = load_u32(bytes.substr(at + 4 + padded, 4));
        if (length == 0) {
            s.closed = true;
            s.closing_ms = ms;
        } else {
            s.blocks.push_back({std::string(bytes.substr(at + 4, length)), ms});
        }
        at += 8 + padded;
    }
    return s;
}
