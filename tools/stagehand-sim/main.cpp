// stagehand-sim: a stand-in for the bot's remote-control port, for tests,
// demos and DJ practice. See --help.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "luma_version.h"
#include "sim_server.h"

namespace {

// The text that --help and -h print to standard output before main returns 0; it describes the
// options parsed in main and the commands and log lines of the server.
const char kUsage[] =
    "Usage: stagehand-sim [options]\n"
    "\n"
    "A practice bot: serves the DJ client's remote-control protocol on a\n"
    "loopback address, logs every packet it receives as one line, and takes\n"
    "script commands from standard input (or a scenario file).\n"
    "\n"
    "Options:\n"
    "  --listen ADDR          address to listen on (default 127.0.0.1); only\n"
    "                         loopback addresses unless --allow-non-loopback\n"
    "  --port N               port (default 10001; 0 picks a free port, shown\n"
    "                         in the first log line)\n"
    "  --allow-non-loopback   permit listening on a non-loopback address\n"
    "  --account ACCOUNT      USER:PASSWORD:LEVEL[:FLAGS] accepts the login\n"
    "                         with that user level (level 0 also sends FLAGS),\n"
    "                         USER:PASSWORD:deny[:REASON] refuses it with REASON;\n"
    "                         may be repeated\n"
    "  --accounts FILE        one ACCOUNT per line ('#' starts a comment); keeps\n"
    "                         passwords off the command line\n"
    "  --cert FILE            PEM file with certificate and private key; the\n"
    "                         bot then agrees to the SSL upgrade\n"
    "  --refuse-ssl           refuse the SSL upgrade even with a certificate\n"
    "  --scenario FILE        read commands from FILE instead of standard input\n"
    "  --keep-running         do not stop when the command input ends\n"
    "  --duration SECONDS     stop after this time (default 3600; 0: no limit)\n"
    "  --status-every SECONDS send a stream status to logged-in clients this\n"
    "                         often (default 15; 0: only on command)\n"
    "  --requests-every SECONDS\n"
    "                         send a listener request this often (default 40;\n"
    "                         0: only on command)\n"
    "  --log FILE             write the log to FILE instead of standard output\n"
    "  --help                 show this text\n"
    "  --version              show the program's name and version\n"
    "\n"
    "The simulator stops when its command input ends (unless --keep-running),\n"
    "after --duration, or on the command quit.\n"
    "\n"
    "Commands, one per line ('#' starts a comment); sending commands go to\n"
    "every connected client:\n"
    "  sleep MS                        pause the script\n"
    "  wait-connect [MS]               until a client is connected\n"
    "  wait-login [MS]                 until the next login has been answered\n"
    "  wait-rx CODE [MS]               until the next packet with CODE arrived\n"
    "  status CUR PEAK MAX [TITLE]     send a stream status\n"
    "  request LINE | LINE [| ...]     send a listener request (lines joined by 0xFE)\n"
    "  message TEXT / message255 TEXT  send a 254 / 255 text\n"
    "  dj-login / dj-logout            send code 17 / 16\n"
    "  send CODE [HEX]                 send any packet\n"
    "  send-fill CODE LEN [BYTE]       send LEN data bytes of BYTE (LEN may exceed 4096)\n"
    "  send-length CODE LEN [HEX]      a header claiming LEN followed by HEX only\n"
    "  raw HEX                         write bytes as they are (e.g. half a header)\n"
    "  drop                            close every client connection\n"
    "  traffic REQUESTS STATUSES DROPS MS\n"
    "                                  a stretch of a show: that many listener\n"
    "                                  requests, stream statuses and dropped\n"
    "                                  connections spread evenly over MS; its\n"
    "                                  packets are not logged one by one, time\n"
    "                                  counts only while a client is logged in,\n"
    "                                  and it ends with one traffic line\n"
    "  stop-reading / resume-reading   stop / resume reading from clients\n"
    "  login-reply CODE [HEX]          answer the next login with this packet\n"
    "  fake-ssl                        answer the next upgrade request with yes,\n"
    "                                  then close instead of the handshake\n"
    "  quit                            stop\n"
    "\n"
    "Log lines (key=value; packet data in hex; login passwords are never written):\n"
    "  listening addr=A port=P ssl=on|off|refuse\n"
    "  connected client=N peer=A:P     closed client=N reason=R\n"
    "  rx client=N cmd=C len=L data=HEX\n"
    "  rx client=N cmd=0 len=L user=HEX password=masked mark=HH name=HEX\n"
    "  tx client=N cmd=C len=L data=HEX\n"
    "  ssl client=N result=ok|refused|failed|fake   login client=N result=...\n"
    "  traffic requests=N statuses=N drops=N\n"
    "  rx-error client=N reason=R ...  cmd line=N ok NAME | error=... | timeout\n"
    "  stopped reason=input|duration|quit\n";

// Accepts text only when strtod takes all of it, reports no range error and gives a value of at
// least 0: "15" and "0.5" pass, "" fails the first test, "15s" fails because end stops at 's', and
// "-1" fails the sign test.
bool ReadNumber(const char* text, double& out)
{
    char* end = nullptr;
    // strtod sets errno only on failure, so a value left over from an earlier call would otherwise
    // reject a good number.
    errno = 0;
    out = strtod(text, &end);
    return *text && !*end && !errno && out >= 0;
}

// Reads one account per line and stops at the first line ParseAccount rejects, naming the file and
// the 1-based line number on standard error; main then exits with 2. An empty file, or one holding
// only comments, adds nothing and succeeds.
bool LoadAccounts(const std::string& path, SimOptions& options)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "stagehand-sim: cannot read accounts file %s\n", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        // With CRLF line ends the carriage return would otherwise stay in the level, flags or deny
        // reason, and a level or flags that still holds it fails to parse.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Leading blanks are dropped, and blank lines or lines whose first other character is '#'
        // are skipped; a '#' later in a line stays part of the account text.
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        SimAccount account;
        std::string error;
        if (!ParseAccount(line.substr(first), account, error)) {
            fprintf(stderr, "stagehand-sim: %s line %d: %s\n", path.c_str(), number, error.c_str());
            return false;
        }
        options.accounts.push_back(account);
    }
    return true;
}

// Reads standard input with read(2), not stdio, so that the process can exit
// while this thread still waits for input.
void ReadStandardInput(SimServer* server)
{
    // A line may be split across reads, so bytes collect in pending and each complete line is
    // queued in input order, without its '\n' and any '\r' before it.
    std::string pending;
    char buf[4096];
    while (true) {
        ssize_t n = read(0, buf, sizeof(buf));
        // A read interrupted by a signal is retried; end of input (0) or any other error ends the
        // loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, (size_t)n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            server->QueueCommand(line);
            pending.erase(0, nl + 1);
        }
    }
    // A last line without a newline is still queued before the end is signalled, so the server
    // sees the end only after every line is in its queue.
    if (!pending.empty())
        server->QueueCommand(pending);
    server->EndOfInput();
}

}  // namespace

// Exits with 2 on a bad option or a setup error, with 1 when Start fails (Start has already
// printed why), and otherwise with what Run returns.
int main(int argc, char** argv)
{
    SimOptions options;
    std::string scenario, log_path;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the loop does
        // not read it as an option; an option given last exits with 2 at once.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "stagehand-sim: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("stagehand-sim %s\n", LUMA_VERSION);
            return 0;
        } else if (arg == "--listen") {
            options.listen_address = value("--listen");
        } else if (arg == "--port") {
            const char* v = value("--port");
            // Ports run from 0 to 65535 in whole numbers: "80.5" fails because it differs from its
            // int cast, and 0 asks for a free port, which the server's first log line reports.
            if (!ReadNumber(v, number) || number > 65535 || number != (int)number) {
                fprintf(stderr, "stagehand-sim: bad port %s\n", v);
                return 2;
            }
            options.port = (int)number;
        } else if (arg == "--allow-non-loopback") {
            options.allow_non_loopback = true;
        } else if (arg == "--account") {
            SimAccount account;
            std::string error;
            // Accounts from --account and --accounts are appended in command-line order; the
            // server's login check takes the last one with a matching user name, so a later entry
            // overrides an earlier one.
            if (!ParseAccount(value("--account"), account, error)) {
                fprintf(stderr, "stagehand-sim: %s\n", error.c_str());
                return 2;
            }
            options.accounts.push_back(account);
        } else if (arg == "--accounts") {
            if (!LoadAccounts(value("--accounts"), options))
                return 2;
        } else if (arg == "--cert") {
            options.cert_file = value("--cert");
        } else if (arg == "--refuse-ssl") {
            options.refuse_ssl = true;
        } else if (arg == "--scenario") {
            scenario = value("--scenario");
        } else if (arg == "--keep-running") {
            options.keep_running = true;
        } else if (arg == "--duration" || arg == "--status-every" || arg == "--requests-every") {
            const char* v = value(arg.c_str());
            if (!ReadNumber(v, number)) {
                fprintf(stderr, "stagehand-sim: bad number of seconds for %s: %s\n", arg.c_str(), v);
                return 2;
            }
            (arg == "--duration" ? options.duration
                                 : arg == "--status-every" ? options.status_every : options.requests_every) = number;
        } else if (arg == "--log") {
            log_path = value("--log");
        } else {
            fprintf(stderr, "stagehand-sim: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
    }

    // Checked only after all options are read, so --allow-non-loopback works before or after
    // --listen. Only literal addresses and the name localhost can count as loopback.
    if (!IsLoopbackAddress(options.listen_address) && !options.allow_non_loopback) {
        fprintf(stderr,
                "stagehand-sim: refusing to listen on %s, which is not a loopback address; "
                "pass --allow-non-loopback to do it anyway\n",
                options.listen_address.c_str());
        return 2;
    }
    // Only a warning: every login then fails the account lookup, unless a script sets a
    // login-reply first.
    if (options.accounts.empty())
        fprintf(stderr, "stagehand-sim: no accounts given; every login will be refused\n");

    FILE* log = stdout;
    if (!log_path.empty()) {
        // Mode "w" empties an existing log file.
        log = fopen(log_path.c_str(), "w");
        if (!log) {
            fprintf(stderr, "stagehand-sim: cannot write log file %s: %s\n", log_path.c_str(), strerror(errno));
            return 2;
        }
    }

    // Never destroyed: the input thread may still hold it when the process
    // ends, and the system closes the sockets.
    SimServer* server = new SimServer(options, log);
    if (!server->Start())
        _exit(1);
    // A scenario is queued whole before Run starts and its end is signalled at once, so without
    // --keep-running the simulator stops after its last line has run.
    if (!scenario.empty()) {
        std::ifstream in(scenario);
        if (!in) {
            fprintf(stderr, "stagehand-sim: cannot read scenario %s\n", scenario.c_str());
            _exit(2);
        }
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            server->QueueCommand(line);
        }
        server->EndOfInput();
    } else {
        // Detached: the thread reads while Run works on this thread, and the server's queue lock
        // guards what both of them touch.
        std::thread(ReadStandardInput, server).detach();
    }
    int rc = server->Run();
    // The _exit below skips the stdio flushing that a return from main would do, so the log file
    // is closed and standard output is flushed here.
    if (log != stdout)
        fclose(log);
    fflush(stdout);
    // The input thread may still sit in read(); end without waiting for it.
    _exit(rc);
}
