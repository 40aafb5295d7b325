// timestamp_responder PORT_FILE MAX_REQUESTS IDLE_SECONDS COMMAND [ARGUMENT...]
//
// A small HTTP server on the loopback address for the signing tests: it takes
// POST requests, hands each request body to COMMAND on its standard input and
// answers with what COMMAND writes to its standard output (200, as an RFC 3161
// timestamp reply), or with 500 when COMMAND fails. Behind it,
// "openssl ts -reply" makes a working timestamp authority.
//
// It listens on 127.0.0.1 only, on a port the system picks, and writes that
// port to PORT_FILE once it is listening. It ends after MAX_REQUESTS requests
// or when no client came for IDLE_SECONDS; every read and write on a client
// connection has a time limit, and requests and answers have size limits,
// so a test that goes wrong cannot leave it running or make it hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;  // below a pipe's capacity: the write cannot block
constexpr std::size_t kAnswerLimit = 1024 * 1024;
constexpr int kClientSeconds = 10;

// Closes a descriptor on every path.
struct Descriptor {
  int fd;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads the request head up to the blank line, then a body of the length the
// head names. False for anything malformed, too large or too slow.
bool ReadRequest(int client, std::string* body) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (data.size() > kHeaderLimit) return false;
    const ssize_t got = read(client, buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.compare(0, 5, "post ") != 0) return false;
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  const unsigned long length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  if (length == 0 || length > kBodyLimit) return false;
  *body = data.substr(head_end + 4);
  while (body->size() < length) {
    const ssize_t got = read(client, buffer, sizeof buffer);
    if (got <= 0) return false;
    body->append(buffer, static_cast<std::size_t>(got));
  }
  return body->size() == length;
}

// Runs the command with the body on its standard input; true with its output
// when it ends with 0.
bool RunCommand(char** command, const std::string& body, std::string* answer) {
  int input[2];
  int output[2];
  if (pipe(input) != 0) return false;
  if (pipe(output) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    close(input[0]);
    close(input[1]);
    close(output[0]);
    close(output[1]);
    execvp(command[0], command);
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  Descriptor to_child(input[1]);
  const Descriptor from_child(output[0]);
  if (child < 0) return false;
  bool complete = WriteAll(to_child.fd, body.data(), body.size());
  to_child.Close();  // the end of the body
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(from_child.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer->append(buffer, static_cast<std::size_t>(got));
    if (answer->size() > kAnswerLimit) {
      complete = false;
      kill(child, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer->empty();
}

void Answer(int client, char** command) {
  timeval limit{kClientSeconds, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string body;
  std::string reply;
  std::string head;
  if (!ReadRequest(client, &body)) {
    head = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (!RunCommand(command, body, &reply)) {
    reply.clear();
    head = "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    head = "HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
           std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n";
  }
  if (WriteAll(client, head.data(), head.size())) WriteAll(client, reply.data(), reply.size());
  shutdown(client, SHUT_WR);
}

bool WritePortFile(const char* path, unsigned port) {
  const std::string temporary = std::string(path) + ".new";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fprintf(file, "%u\n", port) > 0;
  if (std::fclose(file) != 0 || !written) return false;
  return std::rename(temporary.c_str(), path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: timestamp_responder PORT_FILE MAX_REQUESTS IDLE_SECONDS COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const long max_requests = std::strtol(argv[2], nullptr, 10);
  const long idle_seconds = std::strtol(argv[3], nullptr, 10);
  if (max_requests < 1 || max_requests > 1000 || idle_seconds < 1 || idle_seconds > 3600) {
    std::fprintf(stderr, "timestamp_responder: MAX_REQUESTS must be 1-1000 and IDLE_SECONDS 1-3600\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const Descriptor server(socket(AF_INET, SOCK_STREAM, 0));
  if (server.fd < 0) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server.fd, 8) != 0 ||
      getsockname(server.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("timestamp_responder: cannot listen on 127.0.0.1");
    return 1;
  }
  if (!WritePortFile(argv[1], ntohs(address.sin_port))) {
    std::fprintf(stderr, "timestamp_responder: cannot write %s\n", argv[1]);
    return 1;
  }
  for (long served = 0; served < max_requests;) {
    pollfd waiting{server.fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(idle_seconds * 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // idle for too long, or poll failed
    const Descriptor client(accept(server.fd, nullptr, nullptr));
    if (client.fd < 0) continue;
    Answer(client.fd, argv + 4);
    ++served;
  }
  return 0;
}
