#include "playback_peer.h"

#include <sys/socket.h>
#include <unistd.h>

std::string update_header(int rects)
{
    return std::string("\0\0", 2) + be16(static_cast<std::uint32_t>(rects));
}

std::string rect_header(int x, int y, int w, int h, std::int32_t encoding)
{
    return be16(static_cast<std::uint32_t>(x)) + be16(static_cast<std::uint32_t>(y)) +
           be16(static_cast<std::uint32_t>(w)) + be16(static_cast<std::uint32_t>(h)) +
           be32(static_cast<std::uint32_t>(encoding));
}

std::string bell()
{
    return std::string("\x02", 1);
}

std::string cut_text(const std::string& text)
{
    return std::string("\x03\0\0\0", 4) + be32(static_cast<std::uint32_t>(text.size())) + text;
}

std::string pixel888(std::uint32_t rgb)
{
    std::string p;
    p += static_cast<char>(rgb & 0xff);
    p += static_cast<char>(rgb >> 8 & 0xff);
    p += static_cast<char>(rgb >> 16 & 0xff);
    p += '\xab';
    return p;
}

std::string raw_update888(int w, int h, std::uint32_t rgb)
{
    std::string m = update_header(1) + rect_header(0, 0, w, h, 0);
    for (int i = 0; i < w * h; ++i)
        m += pixel888(rgb);
    return m;
}

std::string recording(int minor, int width, int height, const std::string& format16,
                      const std::vector<timed_block>& blocks)
{
    fbs_builder f = fbs_file(minor);
    add_preamble(&f, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                 format16, "desk");
    for (const auto& b : blocks)
        add_block(&f, b.data, b.ms);
    return f.bytes;
}

std::string session_file(const std::string& name, const std::string& bytes)
{
    const std::string path = temp_path(name);
    write_file(path, bytes);
    return path;
}

std::string set_pixel_format(const std::string& format16)
{
    return std::string("\0\0\0\0", 4) + format16;
}

std::string update_request(bool incremental, int w, int h)
{
    return std::string("\x03", 1) + static_cast<char>(incremental ? 1 : 0) + be16(0) + be16(0) +
           be16(static_cast<std::uint32_t>(w)) + be16(static_cast<std::uint32_t>(h));
}

std::string key_event(bool down, std::uint32_t keysym)
{
    return std::string("\x04", 1) + static_cast<char>(down ? 1 : 0) + std::string("\0\0", 2) +
           be32(keysym);
}

std::string server_init(int width, int height, const std::string& format16)
{
    std::string f = format16.substr(0, 13) + std::string(3, '\0');
    return be16(static_cast<std::uint32_t>(width)) + be16(static_cast<std::uint32_t>(height)) + f +
           be32(0);
}

playback_run::~playback_run()
{
    if (socket >= 0)
        close(socket);
}

bool start_playback(playback_run* run, transport how, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"-p"};
    spawn_options opts;
    opts.pipe_err = true;
    int port = -1;
    if (how == transport::stdio) {
        argv.push_back("-c");
        opts.pipe_in = true;
        opts.pipe_out = true;
    } else {
        const int display = free_display(40);
        port = 5900 + display;
        argv.push_back(":" + std::to_string(display));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    run->process = spawn_dorvane(argv, opts);
    if (run->process.pid < 0)
        return false;
    if (how == transport::stdio) {
        run->to = run->process.in;
        run->from = run->process.out;
        return true;
    }
    run->socket = connect_loopback(port, 10000);
    run->to = run->from = run->socket;
    return run->socket >= 0;
}

bool viewer_handshake(playback_run* run, std::string* got)
{
    std::string bytes = read_bytes(run->from, 12);
    if (!write_bytes(run->to, "RFB 003.008\n")) // the program speaks 3.3 whatever the answer
        return false;
    bytes += read_bytes(run->from, 4);
    if (!write_bytes(run->to, std::string("\x01", 1)))
        return false;
    bytes += read_bytes(run->from, 24);
    if (got != nullptr)
        *got = bytes;
    return bytes.size() == 40;
}

void end_viewer_stream(playback_run* run)
{
    if (run->socket >= 0)
        shutdown(run->socket, SHUT_WR);
    else
        close_fd(&run->process.in);
}

int wait_playback(playback_run* run, std::string* err, int timeout_ms)
{
    const int status = wait_process(&run->process, timeout_ms);
    if (err != nullptr)
        *err = read_until_eof(run->process.err, 2000);
    return status;
}
