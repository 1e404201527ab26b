#include "fbs/fbs.h"
#include "record/record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

// 65518 characters, "-", the 15 of "%Y%m%d-%H%M%S" and the NUL fill the buffer exactly.
constexpr std::size_t date_suffix_size = 1 + 15 + 1;
constexpr std::size_t longest_dated_name = relay_buffer_size - date_suffix_size;

const char* dated_name(const char* name, unsigned char* buffer)
{
    const std::size_t length = std::strlen(name);
    if (length > longest_dated_name) {
        std::fputs(
            "Filename is bigger than filename buffer size.  Increase BUFSIZE and recompile\n",
            stderr);
        std::exit(1);
    }
    char* text = reinterpret_cast<char*>(buffer);
    std::memcpy(text, name, length);
    text[length] = '-';
    text[length + 1] = '\0';
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now); local != nullptr)
        std::strftime(text + length + 1, date_suffix_size - 1, "%Y%m%d-%H%M%S", local);
    return text;
}

} // namespace

void check_output(recording* r)
{
    // The writer's thread learns of a failed write some time after the bytes were handed over:
    // report it the first time it is seen after the recording notice (the preamble's failure
    // comes after it, as when the stream held the preamble), and keep relaying, since the
    // live session matters more than the file.
    std::fflush(r->file);
    if (r->output_failed || !r->announced)
        return;
    const int error = output_error(&r->writer);
    if (error == 0)
        return;
    errno = error;
    std::perror("Error writing file");
    r->output_failed = true;
}

void record_block(recording* r, const void* data, std::size_t length, long seconds,
                  long microseconds)
{
    write_block(r->file, data, length, seconds, microseconds);
    check_output(r);
}

int end_recording(recording* r, bool failed)
{
    std::free(r->relay_buffer);
    r->relay_buffer = nullptr;
    // A TLS leg's descriptor belongs to the leg, which ends its session on the connection.
    if (r->server_tls != nullptr) {
        end_tls(r->server_tls);
        r->server_tls = nullptr;
        close(r->server_socket);
    } else if (r->server >= 0) {
        close(r->server);
    }
    r->server = -1;
    if (close_output(&r->writer) != 0) {
        if (!r->output_failed)
            std::perror("Error writing file");
        r->output_failed = true;
    }
    r->file = nullptr;
    const bool input_ok = r->input == nullptr || close_input_log(r->input);
    if (r->client_tls != nullptr) {
        end_tls(r->client_tls);
        r->client_tls = nullptr;
        r->client.in = r->client_socket;
    }
    if (!r->options->use_stdio && r->client.in >= 0)
        close(r->client.in);
    return failed || r->output_failed || !input_ok ? 1 : 0;
}

int record_session(const record_settings& options, const sockaddr_in& server,
                   client_endpoint client)
{
    recording r;
    r.options = &options;
    r.shared = options.shared;
    r.events = options.events;
    r.client = client;
    // The password is read first, so that a file that fails leaves no recording behind.
    if (options.auth_file != nullptr) {
        if (!read_auth_file(options.auth_file, &r.password,
                            options.auth_user != nullptr ? &r.plain : nullptr))
            return 1;
        r.authenticate = true;
    }

    r.relay_buffer = static_cast<unsigned char*>(std::malloc(relay_buffer_size));
    if (r.relay_buffer == nullptr) {
        std::fputs("Couldn't allocate buffer\n", stderr);
        std::exit(1);
    }
    const char* name = options.file;
    if (options.date)
        name = dated_name(name, r.relay_buffer);
    r.path = name;
    input_log input;
    r.input = &input;
    open_input_log(&input, options, name, name + std::strlen(options.file));
    r.file = open_output(&r.writer, name, options.sync);
    if (r.file == nullptr) {
        std::perror("fopen");
        std::exit(1);
    }
    if (!r.events) {
        std::fwrite(r.shared ? fbs_header_minor1 : fbs_header_minor0, 1, fbs_header_size, r.file);
        check_output(&r);
    }

    r.server = connect_server(server);
    if (r.server < 0)
        return end_recording(&r, true);

    if (r.shared)
        shared_handshake(&r);
    else if (!relay_handshake(&r))
        return end_recording(&r, true);

    std::fprintf(stderr, "dorvane: recording session to %s\n", name);
    r.announced = true;
    return relay_loop(&r);
}
