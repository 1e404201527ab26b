// VNC Authentication for --auth-file: the DES answer checked against an independent DES, the
// password file that vncpasswd writes, and the text forms of the password file.
#include "record/record.h"
#include "support/core_support.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

std::string unhex(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::string hex_plain(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

vnc_password password_of(std::string_view bytes)
{
    vnc_password p;
    for (std::size_t i = 0; i < bytes.size() && i < p.bytes.size(); ++i)
        p.bytes[i] = static_cast<unsigned char>(bytes[i]);
    return p;
}

std::string text_of(const vnc_password& p)
{
    return std::string(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
}

std::string response_of(const vnc_password& password, std::string_view challenge)
{
    unsigned char in[vnc_challenge_size];
    unsigned char out[vnc_challenge_size];
    std::memcpy(in, challenge.data(), sizeof in);
    vnc_auth_response(password, in, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

vnc_password decoded(std::string_view stored)
{
    return decode_vncpasswd(std::span<const unsigned char, vnc_password_size>(
        reinterpret_cast<const unsigned char*>(stored.data()), vnc_password_size));
}

bool stored_form(std::string_view content)
{
    return is_vncpasswd_file(
        {reinterpret_cast<const unsigned char*>(content.data()), content.size()});
}

// The DES key as a standard DES sees it: VNC mirrors the bits of every byte.
std::string mirrored_key_hex(std::string_view password)
{
    std::string key(8, '\0');
    for (std::size_t i = 0; i < password.size() && i < 8; ++i) {
        const auto b = static_cast<unsigned char>(password[i]);
        unsigned char m = 0;
        for (int bit = 0; bit < 8; ++bit)
            if ((b & (1 << bit)) != 0)
                m = static_cast<unsigned char>(m | (0x80 >> bit));
        key[i] = static_cast<char>(m);
    }
    return hex_plain(key);
}

// DES-ECB by the openssl command (DES lives in its legacy provider); empty when it cannot.
std::string openssl_des(std::string_view password, std::string_view data)
{
    const run_result r =
        run_program({"openssl", "enc", "-provider", "legacy", "-provider", "default", "-des-ecb",
                     "-nopad", "-K", mirrored_key_hex(password)},
                    data);
    return r.status == 0 ? r.out : "";
}

// A private file holding the bytes.
std::string auth_file(const std::string& bytes, mode_t mode = 0600)
{
    const std::string path = temp_path("auth");
    write_file(path, bytes);
    chmod(path.c_str(), mode);
    return path;
}

// What `vncpasswd -f` stores for "secret12" (TigerVNC's own DES), also decoded with
// `openssl enc -d -des-ecb -K e84ad660c4721ae0` (the fixed key, its bits mirrored).
const std::string stored_secret12 = unhex("24b5ae4ce15503c6");

TEST(VncAuthentication, ResponseMatchesAnIndependentDes)
{
    // Computed with `openssl enc -des-ecb -nopad -K <password with every byte's bits
    // mirrored>` over the challenge.
    const struct {
        const char* label;
        std::string password;
        std::string challenge;
        std::string response;
    } cases[] = {
        {"eight characters", "secret12", unhex("000102030405060708090a0b0c0d0e0f"),
         unhex("adcd997f8e16fee575e973f93c2b62b4")},
        {"empty: a weak DES key", "", std::string(16, '\xff'),
         unhex("355550b2150e2451355550b2150e2451")},
        {"bytes with the top bit", unhex("e4802061627a7e7f"),
         unhex("8899aabbccddeeff0011223344556677"), unhex("cdba023a71d21461f90720c68deadfdd")},
        {"one character, zero padded", "a", unhex("0123456789abcdeffedcba9876543210"),
         unhex("657c0c7d21ff4d760007f18117e28420")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(hex(response_of(password_of(c.password), c.challenge)), hex(c.response));
    }
}

TEST(VncAuthentication, ResponseMatchesOpensslForRandomPairs)
{
    REQUIRE_PEER("openssl");
    if (openssl_des("a", std::string(8, '\0')).empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "openssl cannot run DES (legacy provider missing)";
        GTEST_SKIP() << "openssl cannot run DES (legacy provider missing)";
    }
    std::mt19937 random(20240611);
    for (int round = 0; round < 8; ++round) {
        std::string password(static_cast<std::size_t>(random() % 9), '\0');
        for (auto& b : password)
            b = static_cast<char>(1 + random() % 255);
        std::string challenge(16, '\0');
        for (auto& b : challenge)
            b = static_cast<char>(random() & 0xff);
        SCOPED_TRACE(hex(password) + " / " + hex(challenge));
        EXPECT_EQ(hex(response_of(password_of(password), challenge)),
                  hex(openssl_des(password, challenge)));
    }
}

TEST(VncpasswdFile, DecodesWhatVncpasswdStored)
{
    // Bytes written by TigerVNC's `vncpasswd -f`.
    const struct {
        std::string stored;
        std::string password;
    } cases[] = {
        {stored_secret12, "secret12"},
        {unhex("9c0a172d3482e122"), "abc"},
        {unhex("412ea2b7a75db6aa"), "abcdef"},
        {"7g>w7h+7", "pw871"}, // all printable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(hex(text_of(decoded(c.stored))), hex(text_of(password_of(c.password))));
    }
}

TEST(VncpasswdFile, DecodesTheFilesOfTheInstalledVncpasswd)
{
    REQUIRE_PEER("vncpasswd");
    for (const std::string password : {"x", "recorder", "longer than eight", "p\xc3\xa4ss"}) {
        SCOPED_TRACE(password);
        const run_result r = run_program({"vncpasswd", "-f"}, password + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 8u);
        EXPECT_TRUE(stored_form(r.out));
        EXPECT_EQ(hex(text_of(decoded(r.out))), hex(text_of(password_of(password))));
    }
}

TEST(VncpasswdFile, TellsTheStoredFormFromText)
{
    const struct {
        const char* label;
        std::string content;
        bool stored;
    } cases[] = {
        {"vncpasswd's 8 bytes", stored_secret12, true},
        {"with a view-only password after it", stored_secret12 + unhex("9c0a172d3482e122"), true},
        {"printable bytes that decode to a password", "7g>w7h+7", true},
        {"8 digits that happen to decode to printable text", "00008311", true},
        {"the same with its newline", "00008311\n", false},
        {"8 printable characters", "secret12", false},
        {"16 printable characters", "secret12secret12", false},
        {"a line of 7 characters", "secret1\n", false},
        {"binary ending in a newline", stored_secret12.substr(0, 7) + "\n", false},
        {"binary of 7 bytes", stored_secret12.substr(0, 7), false},
        {"binary of 9 bytes", stored_secret12 + "x", false},
        {"8 bytes of UTF-8 text without a newline", "p\xc3\xa4sswor", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(stored_form(c.content), c.stored);
    }
}

TEST(AuthFile, ReadsThePasswordAndWarnsAboutALongOne)
{
    const std::string cut = "warning: the password is longer than 8 characters; only the first "
                            "8 are used\n";
    const struct {
        const char* label;
        std::string content;
        std::string password;
        bool cut;
    } cases[] = {
        {"a line", "secret\n", "secret", false},
        {"a line of 8", "secret12\n", "secret12", false},
        {"no newline", "secret", "secret", false},
        {"CR LF", "secret\r\n", "secret", false},
        {"only the first line", "first\nsecond\n", "first", false},
        {"9 characters", "123456789", "12345678", true},
        {"a long line", "longpassword\n", "longpass", true},
        {"a line past the part that is read", std::string(500, 'z') + "\n", "zzzzzzzz", true},
        {"a NUL ends it, as servers read it", std::string("ab\0cd\n", 6), "ab", false},
        {"vncpasswd's file", stored_secret12, "secret12", false},
        {"with a view-only password", stored_secret12 + unhex("9c0a172d3482e122"), "secret12",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = auth_file(c.content);
        vnc_password p;
        bool ok = false;
        const std::string err = stderr_of([&] { ok = read_auth_file(path.c_str(), &p); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(hex(text_of(p)), hex(text_of(password_of(c.password))));
        EXPECT_EQ(err, c.cut ? "--auth-file=" + path + ": " + cut : "");
    }
}

TEST(AuthFile, PlainAuthenticationTakesTheWholeLine)
{
    const std::string cut = "warning: the password is longer than 64 characters; only the "
                            "first 64 are used\n";
    const struct {
        const char* label;
        std::string content;
        std::string plain;
        bool cut;
    } cases[] = {
        {"a long line", "longpassword\n", "longpassword", false},
        {"CR LF", "a-longer-secret\r\n", "a-longer-secret", false},
        {"a NUL ends it", std::string("abcdefghij\0kl\n", 14), "abcdefghij", false},
        {"a line past the part that is read", std::string(500, 'z') + "\n", std::string(64, 'z'),
         true},
        {"vncpasswd's file", stored_secret12, "secret12", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = auth_file(c.content);
        vnc_password p;
        plain_password plain;
        bool ok = false;
        const std::string err = stderr_of([&] { ok = read_auth_file(path.c_str(), &p, &plain); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.bytes.data()), plain.size),
                  c.plain);
        // VNC Authentication still takes the first 8.
        EXPECT_EQ(hex(text_of(p)), hex(text_of(password_of(c.plain.substr(0, 8)))));
        EXPECT_EQ(err, c.cut ? "--auth-file=" + path + ": " + cut : "");
    }
}

TEST(AuthFile, WarnsWhenOthersCanReadIt)
{
    const struct {
        mode_t mode;
        const char* shown; // nullptr: no warning
    } cases[] = {
        {0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0620, nullptr},
        {0640, "0640"},  {0604, "0604"},  {0644, "0644"},  {0444, "0444"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string path = auth_file("secret\n", c.mode);
        vnc_password p;
        bool ok = false;
        const std::string err = stderr_of([&] { ok = read_auth_file(path.c_str(), &p); });
        EXPECT_TRUE(ok) << "the recording goes on";
        EXPECT_EQ(text_of(p), text_of(password_of("secret")));
        EXPECT_EQ(err, c.shown == nullptr
                           ? ""
                           : "--auth-file=" + path + ": warning: permissions " + c.shown +
                                 " let others than its owner read the password\n");
    }
}

TEST(AuthFile, FilesWithoutAPassword)
{
    const std::string missing = temp_path("missing");
    const std::string directory = temp_path("directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string empty = auth_file("");
    const std::string blank_line = auth_file("\n");
    const std::string crlf_only = auth_file("\r\n");
    const std::string stored_empty = auth_file(unhex("5ab2cdc0badcaf13"));
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {missing, missing + ": No such file or directory\n"},
        {directory, directory + ": Is a directory\n"},
        {empty, "--auth-file=" + empty + ": no password found\n"},
        {blank_line, "--auth-file=" + blank_line + ": no password found\n"},
        {crlf_only, "--auth-file=" + crlf_only + ": no password found\n"},
        {stored_empty, "--auth-file=" + stored_empty + ": no password found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vnc_password p;
        bool ok = true;
        const std::string err = stderr_of([&] { ok = read_auth_file(c.path.c_str(), &p); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.err);
    }
}

} // namespace
