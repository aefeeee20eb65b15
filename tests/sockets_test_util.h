// Helpers shared by the socket library's tests: loopback listeners and
// connected pairs, port numbers, child processes that are always killed,
// and test certificates made with the openssl tool.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sockets3.h"
#include "support_test_util.h"

// Local port a socket is bound to (0 when unknown).
inline int LocalPort(VIREO_SOCKET *h) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(h->sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
}

// A TCP listener on 127.0.0.1 at a port the system picked.
inline VIREO_SOCKET *LoopbackListener(Vireo_Sockets3 &lib, int backlog = 8, int flags = 0) {
  VIREO_SOCKET *l = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, flags);
  if (!l) return nullptr;
  if (!lib.Bind(l, "127.0.0.1", 0) || !lib.Listen(l, backlog)) {
    lib.Close(l);
    return nullptr;
  }
  return l;
}

// A connected pair of TCP handles over loopback; both with a receive
// time-out so that a failing test cannot hang.
struct LoopbackPair {
  Vireo_Sockets3 &lib;
  VIREO_SOCKET *client = nullptr;
  VIREO_SOCKET *server = nullptr;

  explicit LoopbackPair(Vireo_Sockets3 &l, int client_flags = 0, int server_flags = 0) : lib(l) {
    VIREO_SOCKET *listener = LoopbackListener(lib);
    if (!listener) return;
    client = lib.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, client_flags);
    if (client && lib.Connect(client, "127.0.0.1", LocalPort(listener))) {
      server = lib.Accept(listener, server_flags);
    }
    lib.Close(listener);
    if (client) lib.SetRecvTimeout(client, 5000);
    if (server) lib.SetRecvTimeout(server, 5000);
  }
  ~LoopbackPair() {
    if (client) lib.Close(client);
    if (server) lib.Close(server);
  }
  bool ok() const { return client && server; }
  // Closes one end early (the other is then closed by the destructor).
  void CloseClient() {
    lib.Close(client);
    client = nullptr;
  }
  void CloseServer() {
    lib.Close(server);
    server = nullptr;
  }
};

// Writes raw bytes to a socket, bypassing the library.
inline void RawWrite(VIREO_SOCKET *h, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = send(h->sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += size_t(r);
  }
}

// Reads whatever arrives on a socket, bypassing the library, until len bytes
// came, the peer closed or timeout_ms passed.
inline std::string RawRead(VIREO_SOCKET *h, size_t len, int timeout_ms = 3000) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < len) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    struct pollfd p = {h->sock, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t r = recv(h->sock, buf, std::min(sizeof buf, len - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

inline std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return s;
}

inline uint32_t ReadLE32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

// A child process in its own process group with pipes to its standard
// input and output (standard error goes to the test's). It is killed, with
// everything it started, when the object goes, on every path.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string> &argv) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed in a threaded process.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    setpgid(pid_, pid_);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    CloseStdin();
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored; the wait is still bounded in case the
      // child is stuck in the kernel.
      for (int i = 0; i < 500; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0) break;
        usleep(10000);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }

  void Write(const std::string &s) {
    if (stdin_ >= 0 && write(stdin_, s.data(), s.size()) != ssize_t(s.size())) CloseStdin();
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Reads the child's output until it contains want, or timeout_ms passed
  // or the output ended. Returns everything read so far.
  const std::string &ReadUntil(const std::string &want, int timeout_ms = 5000) {
    return ReadWhile([&] { return output_.find(want) == std::string::npos; }, timeout_ms);
  }
  // Reads until a whole line starting with prefix has arrived.
  const std::string &ReadUntilLine(const std::string &prefix, int timeout_ms = 5000) {
    return ReadWhile(
        [&] {
          size_t at = output_.find(prefix);
          return at == std::string::npos || output_.find('\n', at) == std::string::npos;
        },
        timeout_ms);
  }
  template <typename More>
  const std::string &ReadWhile(More more, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (more() && stdout_ >= 0) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      struct pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t r = read(stdout_, buf, sizeof buf);
      if (r <= 0) break;
      output_.append(buf, size_t(r));
    }
    return output_;
  }
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Runs a shell command with its output hidden; true when it exited with 0.
inline bool RunQuiet(const std::string &cmd) {
  std::string full = "(" + cmd + ") >/dev/null 2>&1";
  return system(full.c_str()) == 0;
}

// Test certificates, made fresh in a temporary folder:
//   both.pem     certificate and key in one file (what EnableSSL reads)
//   cert.pem     certificate only
//   key.pem      key only
//   other.pem    the certificate with a key that does not belong to it
struct TestCerts {
  TempFolder folder;
  bool ok = false;
  TestCerts() {
    const std::string d = folder.path();
    const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost";
    ok = RunQuiet(req + " -keyout '" + d + "/key.pem' -out '" + d + "/cert.pem'") &&
         RunQuiet(req + " -keyout '" + d + "/key2.pem' -out '" + d + "/cert2.pem'") &&
         RunQuiet("cat '" + d + "/cert.pem' '" + d + "/key.pem' > '" + d + "/both.pem'") &&
         RunQuiet("cat '" + d + "/cert.pem' '" + d + "/key2.pem' > '" + d + "/other.pem'");
  }
  std::string Both() const { return folder.File("both.pem"); }
  std::string Cert() const { return folder.File("cert.pem"); }
  std::string Key() const { return folder.File("key.pem"); }
  std::string Other() const { return folder.File("other.pem"); }
};

// Port of an "ACCEPT host:port" line printed by openssl s_server, 0 if none.
inline int AcceptedPort(const std::string &output) {
  size_t at = output.find("ACCEPT ");
  if (at == std::string::npos) return 0;
  size_t colon = output.find(':', at);
  size_t end = output.find('\n', at);
  if (colon == std::string::npos || end == std::string::npos || colon > end) return 0;
  return atoi(output.substr(colon + 1, end - colon - 1).c_str());
}
