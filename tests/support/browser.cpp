#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using steady = std::chrono::steady_clock;

constexpr const char* novnc_dir = "/usr/share/novnc";

int ms_left(steady::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Whether the process has ended, without reaping it: until it is reaped its id cannot be
// given to another process, so its process group can still be signalled safely.
bool ended(const peer_process& p)
{
    siginfo_t info{};
    return p.pid < 0 ||
           (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == p.pid);
}

bool wait_ended(const peer_process& p, int timeout_ms)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended(p)) {
        if (ms_left(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The page of this folder beside links to noVNC's modules, as one folder for websockify to serve.
bool make_web_root(const std::string& root)
{
    const std::string page =
        read_file(std::string(DORVANE_SOURCE_DIR) + "/tests/support/novnc_view.html");
    if (page.empty() || mkdir(root.c_str(), 0700) != 0)
        return false;
    for (const char* dir : {"core", "vendor"})
        if (symlink((std::string(novnc_dir) + "/" + dir).c_str(), (root + "/" + dir).c_str()) != 0)
            return false;
    write_file(root + "/novnc_view.html", page);
    return true;
}

std::string url_decoded(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

std::string query_value(std::string_view target, std::string_view name)
{
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string() : url_decoded(pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return {};
}

void answer(int* fd, std::string_view status)
{
    write_bytes(*fd, "HTTP/1.1 " + std::string(status) +
                         "\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
                         "Connection: close\r\n\r\n");
    close_fd(fd);
}

// The page's requests to the test: /hold is answered only once /done has come.
struct gate_state {
    int listener = -1;
    struct client {
        int fd = -1;
        std::string head;
        bool holding = false;
    };
    std::vector<client> clients;
    bool done = false;
    std::string done_target;
};

void handle_request(gate_state* g, gate_state::client* c)
{
    const std::size_t space = c->head.find(' ');
    const std::size_t end = c->head.find(' ', space + 1);
    const std::string target = c->head.substr(space + 1, end - space - 1);
    if (target.starts_with("/done")) {
        g->done = true;
        g->done_target = target;
        answer(&c->fd, "204 No Content");
        for (auto& other : g->clients)
            if (other.holding)
                answer(&other.fd, "204 No Content");
    } else if (target.starts_with("/hold") && !g->done) {
        c->holding = true;
    } else {
        answer(&c->fd, target.starts_with("/hold") ? "204 No Content" : "404 Not Found");
    }
}

// One round of the gate: new connections and the bytes of open ones, for at most timeout_ms.
void serve_gate(gate_state* g, int timeout_ms)
{
    std::vector<pollfd> fds{{g->listener, POLLIN, 0}};
    for (const auto& c : g->clients)
        fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0)
        return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
        gate_state::client& c = g->clients[i - 1];
        if (fds[i].revents == 0 || c.fd < 0)
            continue;
        char buf[4096];
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
            close_fd(&c.fd);
            continue;
        }
        const bool was_complete = c.head.find("\r\n\r\n") != std::string::npos;
        c.head.append(buf, static_cast<std::size_t>(n));
        if (!was_complete && c.head.find("\r\n\r\n") != std::string::npos)
            handle_request(g, &c);
        else if (c.head.size() > 65536)
            close_fd(&c.fd);
    }
    std::erase_if(g->clients, [](const gate_state::client& c) { return c.fd < 0; });
    if (fds[0].revents != 0) {
        const int fd = accept_within(g->listener, 0);
        if (fd >= 0)
            g->clients.push_back({fd, {}, false});
    }
}

// ---- the DevTools protocol's JSON, as far as the tests need it --------------------------------

std::string json_quoted(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void append_utf8(std::string* out, std::uint32_t cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xe0 | cp >> 12);
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | cp >> 18);
        *out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The string value of the first "key": in the message; false when it has none.
bool json_string_field(std::string_view message, std::string_view key, std::string* value)
{
    const std::string head = "\"" + std::string(key) + "\":\"";
    std::size_t at = message.find(head);
    if (at == std::string_view::npos)
        return false;
    value->clear();
    for (at += head.size(); at < message.size(); ++at) {
        const char c = message[at];
        if (c == '"')
            return true;
        if (c != '\\' || at + 1 >= message.size()) {
            *value += c;
            continue;
        }
        const char e = message[++at];
        switch (e) {
        case 'n':
            *value += '\n';
            break;
        case 't':
            *value += '\t';
            break;
        case 'r':
            *value += '\r';
            break;
        case 'b':
            *value += '\b';
            break;
        case 'f':
            *value += '\f';
            break;
        case 'u': {
            if (at + 4 >= message.size())
                return false;
            auto cp = static_cast<std::uint32_t>(
                std::stoul(std::string(message.substr(at + 1, 4)), nullptr, 16));
            at += 4;
            // A character beyond the first plane comes as a pair of surrogates.
            if (cp >= 0xd800 && cp < 0xdc00 && at + 6 < message.size() &&
                message.substr(at + 1, 2) == "\\u") {
                const auto low = static_cast<std::uint32_t>(
                    std::stoul(std::string(message.substr(at + 3, 4)), nullptr, 16));
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                at += 6;
            }
            append_utf8(value, cp);
            break;
        }
        default:
            *value += e;
            break;
        }
    }
    return false;
}

std::string base64_decoded(std::string_view text)
{
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        if (v < 0)
            continue;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    return out;
}

// The DOM's code and legacy key code of the keys the tests press.
struct key_codes {
    const char* key;
    const char* code;
    int key_code;
};

const key_codes known_keys[] = {
    {"ArrowLeft", "ArrowLeft", 37}, {"ArrowUp", "ArrowUp", 38},   {"ArrowRight", "ArrowRight", 39},
    {"ArrowDown", "ArrowDown", 40}, {"Home", "Home", 36},         {"End", "End", 35},
    {"PageUp", "PageUp", 33},       {"PageDown", "PageDown", 34}, {" ", "Space", 32},
    {"Shift", "ShiftLeft", 16},
};

} // namespace

void end_process_group(peer_process* p)
{
    if (p->pid < 0)
        return;
    if (!ended(*p)) {
        kill(-p->pid, SIGTERM);
        wait_ended(*p, 5000);
    }
    kill(-p->pid, SIGKILL);
    stop_process(p);
}

bool have_novnc()
{
    return access((std::string(novnc_dir) + "/core/rfb.js").c_str(), R_OK) == 0;
}

testing::AssertionResult view_in_novnc(int rfb_port, int width, int height, int timeout_ms,
                                       novnc_view* out)
{
    *out = {};
    const std::string root = temp_path("novnc-web");
    const std::string profile = temp_path("chromium-profile");
    const std::string shot = temp_path("novnc.png");
    struct cleanup {
        std::vector<std::string> paths;
        ~cleanup()
        {
            std::error_code ignored;
            for (const auto& p : paths)
                std::filesystem::remove_all(p, ignored);
        }
    } remove{{root, profile, shot}};
    if (!make_web_root(root))
        return testing::AssertionFailure() << "cannot lay out noVNC's page under " << root;

    gate_state gate;
    int gate_port = 0;
    gate.listener = listen_loopback(&gate_port);
    if (gate.listener < 0)
        return testing::AssertionFailure() << "cannot listen for the page";
    struct gate_closer {
        gate_state* g;
        ~gate_closer()
        {
            for (auto& c : g->clients)
                close_fd(&c.fd);
            close_fd(&g->listener);
        }
    } close_gate{&gate};

    const int web_port = free_tcp_port();
    peer_process websockify =
        spawn_process({"websockify", "--web", root, "127.0.0.1:" + std::to_string(web_port),
                       "127.0.0.1:" + std::to_string(rfb_port)});
    if (!wait_listening(web_port, 10000)) {
        end_process_group(&websockify);
        return testing::AssertionFailure() << "websockify is not listening";
    }

    std::vector<std::string> argv{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--force-device-scale-factor=1",
                                  "--user-data-dir=" + profile};
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    // Room beyond the remote screen, so that noVNC never shows scroll bars over it.
    argv.push_back("--window-size=" + std::to_string(width + 64) + "," +
                   std::to_string(height + 64));
    // Should the page never report, the screenshot is taken at this point all the same.
    argv.push_back("--timeout=" + std::to_string(timeout_ms));
    argv.push_back("--screenshot=" + shot);
    argv.push_back("http://127.0.0.1:" + std::to_string(web_port) + "/novnc_view.html?port=" +
                   std::to_string(web_port) + "&gate=" + std::to_string(gate_port));
    peer_process chromium = spawn_process(argv);

    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms + 10000);
    while (!ended(chromium) && ms_left(deadline) > 0)
        serve_gate(&gate, std::min(50, ms_left(deadline)));
    const bool chromium_ended = ended(chromium);
    end_process_group(&chromium);
    end_process_group(&websockify);

    out->finished = gate.done;
    out->clean = query_value(gate.done_target, "clean") == "1";
    out->log = query_value(gate.done_target, "log");
    if (!chromium_ended)
        return testing::AssertionFailure() << "chromium did not end";
    ppm_image page;
    if (!load_image(shot, &page))
        return testing::AssertionFailure() << "no screenshot from chromium";
    if (page.width < width || page.height < height)
        return testing::AssertionFailure()
               << "screenshot of " << page.width << "x" << page.height << " only";
    out->screen = crop_image(page, 0, 0, width, height);
    if (!out->finished)
        return testing::AssertionFailure() << "the page never saw the session end";
    return testing::AssertionSuccess();
}

// ---- a browser driven while its pages run ---------------------------------------------------

devtools_browser::~devtools_browser()
{
    close_fd(&to_);
    close_fd(&from_);
    end_process_group(&chromium_);
    if (!profile_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
    }
}

testing::AssertionResult devtools_browser::start(int width, int height)
{
    int commands[2] = {-1, -1};
    int replies[2] = {-1, -1};
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)
        return testing::AssertionFailure() << "no pipes for the browser";
    profile_ = temp_path("chromium-profile");
    std::vector<std::string> argv{
        "chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        // Pages in windows behind others still run at full pace.
        "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding", "--force-device-scale-factor=1",
        "--remote-debugging-pipe", "--user-data-dir=" + profile_,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    spawn_options opts;
    opts.fds = {commands[0], replies[1]};
    chromium_ = spawn_process(argv, opts);
    ::close(commands[0]);
    ::close(replies[1]);
    to_ = commands[1];
    from_ = replies[0];
    std::string reply;
    return call("", "Browser.getVersion", "{}", &reply);
}

testing::AssertionResult devtools_browser::call(const std::string& session,
                                                const std::string& method,
                                                const std::string& params, std::string* reply,
                                                int timeout_ms)
{
    const int id = next_id_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",";
    if (!session.empty())
        message += "\"sessionId\":" + json_quoted(session) + ",";
    message += "\"method\":" + json_quoted(method) + ",\"params\":" + params + "}";
    message += '\0';
    if (to_ < 0 || !write_bytes(to_, message))
        return testing::AssertionFailure() << "the browser takes no " << method;
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            std::string one = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!one.starts_with(head))
                continue; // an event, or the reply to a call that timed out
            if (one.starts_with(head + "\"error\"")) {
                std::string why;
                json_string_field(one, "message", &why);
                return testing::AssertionFailure() << method << ": " << why;
            }
            *reply = std::move(one);
            return testing::AssertionSuccess();
        }
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, std::min(100, ms_left(deadline))) > 0) {
            char buf[65536];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0)
                return testing::AssertionFailure() << "the browser ended before " << method;
            pending_.append(buf, static_cast<std::size_t>(n));
        } else if (ms_left(deadline) == 0) {
            return testing::AssertionFailure() << "no answer to " << method;
        }
    }
}

testing::AssertionResult devtools_browser::open(const std::string& url, browser_page* page)
{
    std::string reply;
    testing::AssertionResult r =
        call("", "Target.createTarget",
             "{\"url\":\"about:blank\",\"newWindow\":true,\"background\":false}", &reply);
    if (!r)
        return r;
    if (!json_string_field(reply, "targetId", &page->target))
        return testing::AssertionFailure() << "no target in " << reply;
    r = call("", "Target.attachToTarget",
             "{\"targetId\":" + json_quoted(page->target) + ",\"flatten\":true}", &reply);
    if (!r)
        return r;
    if (!json_string_field(reply, "sessionId", &page->session))
        return testing::AssertionFailure() << "no session in " << reply;
    // Scripts for every load need the page domain on; its events are read past.
    r = call(page->session, "Page.enable", "{}", &reply);
    if (!r)
        return r;
    // Each page behaves as the focused one, so that its keyboard works in any window.
    r = call(page->session, "Emulation.setFocusEmulationEnabled", "{\"enabled\":true}", &reply);
    if (!r)
        return r;
    return call(page->session, "Page.navigate", "{\"url\":" + json_quoted(url) + "}", &reply);
}

testing::AssertionResult devtools_browser::reload(const browser_page& page)
{
    std::string reply;
    return call(page.session, "Page.reload", "{\"ignoreCache\":true}", &reply);
}

testing::AssertionResult devtools_browser::close(const browser_page& page)
{
    std::string reply;
    return call("", "Target.closeTarget", "{\"targetId\":" + json_quoted(page.target) + "}",
                &reply);
}

testing::AssertionResult devtools_browser::run_on_every_load(const browser_page& page,
                                                             const std::string& script)
{
    std::string reply;
    return call(page.session, "Page.addScriptToEvaluateOnNewDocument",
                "{\"source\":" + json_quoted(script) + "}", &reply);
}

testing::AssertionResult devtools_browser::evaluate(const browser_page& page,
                                                    const std::string& expression,
                                                    std::string* value)
{
    std::string reply;
    testing::AssertionResult r = call(page.session, "Runtime.evaluate",
                                      "{\"expression\":" + json_quoted(expression) +
                                          ",\"returnByValue\":true,\"awaitPromise\":true}",
                                      &reply);
    if (!r)
        return r;
    if (reply.find("\"exceptionDetails\"") != std::string::npos)
        return testing::AssertionFailure() << "the page threw: " << reply.substr(0, 500);
    if (reply.find("\"type\":\"string\"") == std::string::npos ||
        !json_string_field(reply, "value", value))
        return testing::AssertionFailure() << "not a string: " << reply.substr(0, 500);
    return testing::AssertionSuccess();
}

testing::AssertionResult devtools_browser::press(const browser_page& page, const std::string& key,
                                                 bool shift)
{
    const auto event = [&](const std::string& type, const std::string& k, int modifiers) {
        std::string code;
        int key_code = 0;
        for (const key_codes& known : known_keys)
            if (k == known.key) {
                code = known.code;
                key_code = known.key_code;
            }
        if (code.empty() && k.size() == 1 && k[0] >= '0' && k[0] <= '9') {
            code = std::string("Digit") + k;
            key_code = k[0];
        }
        const bool text = k.size() == 1;
        std::string params = "{\"type\":\"" + (type == "keyDown" && !text ? "rawKeyDown" : type) +
                             "\",\"key\":" + json_quoted(k) + ",\"code\":" + json_quoted(code) +
                             ",\"windowsVirtualKeyCode\":" + std::to_string(key_code) +
                             ",\"nativeVirtualKeyCode\":" + std::to_string(key_code) +
                             ",\"modifiers\":" + std::to_string(modifiers);
        if (text && type == "keyDown")
            params += ",\"text\":" + json_quoted(k) + ",\"unmodifiedText\":" + json_quoted(k);
        std::string reply;
        return call(page.session, "Input.dispatchKeyEvent", params + "}", &reply);
    };
    constexpr int shift_modifier = 8;
    const int modifiers = shift ? shift_modifier : 0;
    testing::AssertionResult r = testing::AssertionSuccess();
    if (shift)
        r = event("keyDown", "Shift", shift_modifier);
    if (r)
        r = event("keyDown", key, modifiers);
    if (r)
        r = event("keyUp", key, modifiers);
    if (r && shift)
        r = event("keyUp", "Shift", 0);
    return r;
}

bool canvas_picture(devtools_browser* browser, const browser_page& page, ppm_image* out)
{
    // Read in slices, so that no string passed to btoa grows past what it takes at once.
    static const std::string read_canvas = R"js((() => {
        const c = document.querySelector("canvas");
        if (!c || c.width === 0 || c.height === 0)
            return "";
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        const n = c.width * c.height;
        const rgb = new Uint8Array(n * 3);
        for (let i = 0; i < n; ++i) {
            const opaque = d[4 * i + 3] === 255;
            rgb[3 * i] = opaque ? d[4 * i] : 255;
            rgb[3 * i + 1] = opaque ? d[4 * i + 1] : 0;
            rgb[3 * i + 2] = opaque ? d[4 * i + 2] : 255;
        }
        let s = "";
        for (let i = 0; i < rgb.length; i += 0x6000)
            s += btoa(String.fromCharCode.apply(null, rgb.subarray(i, i + 0x6000)));
        return c.width + " " + c.height + " " + s;
    })())js";
    std::string value;
    if (!browser->evaluate(page, read_canvas, &value) || value.empty())
        return false;
    int width = 0, height = 0, used = 0;
    if (std::sscanf(value.c_str(), "%d %d %n", &width, &height, &used) != 2)
        return false;
    // Each slice is a base64 text of its own, padded to a multiple of 3 bytes (0x6000 is one).
    ppm_image img;
    img.width = width;
    img.height = height;
    img.pixels = base64_decoded(std::string_view(value).substr(static_cast<std::size_t>(used)));
    if (img.pixels.size() != static_cast<std::size_t>(width) * height * 3)
        return false;
    *out = std::move(img);
    return true;
}

novnc_web::~novnc_web()
{
    end_process_group(&websockify);
    if (!root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

testing::AssertionResult start_novnc_web(novnc_web* web, int rfb_port)
{
    web->root = temp_path("novnc-web");
    if (!make_web_root(web->root))
        return testing::AssertionFailure() << "cannot lay out noVNC's page under " << web->root;
    web->port = free_tcp_port();
    web->websockify =
        spawn_process({"websockify", "--web", web->root, "127.0.0.1:" + std::to_string(web->port),
                       "127.0.0.1:" + std::to_string(rfb_port)});
    if (!wait_listening(web->port, 10000))
        return testing::AssertionFailure() << "websockify is not listening";
    web->base = "http://127.0.0.1:" + std::to_string(web->port) + "/";
    return testing::AssertionSuccess();
}

namespace
{

// The digest the watch in the page takes: the size and FNV-1a of the R G B bytes, pixels not
// opaque taken as magenta.
std::string picture_digest(const ppm_image& img)
{
    std::uint32_t h = 0x811c9dc5;
    for (const char c : img.pixels)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return std::to_string(img.width) + "x" + std::to_string(img.height) + ":" + std::to_string(h);
}

} // namespace

testing::AssertionResult watch_canvas(devtools_browser* browser, const browser_page& page)
{
    static const std::string watch = R"js((() => {
        if (location.href === "about:blank")
            return "not yet";
        if (window.dorvaneSeen)
            return "watching";
        window.dorvaneSeen = new Set();
        const look = () => {
            const c = document.querySelector("canvas");
            if (!c || c.width === 0 || c.height === 0)
                return;
            const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
            let h = 0x811c9dc5;
            for (let i = 0; i < d.length; i += 4) {
                const opaque = d[i + 3] === 255;
                h = Math.imul(h ^ (opaque ? d[i] : 255), 16777619);
                h = Math.imul(h ^ (opaque ? d[i + 1] : 0), 16777619);
                h = Math.imul(h ^ (opaque ? d[i + 2] : 255), 16777619);
            }
            window.dorvaneSeen.add(c.width + "x" + c.height + ":" + (h >>> 0));
        };
        setInterval(look, 20);
        return "watching";
    })())js";
    testing::AssertionResult r = browser->run_on_every_load(page, watch);
    if (!r)
        return r;
    std::string value;
    r = browser->evaluate(page, watch, &value);
    if (r && value != "watching")
        return testing::AssertionFailure() << "the page is " << value;
    return r;
}

bool canvas_has_shown(devtools_browser* browser, const browser_page& page, const ppm_image& want)
{
    std::string value;
    return browser->evaluate(page,
                             "String(!!window.dorvaneSeen && window.dorvaneSeen.has(\"" +
                                 picture_digest(want) + "\"))",
                             &value) &&
           value == "true";
}
