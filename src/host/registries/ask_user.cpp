#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "host/registries/policy.hpp"

namespace zorv::host {

namespace {

constexpr int kPollIntervalMs = 100;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a failed write of the question is not fatal: the read still happens
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Reads up to a line feed one byte at a time, so nothing past the line is consumed from a shared
// descriptor. Polls so that a runtime shutdown can end the wait.
std::string read_line(int fd, std::stop_token stop) {
  std::string line;
  while (!stop.stop_requested()) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kPollIntervalMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == '\n') break;
    line += byte;
  }
  return line;
}

}  // namespace

std::string ask_user(Runtime& runtime, std::string_view message, int input_fd, int output_fd) {
  std::string question = std::string(message) + " ";
  return runtime.run_blocking([question = std::move(question), input_fd, output_fd](std::stop_token stop) {
    write_all(output_fd, question);
    return std::string(trim_ascii_space(read_line(input_fd, stop)));
  });
}

}  // namespace zorv::host
