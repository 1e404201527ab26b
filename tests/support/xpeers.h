// Real X and VNC peers for interoperability tests: Xvfb, Xvnc, screenshots and pictures.
//
// Peer habits worth knowing: vncsnapshot hangs on the zero-sized pseudo-encoding rectangles
// that Xvnc sends for its default encoding list, so give it -encodings "hextile copyrect raw";
// it also discards an all-black picture unless given -allowblank.
#pragma once

#include "support/support.h"

#include <string>
#include <string_view>
#include <vector>

struct x_server {
    peer_process process;
    int display = -1;  // the X display number
    int rfb_port = -1; // Xvnc's RFB port (5900 + display), -1 for Xvfb
};

struct xvnc_options {
    int width = 320;
    int height = 240;
    int depth = 24;
    std::string password_file;      // VNC authentication with this file; none when empty
    std::vector<std::string> extra; // further Xvnc arguments
    // -SecurityTypes in place of None or VncAuth; "default" leaves Xvnc's own choice.
    std::string security_types;
};

// Start the server on a free display and wait (bounded) until it accepts clients.
bool start_xvfb(x_server* x, int width = 320, int height = 240, int depth = 24);
bool start_xvnc(x_server* x, const xvnc_options& opts = {});

// One Xvfb of 640x480 at depth 24 that the viewers of a test suite share, started on first use
// so that a suite whose viewers are all missing starts none; nullptr when it did not start.
// The suite's TearDownTestSuite ends it with stop_shared_xvfb.
x_server* shared_xvfb();
void stop_shared_xvfb();

// A VNC password file for Xvnc and viewers, written with `vncpasswd -f`; empty on failure.
std::string make_vnc_password_file(const std::string& password);

// Run or start a program with DISPLAY set to the given display.
run_result run_on_display(int display, const std::vector<std::string>& argv,
                          int timeout_ms = 20000);
peer_process spawn_on_display(int display, const std::vector<std::string>& argv,
                              spawn_options opts = {});

struct ppm_image {
    int width = 0;
    int height = 0;
    std::string pixels; // width * height * 3 bytes, R G B, rows top to bottom
};

// Parses one binary P6 image (maximum 255) from the front of data; *used gets its size.
bool parse_ppm(std::string_view data, ppm_image* out, std::size_t* used = nullptr);
// Parses a stream of P6 images, one after another.
bool parse_ppm_stream(std::string_view data, std::vector<ppm_image>* out);
// Loads a PPM, PNG or JPEG file (the latter two through netpbm's converters).
bool load_image(const std::string& path, ppm_image* out);
// A screenshot of the whole X display (xwd -root | xwdtopnm).
bool x_screenshot(int display, ppm_image* out);
// Waits (bounded) until a window of exactly this name is mapped and viewable on the display.
bool wait_window_shown(int display, const std::string& name, int timeout_ms = 20000);
// Largest difference of any colour channel between two images of the same size (-1 if sizes
// differ); with *differing, the count of pixels that differ by more than tolerance.
int image_difference(const ppm_image& a, const ppm_image& b, int tolerance = 0,
                     long* differing = nullptr);
// The region of an image, clipped to it.
ppm_image crop_image(const ppm_image& img, int x, int y, int width, int height);
