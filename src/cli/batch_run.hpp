#pragma once
// `zorv-docs --batch FILE`: every question of a file, each a normal run with its own engine, up to
// `--jobs` of them at once in this process; a JSON line per question in input order, progress on
// standard error, a summary at the end.

#include <atomic>

#include "cli/options.hpp"

namespace zorv::cli {

// Runs the batch `options.batch` names and returns the exit status: 0 when every question was
// answered (and, with --min-right R, at least R were right), 1 otherwise, 2 when the file cannot
// be used, 130 once `interrupt` was raised (by the Ctrl-C handler): then every running question is
// stopped, no other starts, and what finished is written.
int run_batch(const CliOptions& options, std::atomic<bool>& interrupt);

}  // namespace zorv::cli
