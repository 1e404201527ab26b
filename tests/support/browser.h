// Debian's noVNC behind websockify, shown by headless Chromium: what a browser user sees of a
// VNC server on loopback.
//
// Peer habits worth knowing: headless Chromium takes its --screenshot at the page's load event
// and nothing about a websocket delays it (--virtual-time-budget does not count websocket
// traffic, --timeout only cuts a load short), so novnc_view.html holds its load event on a
// request to a gate that the harness answers once noVNC reports the end of the session. noVNC
// takes its canvas out of the page at that end; the page puts it back. Chromium refuses to run
// as root without --no-sandbox; its crash handlers leave its process group but end with it.
#pragma once

#include "support/xpeers.h"

#include <cstdlib>
#include <string>

// What noVNC showed of one session, from its start to the server's end of it.
struct novnc_view {
    bool finished = false; // the page reported the end of the session
    bool clean = false;    // noVNC saw the server close the session, not a failure of its own
    std::string log;       // noVNC's last errors and warnings
    ppm_image screen;      // the top-left width x height of the page: the remote screen
};

// Whether noVNC's files are where Debian installs them.
bool have_novnc();

// The peers a browser test needs; each missing one skips the test, or fails it when CI is set.
#define REQUIRE_BROWSER_PEERS()                                                                    \
    do {                                                                                           \
        REQUIRE_PEER("chromium");                                                                  \
        REQUIRE_PEER("websockify");                                                                \
        REQUIRE_PEER("pngtopnm");                                                                  \
        if (!have_novnc()) {                                                                       \
            if (std::getenv("CI") != nullptr)                                                      \
                FAIL() << "noVNC is missing";                                                      \
            else                                                                                   \
                GTEST_SKIP() << "noVNC is missing";                                                \
        }                                                                                          \
    } while (0)

// Opens noVNC on the RFB server at 127.0.0.1:rfb_port through websockify, waits (at most
// timeout_ms) until the session ends, and takes a screenshot of the remote screen of the given
// size. Every process it starts is ended before it returns.
testing::AssertionResult view_in_novnc(int rfb_port, int width, int height, int timeout_ms,
                                       novnc_view* out);

// ---- a browser driven while its pages run ---------------------------------------------------
//
// Headless Chromium with its DevTools protocol on a pipe (its descriptors 3 and 4, messages
// ended by a NUL byte): pages are opened, typed into, reloaded and read while their sessions
// go on, where a --screenshot only sees the load event. Keys go in as the browser's own
// keyboard events, so noVNC makes of them what it makes of a user's.

// One open page: its target and the protocol session attached to it.
struct browser_page {
    std::string target;
    std::string session;
};

class devtools_browser
{
  public:
    devtools_browser() = default;
    devtools_browser(const devtools_browser&) = delete;
    devtools_browser& operator=(const devtools_browser&) = delete;
    ~devtools_browser(); // ends the browser and what it started

    // Starts the browser with windows of the given size.
    testing::AssertionResult start(int width, int height);
    testing::AssertionResult open(const std::string& url, browser_page* page);
    testing::AssertionResult reload(const browser_page& page);
    testing::AssertionResult close(const browser_page& page);
    // Evaluates the expression in the page (awaiting a promise) and stores its value, which
    // must be a string.
    testing::AssertionResult evaluate(const browser_page& page, const std::string& expression,
                                      std::string* value);
    // Has the script run in every document the page loads from now on (a reload's too), before
    // the document's own scripts.
    testing::AssertionResult run_on_every_load(const browser_page& page, const std::string& script);
    // A press and release of the key, by its DOM name ("ArrowRight", " ", "Home", "5"), with
    // Shift held when shift is set.
    testing::AssertionResult press(const browser_page& page, const std::string& key,
                                   bool shift = false);

  private:
    testing::AssertionResult call(const std::string& session, const std::string& method,
                                  const std::string& params, std::string* reply,
                                  int timeout_ms = 15000);

    peer_process chromium_;
    std::string profile_;
    int to_ = -1;
    int from_ = -1;
    std::string pending_; // bytes read past the last whole message
    int next_id_ = 1;
};

// The picture of the page's first canvas (noVNC's remote screen), pixels not opaque shown as
// the magenta of the test page's background; false when there is no canvas yet.
bool canvas_picture(devtools_browser* browser, const browser_page& page, ppm_image* out);

// websockify serving noVNC's files and the test page from a folder of its own, relaying to
// the RFB server at 127.0.0.1:rfb_port; its page URLs start with base.
struct novnc_web {
    peer_process websockify;
    std::string root;
    std::string base; // "http://127.0.0.1:PORT/"
    int port = -1;
    novnc_web() = default;
    novnc_web(const novnc_web&) = delete;
    novnc_web& operator=(const novnc_web&) = delete;
    ~novnc_web();
};
testing::AssertionResult start_novnc_web(novnc_web* web, int rfb_port);

// Ends a process and everything in its process group (websockify's per-connection children,
// a browser's renderers), by the group of its own id.
void end_process_group(peer_process* p);

// Has the page look at its first canvas every 20 ms and keep a digest of each picture it shows,
// so that a picture shown for a moment only is not missed between two calls, in this document
// and in those it loads later (a reload starts a record of its own). canvas_has_shown tells
// whether the canvas has shown the picture since.
testing::AssertionResult watch_canvas(devtools_browser* browser, const browser_page& page);
bool canvas_has_shown(devtools_browser* browser, const browser_page& page, const ppm_image& want);
