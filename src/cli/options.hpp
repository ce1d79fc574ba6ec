#pragma once
// The command line of `zorv-docs`: what the user asked for, or why the command line is unusable.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/config.hpp"

namespace zorv::cli {

// A batch of questions from a file (`--batch`), run concurrently, one JSON line out per question.
struct BatchOptions {
  std::filesystem::path file;                         // one question a line, plain text or JSON
  std::size_t jobs = 1;                               // runs at the same time
  std::optional<std::filesystem::path> out;           // the JSON lines go here instead of standard output
  std::optional<std::filesystem::path> summary_json;  // the summary as JSON
  std::optional<std::size_t> min_right;               // fewer right answers than this fails the batch
  bool resume = false;  // keep the lines already in `out` and ask only the questions they lack
};

struct CliOptions {
  std::string question;            // the positional words joined by single spaces (empty for a batch)
  std::filesystem::path docs;      // --docs, else ZORV_DOCS_PATH
  docs::DocsConfigOptions config;  // --model, --base-url, --api-key and the limits; the rest from the environment
  bool json = false;               // print only the result object
  std::optional<std::filesystem::path> trace;  // record the run and checkpoint it here
  std::optional<BatchOptions> batch;           // many questions from a file instead of one
};

// The most runs a batch has at the same time.
inline constexpr std::size_t kMaxJobs = 64;

// The program should end at once with this status and text: help (status 0, on standard output)
// or a usage error (status 2, on standard error).
struct EarlyExit {
  int status = 0;
  std::string text;
};

inline constexpr int kExitAnswered = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Reads the arguments (argv[0] is the program name) and the environment variables that name the
// documentation directory and the API key.
std::variant<CliOptions, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace zorv::cli
