#include "cli/cli.h"
#include "info/info.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

framerate_row framerate_table[framerate_rows] = {
    {"ntsc", 30000, 1001}, {"pal", 25, 1}, {"film", 24, 1}, {nullptr, 0, 0}};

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
    opt_info,
    opt_all_encodings,
    opt_all_messages,
    opt_auth_file,
    opt_input_log,
    opt_pointer,
    opt_pixel_format,
    opt_geometry,
    opt_video,
    opt_speed,
    opt_idle_limit,
    opt_begin,
    opt_until,
    opt_progress,
    opt_bind,
    opt_sync,
    opt_all_security,
    opt_x509_cert,
    opt_x509_key,
    opt_x509_ca,
    opt_auth_user,
    opt_viewers,
    opt_watch,
    opt_keys,
    long_only_end,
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
    // No name below begins with a letter or prefix that would make an abbreviation of the
    // names above ambiguous, so every one of those still selects the same option.
    {"info", optional_argument, nullptr, opt_info},
    {"all-encodings", no_argument, nullptr, opt_all_encodings},
    {"all-messages", no_argument, nullptr, opt_all_messages},
    {"auth-file", required_argument, nullptr, opt_auth_file},
    {"input-log", required_argument, nullptr, opt_input_log},
    {"pointer", no_argument, nullptr, opt_pointer},
    {"pixel-format", required_argument, nullptr, opt_pixel_format},
    {"geometry", required_argument, nullptr, opt_geometry},
    {"video", required_argument, nullptr, opt_video},
    {"speed", required_argument, nullptr, opt_speed},
    {"idle-limit", required_argument, nullptr, opt_idle_limit},
    {"begin", required_argument, nullptr, opt_begin},
    {"until", required_argument, nullptr, opt_until},
    {"progress", no_argument, nullptr, opt_progress},
    {"bind", required_argument, nullptr, opt_bind},
    {"sync", no_argument, nullptr, opt_sync},
    {"all-security", no_argument, nullptr, opt_all_security},
    {"x509-cert", required_argument, nullptr, opt_x509_cert},
    {"x509-key", required_argument, nullptr, opt_x509_key},
    {"x509-ca", required_argument, nullptr, opt_x509_ca},
    {"auth-user", required_argument, nullptr, opt_auth_user},
    {"viewers", required_argument, nullptr, opt_viewers},
    {"watch", no_argument, nullptr, opt_watch},
    {"keys", no_argument, nullptr, opt_keys},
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

[[noreturn]] void reject_time(const char* option, const char* value)
{
    std::fprintf(stderr,
                 "%s=%s: not a time (give seconds such as 90 or 2.5, or [h:]m:s such as 1:30)\n",
                 option, value);
    std::exit(1);
}

double time_option(const char* option, const char* value)
{
    double ms = 0;
    if (!parse_time_value(value, &ms))
        reject_time(option, value);
    return ms;
}

bool resolve_bind_address(const char* text, in_addr* address)
{
    if (inet_pton(AF_INET, text, address) == 1)
        return true;
    // No AI_ADDRCONFIG: it leaves out IPv4 altogether on a machine whose only IPv4 address is
    // the loopback one, where "localhost" is the very address to listen on.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// The long options without a short letter, as given: the value, "" for a flag, nullptr when the
// option is absent. Given more than once, an option keeps its last value.
using given_options = std::array<const char*, long_only_end - opt_type>;

const char*& given(given_options* g, int option)
{
    return (*g)[static_cast<std::size_t>(option - opt_type)];
}

// What a rule refuses beyond an action the option does not go with.
enum refusal : unsigned {
    with_stdio = 1,              // -c
    with_shared = 2,             // -s
    without_shared = 4,          // no -s
    with_events = 8,             // --type=events
    until_not_after_begin = 16,  // --until at or before --begin
    without_all_security = 32,   // no --all-security
    without_auth_file = 64,      // no --auth-file
    without_x509_key = 128,      // no --x509-key
    without_x509_cert = 256,     // no --x509-cert
    without_all_encodings = 512, // no --all-encodings
};

// Which option goes with which action. The rules are checked in this order and the first one
// broken is reported; a message's %s are the option's value, or --begin's then --until's.
struct option_rule {
    int option;
    const char* actions; // the action letters it goes with
    unsigned refused;    // refusal bits
    const char* message;
};

constexpr const char* timing_message =
    "--speed, --idle-limit, --begin, --until and --progress are for export (-x) and playback (-p) only\n";

constexpr const char* x509_pair_message =
    "--x509-cert and --x509-key go together: the certificate the recorder shows viewers and its private key\n";

constexpr option_rule option_rules[] = {
    {opt_all_encodings, "xp", 0, "--all-encodings is for export (-x) and playback (-p) only\n"},
    {opt_all_messages, "rp", 0, "--all-messages is for record (-r) and playback (-p) only\n"},
    {opt_auth_file, "r", without_shared,
     "--auth-file=%s: only for recording a shared desktop alone (-r -s); with a viewer attached, the viewer authenticates itself\n"},
    {opt_input_log, "rx", with_shared | with_events,
     "--input-log=%s: only for recording the screen through a viewer (-r without -s or --type=events)\n"},
    {opt_pixel_format, "xp", 0, "--pixel-format is for export (-x) and playback (-p) only\n"},
    {opt_geometry, "x", 0, "--geometry is for export (-x) only\n"},
    {opt_video, "x", 0, "--video is for export (-x) only\n"},
    {opt_speed, "xp", 0, timing_message},
    {opt_idle_limit, "xp", 0, timing_message},
    {opt_begin, "xp", 0, timing_message},
    {opt_until, "xp", 0, timing_message},
    {opt_progress, "xp", 0, timing_message},
    {opt_until, "xp", until_not_after_begin, "--begin=%s must come before --until=%s\n"},
    {opt_bind, "pr", with_stdio | with_shared,
     "--bind=%s: only for playback (-p) and record (-r) listening for a viewer (not with -c or -s)\n"},
    {opt_sync, "r", 0, "--sync is for record (-r) only\n"},
    {opt_all_security, "r", 0, "--all-security is for record (-r) only\n"},
    {opt_x509_cert, "r", without_all_security, "--x509-cert=%s: only with --all-security\n"},
    {opt_x509_key, "r", without_all_security, "--x509-key=%s: only with --all-security\n"},
    {opt_x509_ca, "r", without_all_security, "--x509-ca=%s: only with --all-security\n"},
    {opt_auth_user, "r", without_all_security, "--auth-user=%s: only with --all-security\n"},
    {opt_x509_cert, "r", without_x509_key, x509_pair_message},
    {opt_x509_key, "r", without_x509_cert, x509_pair_message},
    {opt_x509_cert, "r", with_shared,
     "--x509-cert=%s: only for recording through a viewer (not with -s), which sees the certificate\n"},
    {opt_auth_user, "r", without_shared | without_auth_file,
     "--auth-user=%s: only for recording alone (-r -s), with --auth-file for the password\n"},
    {opt_viewers, "p", with_stdio,
     "--viewers=%s: only for playback (-p) listening for viewers (not with -c)\n"},
    {opt_watch, "p", 0, "--watch is for playback (-p) only\n"},
    {opt_keys, "p", without_all_encodings,
     "--keys is for playback (-p) with --all-encodings only\n"},
    {opt_pointer, "x", 0, "--pointer is for export (-x) only\n"},
};

// A --speed or --begin that names its default asks nothing of the action, so it goes with any.
bool in_effect(const proxy_options& o, given_options* g, int option)
{
    switch (option) {
    case opt_speed:
        return o.playing.timing.speed != 1.0;
    case opt_begin:
        return o.playing.timing.begin_ms > 0;
    default:
        return given(g, option) != nullptr;
    }
}

bool breaks_rule(const proxy_options& o, const option_rule& rule)
{
    if (std::strchr(rule.actions, o.action) == nullptr)
        return true;
    const unsigned r = rule.refused;
    const time_settings& t = o.playing.timing;
    return ((r & with_stdio) && o.use_stdio) || ((r & with_shared) && o.recording.shared) ||
           ((r & without_shared) && !o.recording.shared) ||
           ((r & with_events) && o.capture_type == 'e') ||
           ((r & until_not_after_begin) && t.begin_ms >= t.until_ms) ||
           ((r & without_all_security) && !o.recording.all_security) ||
           ((r & without_auth_file) && o.recording.auth_file == nullptr) ||
           ((r & without_x509_key) && o.recording.x509_key == nullptr) ||
           ((r & without_x509_cert) && o.recording.x509_cert == nullptr) ||
           ((r & without_all_encodings) && !o.playing.all_encodings);
}

// The long options are judged once the rules of the short ones and of --type, --server and
// --framerate have passed.
void check_option_rules(const proxy_options& o, given_options* g)
{
    for (const option_rule& rule : option_rules) {
        if (!in_effect(o, g, rule.option) || !breaks_rule(o, rule))
            continue;
        const char* begin = given(g, opt_begin);
        const char* value = rule.option == opt_until && (rule.refused & until_not_after_begin)
                                ? (begin != nullptr ? begin : "0")
                                : given(g, rule.option);
        std::fprintf(stderr, rule.message, value, given(g, opt_until));
        std::exit(1);
    }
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
    given_options long_given{};
    record_settings& rec = options->recording;
    playback_settings& play = options->playing;
    export_settings& exp = options->exporting;
    optind = 0; // a full restart of the parser, so that a second parse in one process works

    for (;;) {
        const int c = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (c == -1)
            break;
        if (c >= opt_type && c < long_only_end)
            given(&long_given, c) = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'p':
        case 'r':
        case 'x':
            if (options->action != 0)
                print_usage(name);
            options->action = static_cast<char>(c);
            break;
        case 'l':
            set_flag_once(&play.loop, name);
            break;
        case 'c':
            set_flag_once(&options->use_stdio, name);
            rec.use_stdio = true;
            break;
        case 'd':
            set_flag_once(&rec.date, name);
            break;
        case 's':
            set_flag_once(&rec.shared, name);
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
            rec.events = options->capture_type == 'e';
            break;
        case opt_server:
            if (rec.server != nullptr)
                print_usage(name);
            rec.server = optarg;
            break;
        case opt_framerate:
            options->framerate = select_framerate(optarg, name);
            exp.numerator = options->framerate->numerator;
            exp.denominator = options->framerate->denominator;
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
            play.pause_key = parse_key(optarg);
            break;
        case opt_cycle:
            play.cycle_key = parse_key(optarg);
            break;
        case opt_info:
            if (options->action != 0)
                print_usage(name);
            options->action = 'i';
            if (optarg == nullptr || std::strcmp(optarg, "text") == 0) {
                options->info_format = 't';
            } else if (std::strcmp(optarg, "json") == 0) {
                options->info_format = 'j';
            } else {
                std::fprintf(stderr, "--info=%s: unknown format (give --info or --info=json)\n",
                             optarg);
                std::exit(1);
            }
            break;
        case opt_all_encodings:
            exp.all_encodings = true;
            play.all_encodings = true;
            break;
        case opt_all_messages:
            rec.all_messages = true;
            play.all_messages = true;
            break;
        case opt_auth_file:
            rec.auth_file = optarg;
            break;
        case opt_input_log:
            // Record takes the last one given; export one per file, in order.
            rec.input_log = optarg;
            exp.input_logs.push_back(optarg);
            break;
        case opt_pixel_format:
            if (!parse_pixel_format_value(optarg, &play.forced_format)) {
                std::fprintf(stderr,
                             "--pixel-format=%s: unknown format (give rgb888, bgr888, rgb565, "
                             "bgr565, bgr233 or BPP:DEPTH:le|be:RMAX/GMAX/BMAX:RSHIFT/GSHIFT/"
                             "BSHIFT)\n",
                             optarg);
                std::exit(1);
            }
            play.has_pixel_format = true;
            exp.has_pixel_format = true;
            exp.forced_format = play.forced_format;
            break;
        case opt_geometry:
            if (!parse_geometry_value(optarg, &exp.geometry_width, &exp.geometry_height)) {
                std::fprintf(stderr,
                             "--geometry=%s: not a frame size (give WIDTHxHEIGHT, each 1 to "
                             "65535)\n",
                             optarg);
                std::exit(1);
            }
            break;
        case opt_video:
            if (video_container(optarg) == nullptr) {
                std::fprintf(stderr,
                             "--video=%s: unknown video extension (give .mp4, .mov, .mkv, .webm "
                             "or .gif)\n",
                             optarg);
                std::exit(1);
            }
            exp.video_file = optarg;
            break;
        case opt_speed:
            if (!parse_speed_value(optarg, &play.timing.speed)) {
                std::fprintf(stderr, "--speed=%s: not a positive number\n", optarg);
                std::exit(1);
            }
            exp.timing = play.timing;
            break;
        case opt_idle_limit:
            play.timing.idle_limit_ms = time_option("--idle-limit", optarg);
            exp.timing = play.timing;
            break;
        case opt_begin:
            play.timing.begin_ms = time_option("--begin", optarg);
            exp.timing = play.timing;
            break;
        case opt_until:
            play.timing.until_ms = time_option("--until", optarg);
            exp.timing = play.timing;
            break;
        case opt_progress:
            play.progress = true;
            exp.progress = true;
            break;
        case opt_bind:
            if (!resolve_bind_address(optarg, &options->bind_address)) {
                std::fprintf(stderr, "--bind=%s: not a local IPv4 address\n", optarg);
                std::exit(1);
            }
            break;
        case opt_sync:
            rec.sync = true;
            break;
        case opt_pointer:
            exp.pointer = true;
            break;
        case opt_all_security:
            rec.all_security = true;
            break;
        case opt_x509_cert:
            rec.x509_cert = optarg;
            break;
        case opt_x509_key:
            rec.x509_key = optarg;
            break;
        case opt_x509_ca:
            rec.x509_ca = optarg;
            break;
        case opt_auth_user:
            rec.auth_user = optarg;
            break;
        case opt_viewers: {
            char* end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || optarg[0] == '-' || errno != 0 || n > 1000000) {
                std::fprintf(stderr, "--viewers=%s: not a number of viewers\n", optarg);
                std::exit(1);
            }
            play.many_viewers = true;
            play.viewers = static_cast<int>(n);
            break;
        }
        case opt_watch:
            play.watch = true;
            break;
        case opt_keys:
            play.keys = true;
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
    if (action == 0 || (play.loop && action != 'p') ||
        ((options->capture_type != 0 || rec.server != nullptr) && action != 'r') ||
        (rec.shared && (action != 'r' || options->capture_type == 'e')) ||
        (rec.shared && options->use_stdio) || (custom_rate && action != 'x') ||
        (options->use_stdio && options->display != nullptr) || options->file_count == 0)
        print_usage(name);
    check_option_rules(*options, &long_given);

    if (rec.server == nullptr)
        rec.server = ":1";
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
        return export_files(options.files, options.file_count, options.exporting);
    case 'i':
        return info_files(options.files, options.file_count, options.info_format == 'j');
    case 'p': {
        if (options.playing.many_viewers) {
            // A missing file is said before anyone is kept waiting on it.
            if (!playback_files_open(options.files, options.file_count))
                return 1;
            const int listener = listen_for_clients_on(display_number_of(options, invocation_name),
                                                       options.bind_address);
            return serve_viewers(options.files, options.file_count, listener, options.playing);
        }
        const client_endpoint client = select_client_endpoint(options, invocation_name);
        const int status = play_files(options.files, options.file_count, client, options.playing);
        if (!options.use_stdio)
            close(client.in);
        return status;
    }
    case 'r': {
        if (options.file_count > 1)
            print_usage(invocation_name);
        // The server's name is resolved before a viewer is kept waiting on it.
        const sockaddr_in server = parse_server_spec(options.recording.server, invocation_name);
        const client_endpoint client = select_client_endpoint(options, invocation_name);
        record_settings settings = options.recording;
        settings.file = options.files[0];
        return record_session(settings, server, client);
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
    if (options.use_stdio && diagnostics_reach_the_viewer())
        send_diagnostics_to_syslog();
    const int action_status = run_action(options, argv[0]);
    free_options(&options);
    return action_status;
}

unsigned long display_number_of(const proxy_options& options, const char* invocation_name)
{
    const char* colon = std::strchr(options.display, ':');
    const char* digits = colon == nullptr ? options.display : colon + 1;
    char* end = nullptr;
    const unsigned long display_number = std::strtoul(digits, &end, 10);
    if (end == digits)
        print_usage(invocation_name);
    return display_number;
}

client_endpoint select_client_endpoint(const proxy_options& options, const char* invocation_name)
{
    if (options.use_stdio)
        return client_endpoint{STDIN_FILENO, STDOUT_FILENO};
    if (options.recording.shared)
        return client_endpoint{};

    const int client =
        listen_for_client_on(display_number_of(options, invocation_name), options.bind_address);
    return client_endpoint{client, client};
}
