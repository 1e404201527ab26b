// The command line as scripts see it: exit status, standard error byte for byte, nothing on
// standard output. Only command lines that end before an action runs are checked here.
#include "support/support.h"

#include <string>
#include <vector>

namespace
{

std::string usage(const std::string& name)
{
    return "usage: " + name +
           " [OPTIONS] ACTION files\n"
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
           "               Report program version (1.1.1)\n";
}

const std::string version_line = "dorvane version 1.1.1\n";

// What the expected standard error is made of; the invocation name is filled in at run time.
enum class says { usage, version, version_usage, nothing };

struct case_line {
    std::vector<std::string> args;
    int status;
    std::string parser_diagnostic; // printed first; "%s" stands for the invocation name
    says then;
};

std::string expand(const std::string& text, const std::string& name)
{
    std::string out = text;
    for (std::size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s", at)) {
        out.replace(at, 2, name);
        at += name.size();
    }
    return out;
}

std::string expected_stderr(const case_line& c, const std::string& name)
{
    std::string err = expand(c.parser_diagnostic, name);
    switch (c.then) {
    case says::usage:
        return err + usage(name);
    case says::version:
        return err + version_line;
    case says::version_usage:
        return err + version_line + usage(name);
    case says::nothing:
        return err;
    }
    return err;
}

void check_lines(const std::vector<case_line>& cases)
{
    const std::string name = dorvane_binary();
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        // A line that wrongly went on to wait for a viewer shows up as a time-out here.
        const run_result r = run_dorvane(c.args, {}, 10000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expected_stderr(c, name));
        EXPECT_EQ(r.out, "");
    }
}

} // namespace

TEST(CommandLine, ValidationRulesPrintTheUsageText)
{
    check_lines({
        {{}, 1, "", says::usage},
        {{"file"}, 1, "", says::usage},                        // no action
        {{"-x"}, 1, "", says::usage},                          // no file name
        {{"-p", ":3"}, 1, "", says::usage},                    // a display is not a file name
        {{"-r", "-l", "f"}, 1, "", says::usage},               // --loop outside playback
        {{"-x", "--loop", "f"}, 1, "", says::usage},           //
        {{"-p", "--type=screen", "f"}, 1, "", says::usage},    // --type outside record
        {{"-x", "--type=e", "f"}, 1, "", says::usage},         //
        {{"-x", "--server=:1", "f"}, 1, "", says::usage},      // --server outside record
        {{"-p", "-s", "f"}, 1, "", says::usage},               // --shared outside record
        {{"-r", "-s", "--type=ev", "f"}, 1, "", says::usage},  // --shared capturing events
        {{"-r", "-s", "-c", "f"}, 1, "", says::usage},         // --shared with -c
        {{"-r", "--framerate=pal", "f"}, 1, "", says::usage},  // a rate outside export
        {{"-p", "--framerate=film", "f"}, 1, "", says::usage}, //
        {{"-p", "--framerate=30", "f"}, 1, "", says::usage},   //
        {{"-p", "-c", "f", ":3"}, 1, "", says::usage},         // -c with a display
        {{"-x", "-c", ":3"}, 1, "", says::usage},
    });
}

TEST(CommandLine, SecondOptionsPrintTheUsageText)
{
    check_lines({
        {{"-r", "-r", "f"}, 1, "", says::usage},
        {{"-r", "-p", "f"}, 1, "", says::usage},
        {{"-xp", "f"}, 1, "", says::usage},
        {{"--export", "--record", "f"}, 1, "", says::usage},
        {{"-p", "-l", "--loop", "f"}, 1, "", says::usage},
        {{"-p", "-c", "-c", "f"}, 1, "", says::usage},
        {{"-r", "-dd", "f"}, 1, "", says::usage},
        {{"-r", "-s", "--shared", "f"}, 1, "", says::usage},
        {{"-r", "--type=s", "--type=s", "f"}, 1, "", says::usage},
        {{"-r", "--server=:1", "--server=:1", "f"}, 1, "", says::usage},
        {{"-r", "--server=", "--server=:2", "f"}, 1, "", says::usage}, // empty is still given
        // The option is rejected when it is read: a later --version is never reached.
        {{"-r", "-r", "--version"}, 1, "", says::usage},
    });
}

TEST(CommandLine, TypeAndFramerateValuesThatAreRejected)
{
    check_lines({
        {{"-r", "--type=screens", "f"}, 1, "", says::usage},
        {{"-r", "--type=sx", "f"}, 1, "", says::usage},
        {{"-r", "--type=eventsx", "f"}, 1, "", says::usage},
        {{"-r", "--type=S", "f"}, 1, "", says::usage},
        {{"-r", "--type", "x", "f"}, 1, "", says::usage},
        {{"-x", "--framerate=abc", "f"}, 1, "", says::usage},
        {{"-x", "--framerate=NTSC", "f"}, 1, "", says::usage}, // names are case-sensitive
        {{"-x", "--framerate=/25", "f"}, 1, "", says::usage},
        // The scan fails before the action is known to be export.
        {{"--framerate=x", "--version"}, 1, "", says::usage},
    });
}

TEST(CommandLine, RecordChecksBeforeWaitingForAViewer)
{
    // None of these may listen for a client: they all end before select_client_endpoint.
    check_lines({
        {{"-r", "a", "b"}, 1, "", says::usage},
        {{"-r", "--server=host", "f"}, 1, "", says::usage},
        {{"-r", "--server=host:", "f"}, 1, "", says::usage},
        {{"-r", "--server=:x", "f"}, 1, "", says::usage},
        {{"-r", "--server=a:b:2", "f"}, 1, "", says::usage}, // split at the first colon
        {{"-r", "a", "b", "--server=bad..host:1"}, 1, "", says::usage},
        // A name the resolver rejects locally, without asking the network.
        {{"-r", "--server=bad..host:1", "f"}, 1, "bad..host: Unknown host\n", says::nothing},
    });
}

TEST(CommandLine, PlaybackDisplayWithoutANumber)
{
    // Checked only once a client is to be awaited, so after all options are read.
    check_lines({
        {{"-p", "f", ":x"}, 1, "", says::usage},
        {{"-p", "f", ":", ":3"}, 1, "", says::usage}, // the first display argument counts
        {{"-p", ":x", "-v", "f"}, 1, "", says::usage},
    });
}

TEST(CommandLine, HelpAndVersion)
{
    check_lines({
        {{"--help"}, 1, "", says::version_usage},
        {{"--help", "--version"}, 1, "", says::version_usage},
        {{"-x", "f", "--help"}, 1, "", says::version_usage},
        {{"--version"}, 0, "", says::version},
        {{"--version", "--help"}, 0, "", says::version},
        {{"--version", "-r", "-r"}, 0, "", says::version}, // options after it are not read
        {{"-x", "file", "--version"}, 0, "", says::version},
        {{"-vvv", "--version"}, 0, "", says::version},
    });
}

TEST(CommandLine, ParserDiagnosticsAndTheRunGoesOn)
{
    check_lines({
        {{"-h"}, 1, "%s: invalid option -- 'h'\n", says::usage},
        {{"-h", "--version"}, 0, "%s: invalid option -- 'h'\n", says::version},
        {{"-vhv", "--version"}, 0, "%s: invalid option -- 'h'\n", says::version},
        {{"--bogus", "--version"}, 0, "%s: unrecognized option '--bogus'\n", says::version},
        {{"--loop=1", "--version"},
         0,
         "%s: option '--loop' doesn't allow an argument\n",
         says::version},
        {{"--type"}, 1, "%s: option '--type' requires an argument\n", says::usage},
        {{"--server"}, 1, "%s: option '--server' requires an argument\n", says::usage},
        {{"--framerate"}, 1, "%s: option '--framerate' requires an argument\n", says::usage},
        {{"-h", "--bogus", "--pause"},
         1,
         "%s: invalid option -- 'h'\n"
         "%s: unrecognized option '--bogus'\n"
         "%s: option '--pause' requires an argument\n",
         says::usage},
    });
}

TEST(CommandLine, AbbreviationsAndAmbiguousPrefixes)
{
    check_lines({
        {{"--vers"}, 0, "", says::version},
        {{"--he"}, 1, "", says::version_usage},
        {{"--h"}, 1, "", says::version_usage},
        {{"--ver"},
         1,
         "%s: option '--ver' is ambiguous; possibilities: '--version' '--verbose'\n",
         says::usage},
        {{"--s", "--version"},
         0,
         "%s: option '--s' is ambiguous; possibilities: '--stdout' '--shared' '--server' "
         "'--speed' '--sync'\n",
         says::version},
        {{"--p", "--version"},
         0,
         "%s: option '--p' is ambiguous; possibilities: '--playback' '--pause' "
         "'--pointer' '--pixel-format' '--progress'\n",
         says::version},
        // Each abbreviation reaches its own option, shown by the rule it then breaks.
        {{"--ty=s", "-x", "f"}, 1, "", says::usage},
        {{"--se=:1", "-x", "f"}, 1, "", says::usage},
        {{"--sh", "-p", "f"}, 1, "", says::usage},
        {{"--st", "-p", "f", ":3"}, 1, "", says::usage},
        {{"--l", "-r", "f"}, 1, "", says::usage},
        {{"--f=pal", "-p", "f"}, 1, "", says::usage},
        {{"--rec", "--e", "f"}, 1, "", says::usage},
        {{"--pl", "-p", "f"}, 1, "", says::usage},
        {{"--po", "-p", "f"}, 1, "--pointer is for export (-x) only\n", says::nothing},
        // The shortest unique prefix of every original option still selects it, beside the
        // later long options.
        {{"--p", "f"},
         1,
         "%s: option '--p' is ambiguous; possibilities: '--playback' '--pause' "
         "'--pointer' '--pixel-format' '--progress'\n",
         says::usage},
        {{"--pa=a", "--pl", "--pl", "f"}, 1, "", says::usage},
        {{"--c=a", "-x", "-x", "f"}, 1, "", says::usage},
        {{"--d", "--d", "-r", "f"}, 1, "", says::usage},
        {{"--t=e", "--t=e", "-r", "f"}, 1, "", says::usage},
        {{"--e", "--r", "f"}, 1, "", says::usage},
        {{"--fr=pal", "-r", "f"}, 1, "", says::usage},
        {{"--h"}, 1, "", says::version_usage},
        {{"--vers"}, 0, "", says::version},
        {{"--verb", "--verb", "-x"}, 1, "", says::usage},
        {{"--r", "--r", "f"}, 1, "", says::usage},
        {{"--lo", "--lo", "-p", "f"}, 1, "", says::usage},
    });
}

TEST(CommandLine, DoubleDashEndsTheOptions)
{
    check_lines({
        {{"--", "-x", "f"}, 1, "", says::usage}, // -x is a file name: no action
        {{"--", "--version"}, 1, "", says::usage},
        {{"-x", "--", ":1"}, 1, "", says::usage}, // a display, still no file name
    });
}

TEST(CommandLine, BindFailureEndsTheRun)
{
    // Something else already listens on the display's port.
    const int display = free_display();
    int port = 5900 + display;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    const run_result r = run_dorvane({"-p", "f", ":" + std::to_string(display)}, {}, 10000);
    close_fd(&listener);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bind: Address already in use\n");
    EXPECT_EQ(r.out, "");
}

// The playback options of many viewers, live files and keys: where they apply, their values, and
// their abbreviations, none of which takes a specified one's place.
TEST(CommandLine, ViewersAndWatchOptions)
{
    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"-p", "-c", "--viewers=2", "f"},
         "--viewers=2: only for playback (-p) listening for "
         "viewers (not with -c)\n"},
        {{"-x", "--vie=3", "f"},
         "--viewers=3: only for playback (-p) listening for viewers (not with -c)\n"},
        {{"-p", "--viewers=two", "f"}, "--viewers=two: not a number of viewers\n"},
        {{"-p", "--viewers=-1", "f"}, "--viewers=-1: not a number of viewers\n"},
        {{"-p", "--viewers=", "f"}, "--viewers=: not a number of viewers\n"},
        {{"-r", "--watch", "f"}, "--watch is for playback (-p) only\n"},
        {{"-x", "--w", "f"}, "--watch is for playback (-p) only\n"},
        {{"-p", "--keys", "f"}, "--keys is for playback (-p) with --all-encodings only\n"},
        {{"-x", "--all-encodings", "--k", "f"},
         "--keys is for playback (-p) with --all-encodings only\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result r = run_dorvane(c.args, {}, 5000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, SecurityOptionsSayWhichLegTheyAreFor)
{
    check_lines({
        // Abbreviations reach the new options too, shown by the rule each then breaks.
        {{"--all-s", "-x", "f"}, 1, "--all-security is for record (-r) only\n", says::nothing},
        {{"--x509-ce=c", "-r", "f"}, 1, "--x509-cert=c: only with --all-security\n", says::nothing},
        {{"--x509-k=k", "-r", "f"}, 1, "--x509-key=k: only with --all-security\n", says::nothing},
        {{"--x509-ca=a", "-r", "f"}, 1, "--x509-ca=a: only with --all-security\n", says::nothing},
        {{"--auth-u=u", "-r", "f"}, 1, "--auth-user=u: only with --all-security\n", says::nothing},
        {{"--all-security", "--x509-cert=c", "-r", "f"},
         1,
         "--x509-cert and --x509-key go together: the certificate the recorder shows viewers "
         "and its private key\n",
         says::nothing},
        {{"--all-security", "--x509-cert=c", "--x509-key=k", "-r", "-s", "f"},
         1,
         "--x509-cert=c: only for recording through a viewer (not with -s), which sees the "
         "certificate\n",
         says::nothing},
        {{"--all-security", "--auth-user=u", "-r", "-s", "f"},
         1,
         "--auth-user=u: only for recording alone (-r -s), with --auth-file for the "
         "password\n",
         says::nothing},
        {{"--all", "--version"},
         0,
         "%s: option '--all' is ambiguous; possibilities: '--all-encodings' '--all-messages' "
         "'--all-security'\n",
         says::version},
    });
}
