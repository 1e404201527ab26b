#include "fbs/fbs.h"
#include "rfb/rfb.h"
#include "support/support.h"

TEST(FbsSmoke, ReadsPreambleOfBuiltFixture)
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 4, 2, format_rgb888_le(), "desk");
    add_block(&f, std::string("\x02", 1), 10);
    const std::string path = temp_path("smoke.fbs");
    write_file(path, f.bytes);
    fbs_reader r;
    ASSERT_EQ(fbs_open(path.c_str(), &r), 0);
    session_format s;
    ASSERT_EQ(read_preamble(&r, &s), 0);
    EXPECT_EQ(s.width, 4);
    EXPECT_EQ(s.height, 2);
    EXPECT_EQ(s.format.bytes_per_pixel, 4);
    EXPECT_EQ(r.block_left, 1u);
    EXPECT_EQ(r.block_time, 10u);
    fbs_close(&r);
}
