#include "rfb/rfb.h"
#include "support/support.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace
{

struct delivered {
    std::string fixed;  // the valid fixed part of the message
    std::size_t at = 0; // bytes fed when on_message ran
};

struct feed_result {
    std::vector<delivered> messages;
    bool ok = true;
    std::size_t fed = 0; // bytes handed over before the error, or all of them
};

// Feeds stream in chunks of the given sizes (cycled), as the users do, until an error.
feed_result feed(client_message_assembler* a, const std::string& stream,
                 const std::vector<std::size_t>& sizes)
{
    feed_result out;
    std::size_t next = 0;
    std::size_t pos = 0;
    while (pos < stream.size() && out.ok) {
        const std::size_t n = std::min(sizes[next++ % sizes.size()], stream.size() - pos);
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + pos);
        pos += n;
        out.ok = feed_client_chunk(
            a, std::span<const unsigned char>(p, n),
            [&](const std::array<unsigned char, client_message_max>& m) {
                const std::size_t size = client_message_sizes[m[0]];
                out.messages.push_back({std::string(m.begin(), m.begin() + size), pos});
            });
    }
    out.fed = pos;
    return out;
}

feed_result feed(const std::string& stream, const std::vector<std::size_t>& sizes)
{
    client_message_assembler a;
    return feed(&a, stream, sizes);
}

// One of each message type, with tails, in the order a viewer might send them.
struct message {
    std::string fixed;
    std::string tail;
};

std::vector<message> every_type()
{
    return {
        {"\x00\0\0\0\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\0\0\0"s, ""},
        {"\x02\0\x00\x03"s, be32(0) + be32(1) + be32(0xffffff21u)},
        {"\x02\0\x00\x00"s, ""}, // no encodings: complete with the fixed part
        {"\x03\x01\x00\x00\x00\x00\x04\x00\x03\x00"s, ""},
        {"\x04\x01\0\0\x00\x00\xff\x0d"s, ""},
        {"\x05\x01\x00\x10\x00\x20"s, ""},
        // two colours of 6 bytes; the entries hold bytes >= 7 that must not look like types
        {"\x01\0\x00\x05\x00\x02"s, "\xff\xff\x80\x80\x07\x07\x09\x09\xc8\xc8\xff\xff"s},
        {"\x06\0\0\0"s + be32(100), std::string(100, '\xc8')},
        {"\x06\0\0\0"s + be32(0), ""}, // empty cut text
        {"\x04\x00\0\0\x00\x00\xff\x0d"s, ""},
    };
}

} // namespace

TEST(ClientMessages, SplitAnywhereDeliversTheSameMessagesOnTheirLastByte)
{
    std::string stream;
    std::vector<delivered> want;
    for (const message& m : every_type()) {
        ASSERT_EQ(m.fixed.size(), client_message_sizes[static_cast<unsigned char>(m.fixed[0])]);
        stream += m.fixed + m.tail;
        want.push_back({m.fixed, stream.size()});
    }
    const std::vector<std::vector<std::size_t>> chunkings = {
        {20}, {1}, {2}, {3}, {7}, {19}, {3, 5}, {1, 20, 2, 13}, {stream.size()},
    };
    for (const auto& sizes : chunkings) {
        SCOPED_TRACE(testing::PrintToString(sizes));
        const feed_result got = feed(stream, sizes);
        EXPECT_TRUE(got.ok);
        // where each chunk ends
        std::vector<std::size_t> ends;
        for (std::size_t pos = 0, i = 0; pos < stream.size(); ++i) {
            pos = std::min(pos + sizes[i % sizes.size()], stream.size());
            ends.push_back(pos);
        }
        ASSERT_EQ(got.messages.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(hex(got.messages[i].fixed), hex(want[i].fixed));
            // called while the chunk that holds the message's last byte is being fed
            EXPECT_EQ(got.messages[i].at, *std::lower_bound(ends.begin(), ends.end(), want[i].at));
        }
    }
    // and every split of the stream into two chunks
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        const feed_result got = feed(stream, {cut, stream.size()});
        ASSERT_EQ(got.messages.size(), want.size()) << "cut at " << cut;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got.messages[i].fixed, want[i].fixed) << "cut at " << cut;
            EXPECT_EQ(got.messages[i].at, want[i].at <= cut ? cut : stream.size());
        }
    }
}

TEST(ClientMessages, WaitsForTheRestOfAMessage)
{
    client_message_assembler a;
    // KeyEvent split 3 + 5
    EXPECT_TRUE(feed(&a, "\x04\x01\x00"s, {20}).messages.empty());
    EXPECT_EQ(a.fixed_have, 3u);
    EXPECT_EQ(a.fixed_need, 5u);
    feed_result r = feed(&a, "\x00\x00\x00\xff\x0d"s, {20});
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].fixed, "\x04\x01\x00\x00\x00\x00\xff\x0d"s);
    EXPECT_EQ(a.fixed_have, 0u);

    // SetEncodings of 3 encodings: complete after 16 bytes, not before
    r = feed(&a, "\x02\x00\x00\x03"s + be32(5) + be32(16) + "\x00\x00\x00"s, {20});
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(a.tail_have, 11u);
    EXPECT_EQ(a.tail_need, 1u);
    r = feed(&a, "\x07\x05\x00\x00\x01\x00\x02"s, {20}); // last tail byte is 7, then a PointerEvent
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].fixed, "\x02\x00\x00\x03"s);
    EXPECT_EQ(r.messages[1].fixed, "\x05\x00\x00\x01\x00\x02"s);
}

TEST(ClientMessages, TypeSevenOrMoreIsAProtocolError)
{
    for (const unsigned type : {7u, 8u, 127u, 128u, 200u, 255u}) {
        SCOPED_TRACE(type);
        // at the start of a chunk, whatever follows
        client_message_assembler a;
        const std::string chunk = std::string(1, static_cast<char>(type)) + "\x04\x00\x00\x00"s;
        feed_result r = feed(&a, chunk, {20});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_EQ(a.message[0], type);

        // alone: the type is judged without waiting for more
        client_message_assembler b;
        r = feed(&b, std::string(1, static_cast<char>(type)), {20});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(b.message[0], type);

        // after whole messages in the same chunk: those are delivered first
        client_message_assembler c;
        r = feed(&c,
                 "\x05\x00\x00\x01\x00\x01"s + "\x03\x00\x00\x00\x00\x00\x00\x10\x00\x10"s +
                     std::string(1, static_cast<char>(type)) + "\x00\x00"s,
                 {20});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(c.message[0], type);
    }
}

TEST(ClientMessages, PassesOverAFourGibibyteCutTextWithoutKeepingIt)
{
    // The tail is counted, never stored: feeding 4 GiB costs one step per chunk.
    client_message_assembler a;
    feed_result r = feed(&a, "\x06\x00\x00\x00\xff\xff\xff\xff"s, {20});
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(a.tail_need, 0xffffffffu);
    const std::vector<unsigned char> mib(std::size_t{1} << 20, 0x06);
    bool ok = true;
    int calls = 0;
    for (int i = 0; i < 4095; ++i)
        ok = ok && feed_client_chunk(&a, mib, [&](const auto&) { ++calls; });
    EXPECT_TRUE(ok);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(a.tail_have, 4095u << 20);
    EXPECT_EQ(a.tail_need, (std::size_t{1} << 20) - 1);
    // the last byte of text, then a KeyEvent in the same chunk
    std::vector<unsigned char> last(mib.begin(), mib.end() - 1);
    const std::string key = "\x04\x01\x00\x00\x00\x00\x00\x41"s;
    last.insert(last.end(), key.begin(), key.end());
    std::vector<unsigned> types;
    ok = feed_client_chunk(&a, last, [&](const auto& m) { types.push_back(m[0]); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(types, (std::vector<unsigned>{6, 4}));
    EXPECT_EQ(a.tail_need, 0u);
    EXPECT_EQ(a.fixed_have, 0u);
}

TEST(ClientMessages, OnlyTailsAreReadInBulk)
{
    // A message's head is asked for in pieces of at most 20 bytes; a tail as far as it goes.
    const struct {
        const char* label;
        std::string fed;
        std::size_t room;
        std::size_t want;
    } cases[] = {
        {"between messages", "", 65536, 20},
        {"inside a fixed part", "\x00\x00\x00"s, 65536, 20},
        {"a cut text's 100 bytes", "\x06\x00\x00\x00\x00\x00\x00\x64"s, 65536, 100},
        {"the rest of them", "\x06\x00\x00\x00\x00\x00\x00\x64"s + std::string(60, 'x'), 65536, 40},
        {"a 4 GiB cut text", "\x06\x00\x00\x00\xff\xff\xff\xff"s, 65536, 65536},
        {"an encoding list", "\x02\x00\x00\x03"s, 65536, 12},
        {"less room than 20", "", 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        client_message_assembler a;
        EXPECT_TRUE(feed(&a, c.fed, {20}).ok);
        EXPECT_EQ(client_read_size(a, c.room), c.want);
    }
}
