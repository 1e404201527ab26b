#include "cli/cli.h"
#include "export/export.h"
#include "playback/playback.h"
#include "record/record.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

framerate_row framerate_table[framerate_rows] = {
    {"ntsc", 30000, 1001}, {"pal", 25, 1}, {"film", 24, 1}, {nullptr, 0, 0}};

int verbosity = 0;

namespace
{

// Values getopt_long returns for the options that have no short letter.
enum long_only : int {
    opt_type = 256,
    opt_server,
    opt_framerate,
    opt_help,
    opt_version,
    opt_pause,
    opt_cycle,
};

// The order matters to the parser's abbreviation rule: it names the candidates of an ambiguous
// prefix in this order.
const option long_options[] = {
    {"playback", no_argument, nullptr, 'p'},
    {"record", no_argument, nullptr, 'r'},
    {"export", no_argument, nullptr, 'x'},
    {"type", required_argument, nullptr, opt_type},
    {"date", no_argument, nullptr, 'd'},
    {"loop", no_argument, nullptr, 'l'},
    {"stdout", no_argument, nullptr, 'c'},
    {"shared", no_argument, nullptr, 's'},
    {"server", required_argument, nullptr, opt_server},
    {"framerate", required_argument, nullptr, opt_framerate},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"verbose", no_argument, nullptr, 'v'},
    {"pause", required_argument, nullptr, opt_pause},
    {"cycle", required_argument, nullptr, opt_cycle},
    {nullptr, 0, nullptr, 0},
};

const char short_options[] = "prxcldsv";

// A flag option given twice is a mistake in the command line, not a no-op.
void set_flag_once(bool* flag, const char* invocation_name)
{
    if (*flag)
        print_usage(invocation_name);
    *flag = true;
}

bool is_prefix_of(const char* value, const char* word)
{
    const std::size_t n = std::strlen(value);
    return std::strncmp(value, word, n) == 0 && n <= std::strlen(word);
}

const framerate_row* select_framerate(const char* value, const char* invocation_name)
{
    int row = 0;
    for (; framerate_table[row].name != nullptr; ++row) {
        if (std::strcmp(value, framerate_table[row].name) == 0)
            return &framerate_table[row];
    }
    framerate_row* custom = &framerate_table[row];
    custom->denominator = 1;
    // An empty value stores nothing (EOF) and is accepted: the row keeps what it had.
    if (std::sscanf(value, "%d%*[:/]%d", &custom->numerator, &custom->denominator) == 0)
        print_usage(invocation_name);
    return custom;
}

std::uint32_t parse_key(const char* value)
{
    char* end = nullptr;
    const unsigned long key = std::strtoul(value, &end, 16);
    if (end == value) {
        // Not a hexadecimal number: the key is the character itself, sign-extended as the
        // byte was read.
        return static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<signed char>(value[0])));
    }
    return static_cast<std::uint32_t>(key);
}

} // namespace

void print_version()
{
    std::fprintf(stderr, "dorvane version %s\n", program_version);
}

void print_usage(const char* invocation_name)
{
    std::fprintf(stderr,
                 "usage: %s [OPTIONS] ACTION files\n"
                 "where OPTIONS are:\n"
                 "\n"
                 " -c, --stdout  Use stdin and stdout for communications\n"
                 "               with the client. Useful in conjunction\n"
                 "               with inetd.\n"
                 " -l, --loop    (playback only) When file is finished,\n"
                 "               replay from first FrameBufferUpdate\n"
                 " -d, --date    (record only) Append Date to end of filename\n"
                 " -s, --shared  (record only) attach to a shared session\n"
                 "               incompatible with --stdout\n"
                 " -v, --verbose increase verbosity\n"
                 " --pause=key   (playback only) When the key is pressed,\n"
                 "               playback will be paused until it is pressed\n"
                 "               again.\n"
                 " --cycle=key   (playback only) When multiple files are specified\n"
                 "               pressing the key will cycle between them.\n"
                 " --type=[screen|events]\n"
                 "               (record only) Capture either screen updates\n"
                 "               (\"screen\") or keyboard/mouse events (\"events\").\n"
                 "               The default is \"screen\".\n"
                 " --framerate=[ntsc|pal|film|m/n]\n"
                 "               (export only) Specify framerate by name\n"
                 "               or rational fraction (frames per second)\n"
                 " :n            Occupy VNC display localhost:n (not valid with\n"
                 "               -c option). The default is \":10\".\n"
                 " --server=[server]:display\n"
                 "               (record only) Use specified VNC server. The\n"
                 "               default is \":1\".\n"
                 "\n"
                 "ACTION is one of:\n"
                 " -r, --record\n"
                 "               Record RFB communications and store them in\n"
                 "               the file.\n"
                 " -p, --playback\n"
                 "               Play back the RFB communications that were\n"
                 "               captured to the file or files.\n"
                 " -x, --export\n"
                 "               Export recorded RFB communication as PPMs\n"
                 "               First step in creating an MPEG.\n"
                 " --version\n"
                 "               Report program version (1.1.1)\n",
                 invocation_name);
    std::exit(1);
}

sockaddr_in parse_server_spec(const char* text, const char* invocation_name)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        print_usage(invocation_name);
    char* end = nullptr;
    const unsigned long display_number = std::strtoul(colon + 1, &end, 10);
    if (end == colon + 1)
        print_usage(invocation_name);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(display_port(display_number));

    const std::size_t host_length = static_cast<std::size_t>(colon - text);
    if (host_length == 0) {
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    char* host = static_cast<char*>(std::malloc(host_length + 1));
    if (host == nullptr) {
        std::fputs("out of memory\n", stderr);
        std::exit(1);
    }
    std::memcpy(host, text, host_length);
    host[host_length] = '\0';

    const in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        address.sin_addr.s_addr = numeric;
    } else {
        const hostent* entry = gethostbyname(host);
        if (entry == nullptr || entry->h_addrtype != AF_INET ||
            entry->h_length != sizeof address.sin_addr.s_addr || entry->h_addr_list[0] == nullptr) {
            // Name lookups report through h_errno, not errno: perror() would print whatever
            // errno happened to hold.
            std::fprintf(stderr, "%s: %s\n", host,
                         hstrerror(entry == nullptr ? h_errno : NO_ADDRESS));
            std::exit(1);
        }
        std::memcpy(&address.sin_addr.s_addr, entry->h_addr_list[0],
                    sizeof address.sin_addr.s_addr);
    }
    std::free(host);
    return address;
}

int parse_command_line(int argc, char** argv, proxy_options* options)
{
    const char* const name = argv[0];
    *options = proxy_options{};
    optind = 0; // a full restart of the parser, so that a second parse in one process works

    for (;;) {
        const int c = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'p':
        case 'r':
        case 'x':
            if (options->action != 0)
                print_usage(name);
            options->action = static_cast<char>(c);
            break;
        case 'l':
            set_flag_once(&options->loop, name);
            break;
        case 'c':
            set_flag_once(&options->use_stdio, name);
            break;
        case 'd':
            set_flag_once(&options->date, name);
            break;
        case 's':
            set_flag_once(&options->shared, name);
            break;
        case opt_type:
            if (options->capture_type != 0)
                print_usage(name);
            // "screen" is tried first, so the empty value selects it.
            if (is_prefix_of(optarg, "screen"))
                options->capture_type = 's';
            else if (is_prefix_of(optarg, "events"))
                options->capture_type = 'e';
            else
                print_usage(name);
            break;
        case opt_server:
            if (options->server != nullptr)
                print_usage(name);
            options->server = optarg;
            break;
        case opt_framerate:
            options->framerate = select_framerate(optarg, name);
            break;
        case opt_help:
            print_version();
            print_usage(name);
        case opt_version:
            print_version();
            return 0;
        case 'v':
            ++verbosity;
            break;
        case opt_pause:
            options->pause_key = parse_key(optarg);
            break;
        case opt_cycle:
            options->cycle_key = parse_key(optarg);
            break;
        default:
            // The parser has already said what was wrong; the option is dropped.
            break;
        }
    }

    const int positional_count = argc - optind;
    options->files = static_cast<const char**>(
        std::malloc((static_cast<std::size_t>(positional_count) + 1) * sizeof(const char*)));
    if (options->files == nullptr) {
        std::fputs("out of memory\n", stderr);
        std::exit(1);
    }
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == ':') {
            if (options->display == nullptr)
                options->display = argv[i];
        } else {
            options->files[options->file_count++] = argv[i];
        }
    }
    options->files[options->file_count] = nullptr;

    const char action = options->action;
    const bool custom_rate = options->framerate != &framerate_table[0];
    if (action == 0 || (options->loop && action != 'p') ||
        ((options->capture_type != 0 || options->server != nullptr) && action != 'r') ||
        (options->shared && (action != 'r' || options->capture_type == 'e')) ||
        (options->shared && options->use_stdio) || (custom_rate && action != 'x') ||
        (options->use_stdio && options->display != nullptr) || options->file_count == 0)
        print_usage(name);

    if (options->server == nullptr)
        options->server = ":1";
    if (options->display == nullptr)
        options->display = ":10";
    return parse_continue;
}

void free_options(proxy_options* options)
{
    std::free(static_cast<void*>(options->files));
    options->files = nullptr;
    options->file_count = 0;
}

int run_action(const proxy_options& options, const char* invocation_name)
{
    switch (options.action) {
    case 'x':
        return export_files(options.files, options.file_count, options.framerate->numerator,
                            options.framerate->denominator);
    case 'p': {
        const client_endpoint client = select_client_endpoint(options, invocation_name);
        const int status = play_files(options.files, options.file_count, client, options.cycle_key,
                                      options.pause_key, options.loop);
        if (!options.use_stdio)
            close(client.in);
        return status;
    }
    case 'r': {
        if (options.file_count > 1)
            print_usage(invocation_name);
        // The server's name is resolved before a viewer is kept waiting on it.
        const sockaddr_in server = parse_server_spec(options.server, invocation_name);
        const client_endpoint client = select_client_endpoint(options, invocation_name);
        return record_session(options, server, client);
    }
    default:
        print_usage(invocation_name);
    }
}

void ignore_broken_pipe()
{
    // A write to a peer that has gone away must fail through write_all's error path: the
    // default action would kill the process and lose the buffered session-file output.
    std::signal(SIGPIPE, SIG_IGN);
}

int dorvane_main(int argc, char** argv)
{
    ignore_broken_pipe();
    proxy_options options;
    const int status = parse_command_line(argc, argv, &options);
    if (status != parse_continue)
        return status;
    const int action_status = run_action(options, argv[0]);
    free_options(&options);
    return action_status;
}
