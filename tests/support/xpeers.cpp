#include "support/xpeers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The servers write their display number on the descriptor given to -displayfd once they
// accept clients: the only reliable readiness signal.
bool wait_for_display(x_server* x, int timeout_ms)
{
    const std::string line = read_bytes(x->process.out, 1, timeout_ms);
    if (line.empty())
        return false;
    read_for(x->process.out, 50);
    return true;
}

bool start_server(x_server* x, std::vector<std::string> argv)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int n = free_display();
        std::vector<std::string> full = argv;
        full.insert(full.begin() + 1, ":" + std::to_string(n));
        full.insert(full.end(), {"-displayfd", "1", "-nolisten", "tcp"});
        if (full[0] == "Xvnc")
            full.insert(full.end(), {"-rfbport", std::to_string(5900 + n)});
        spawn_options opts;
        opts.pipe_out = true;
        x->process = spawn_process(full, opts);
        if (x->process.pid >= 0 && wait_for_display(x, 15000)) {
            x->display = n;
            x->rfb_port = full[0] == "Xvnc" ? 5900 + n : -1;
            if (x->rfb_port < 0 || wait_for_port(x->rfb_port, 10000))
                return true;
        }
        stop_process(&x->process);
    }
    return false;
}

} // namespace

bool start_xvfb(x_server* x, int width, int height, int depth)
{
    return start_server(
        x, {"Xvfb", "-screen", "0",
            std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth)});
}

namespace
{

std::unique_ptr<x_server> shared_screen;

} // namespace

x_server* shared_xvfb()
{
    if (shared_screen == nullptr) {
        shared_screen = std::make_unique<x_server>();
        if (!start_xvfb(shared_screen.get(), 640, 480, 24))
            shared_screen.reset();
    }
    return shared_screen.get();
}

void stop_shared_xvfb()
{
    shared_screen.reset();
}

bool start_xvnc(x_server* x, const xvnc_options& opts)
{
    std::vector<std::string> argv{"Xvnc", "-geometry",
                                  std::to_string(opts.width) + "x" + std::to_string(opts.height),
                                  "-depth", std::to_string(opts.depth)};
    if (opts.security_types == "default") {
        argv.insert(argv.end(), {"-PasswordFile", opts.password_file});
    } else if (!opts.security_types.empty()) {
        argv.insert(argv.end(),
                    {"-SecurityTypes", opts.security_types, "-PasswordFile", opts.password_file});
    } else if (opts.password_file.empty()) {
        argv.insert(argv.end(), {"-SecurityTypes", "None"});
    } else {
        argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", opts.password_file});
    }
    argv.insert(argv.end(), {"-AlwaysShared", "-NeverShared=0", "-DisconnectClients=0"});
    argv.insert(argv.end(), opts.extra.begin(), opts.extra.end());
    return start_server(x, argv);
}

std::string make_vnc_password_file(const std::string& password)
{
    const run_result r = run_program({"vncpasswd", "-f"}, password + "\n" + password + "\n");
    if (r.status != 0 || r.out.empty())
        return {};
    const std::string path = temp_path("passwd");
    write_file(path, r.out);
    // As vncpasswd leaves it: readable by its owner only.
    chmod(path.c_str(), 0600);
    return path;
}

run_result run_on_display(int display, const std::vector<std::string>& argv, int timeout_ms)
{
    std::vector<std::string> full{"env", "DISPLAY=:" + std::to_string(display)};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full, {}, timeout_ms);
}

peer_process spawn_on_display(int display, const std::vector<std::string>& argv, spawn_options opts)
{
    opts.env.push_back("DISPLAY=:" + std::to_string(display));
    return spawn_process(argv, opts);
}

bool parse_ppm(std::string_view data, ppm_image* out, std::size_t* used)
{
    std::size_t pos = 0;
    auto skip_space = [&] {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n')
                    ++pos;
            } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&](long* v) {
        skip_space();
        const std::size_t start = pos;
        *v = 0;
        while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])))
            *v = *v * 10 + (data[pos++] - '0');
        return pos > start;
    };
    if (data.size() < 2 || data[0] != 'P' || data[1] != '6')
        return false;
    pos = 2;
    long w = 0, h = 0, maxval = 0;
    if (!number(&w) || !number(&h) || !number(&maxval) || maxval != 255 || pos >= data.size())
        return false;
    ++pos; // the single white-space byte before the pixels
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
    if (data.size() - pos < size)
        return false;
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->pixels.assign(data.substr(pos, size));
    if (used != nullptr)
        *used = pos + size;
    return true;
}

bool parse_ppm_stream(std::string_view data, std::vector<ppm_image>* out)
{
    out->clear();
    while (!data.empty()) {
        ppm_image img;
        std::size_t used = 0;
        if (!parse_ppm(data, &img, &used))
            return false;
        out->push_back(std::move(img));
        data.remove_prefix(used);
    }
    return true;
}

bool load_image(const std::string& path, ppm_image* out)
{
    const std::string data = read_file(path);
    if (parse_ppm(data, out))
        return true;
    std::string converter;
    if (data.size() > 8 && data.compare(1, 3, "PNG") == 0)
        converter = "pngtopnm";
    else if (data.size() > 2 && static_cast<unsigned char>(data[0]) == 0xff &&
             static_cast<unsigned char>(data[1]) == 0xd8)
        converter = "jpegtopnm";
    else
        return false;
    const run_result r = run_program({converter, path});
    return r.status == 0 && parse_ppm(r.out, out);
}

bool x_screenshot(int display, ppm_image* out)
{
    const std::string xwd = temp_path("screen.xwd");
    const run_result shot = run_on_display(display, {"sh", "-c", "xwd -root -silent > " + xwd});
    if (shot.status != 0)
        return false;
    const run_result conv = run_program({"xwdtopnm", xwd});
    std::remove(xwd.c_str());
    return conv.status == 0 && parse_ppm(conv.out, out);
}

bool wait_window_shown(int display, const std::string& name, int timeout_ms)
{
    // xdotool's --sync waits without bound; its own time-out is the run's.
    const run_result r = run_on_display(
        display, {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"},
        timeout_ms);
    return r.status == 0 && !r.out.empty();
}

int image_difference(const ppm_image& a, const ppm_image& b, int tolerance, long* differing)
{
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
        return -1;
    int worst = 0;
    long count = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 3) {
        int pixel_worst = 0;
        for (std::size_t c = 0; c < 3; ++c) {
            const int d = std::abs(static_cast<unsigned char>(a.pixels[i + c]) -
                                   static_cast<unsigned char>(b.pixels[i + c]));
            pixel_worst = std::max(pixel_worst, d);
        }
        worst = std::max(worst, pixel_worst);
        if (pixel_worst > tolerance)
            ++count;
    }
    if (differing != nullptr)
        *differing = count;
    return worst;
}

ppm_image crop_image(const ppm_image& img, int x, int y, int width, int height)
{
    ppm_image out;
    const int x0 = std::clamp(x, 0, img.width), y0 = std::clamp(y, 0, img.height);
    const int x1 = std::clamp(x + width, 0, img.width), y1 = std::clamp(y + height, 0, img.height);
    out.width = x1 - x0;
    out.height = y1 - y0;
    for (int row = y0; row < y1; ++row)
        out.pixels.append(img.pixels, (static_cast<std::size_t>(row) * img.width + x0) * 3,
                          static_cast<std::size_t>(out.width) * 3);
    return out;
}
