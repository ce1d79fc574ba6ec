/*
 * Turns argv into either a complete CliOptions or an EarlyExit carrying help text or a usage error
 * with status 2. parse_command_line binds every option to a local string, lets CLI11 parse, and
 * copies into CliOptions only what app.count says was given, so an option left off is told apart
 * from one given empty. The four limits go through take_limit with the parsers the environment
 * variables use, the batch options through take_batch_options, and only then does
 * check_required_settings read the environment for the directory and the key. The first EarlyExit
 * met along this chain ends parsing.
 */
#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <vector>

#include "base/text.hpp"

namespace zorv::cli {

namespace {

constexpr const char* kDescription =
    "Answers a question from one directory of documentation files, showing what the agent does as it "
    "searches and reads them; or, with --batch, many questions at once, with progress and answer checks.";

// Puts one space between words and none at the ends; an empty list gives an empty string, and
// {"how", "to"} gives "how to".
std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Every usage error carries kExitUsage and ends with the pointer to --help, so main prints the
// text unchanged on standard error.
EarlyExit usage_error(const std::string& message) {
  return EarlyExit{kExitUsage, "zorv-docs: " + message + "\nRun 'zorv-docs --help' for usage.\n"};
}

// Settings that the command line leaves to the environment, checked here so that a missing one is
// a usage error that names the option, rather than a failed run.
std::optional<EarlyExit> check_required_settings(CliOptions& options) {
  // An empty docs path, whether --docs was absent or given as an empty string, falls back to
  // ZORV_DOCS_PATH; an unset or empty variable is an error.
  if (options.docs.empty()) {
    auto from_env = docs::env_text("ZORV_DOCS_PATH");
    if (!from_env || from_env->empty()) return usage_error("pass --docs DIR or set ZORV_DOCS_PATH");
    options.docs = *from_env;
  }
  // Only whether a key was given is checked, not its value, so --api-key given as an empty string
  // counts as given.
  if (!options.config.api_key && !docs::env_text("ZORV_DOCS_API_KEY")) {
    return usage_error("pass --api-key KEY or set ZORV_DOCS_API_KEY");
  }
  // A question of only whitespace is refused for a single run; a batch has no command-line
  // question to check.
  if (!options.batch && trim_space(options.question).empty()) return usage_error("question cannot be empty");
  return std::nullopt;
}

// A whole number from `low` to `high`, as an option's value.
std::optional<std::size_t> parse_count(std::string_view text, std::size_t low, std::size_t high) {
  // from_chars must consume the whole text, so "", " 3", "+3" and "3x" fail, as do values outside
  // low..high and numbers too large for size_t; "65" for --jobs, with high 64, gives nullopt.
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// The batch options, checked against each other and against the single-question ones.
std::optional<EarlyExit> take_batch_options(const CLI::App& app, CliOptions& options, const std::string& batch,
                                            const std::string& jobs, const std::string& out,
                                            const std::string& summary_json, const std::string& min_right) {
  // Without --batch, the first batch-only option found in this order is named in the error; with
  // --batch, a question, --json and --trace are refused before the file path is looked at.
  if (app.count("--batch") == 0) {
    for (const char* name : {"--jobs", "--out", "--summary-json", "--min-right", "--resume"}) {
      if (app.count(name) > 0) return usage_error(std::string(name) + " goes with --batch FILE");
    }
    return std::nullopt;
  }
  if (!options.question.empty())
    return usage_error("--batch FILE takes its questions from the file, not the command line");
  if (options.json || options.trace) {
    return usage_error("--json and --trace go with a single question; --batch writes a JSON line per question");
  }
  // An empty --batch value is refused; "-" passes through as a path, which the help text gives to
  // standard input.
  if (batch.empty()) return usage_error("--batch needs a file path");
  BatchOptions taken;
  taken.file = batch;
  if (app.count("--jobs") > 0) {
    // Absent --jobs keeps the default of 1; a given value must lie in 1..kMaxJobs, so 0 and 65 are
    // usage errors.
    auto count = parse_count(jobs, 1, kMaxJobs);
    if (!count)
      return usage_error("--jobs: the number of concurrent runs must be a whole number from 1 to " +
                         std::to_string(kMaxJobs));
    taken.jobs = *count;
  }
  if (app.count("--out") > 0) {
    if (out.empty()) return usage_error("--out needs a file path");
    taken.out = out;
  }
  if (app.count("--summary-json") > 0) {
    if (summary_json.empty()) return usage_error("--summary-json needs a file path");
    taken.summary_json = summary_json;
  }
  if (app.count("--min-right") > 0) {
    // Zero is allowed, asking for no right answers at all; the upper bound is all of size_t, so
    // only non-numbers and overflow fail.
    auto count = parse_count(min_right, 0, std::numeric_limits<std::size_t>::max());
    if (!count) return usage_error("--min-right: the number of right answers must be a whole number");
    taken.min_right = *count;
  }
  if (app.count("--resume") > 0) {
    // This relies on taken.out already being set by the --out block above, so the order of these
    // blocks matters.
    if (!taken.out) return usage_error("--resume needs --out FILE, the output it continues");
    taken.resume = true;
  }
  // options.batch is set only once every batch option has passed, so a later empty options.batch
  // means no --batch was given.
  options.batch = std::move(taken);
  return std::nullopt;
}

// Turns an option's text into its value with the rule the environment variable follows; a value
// that breaks it is a usage error that names the option.
template <class T>
std::optional<EarlyExit> take_limit(const CLI::App& app, const char* name, const std::string& text,
                                    Result<T> (*parse)(std::string_view), std::optional<T>& into) {
  // An option not given leaves `into` unchanged; a rejected one reports the parser's message after
  // the option name, as "--stall-timeout: ...".
  if (app.count(name) == 0) return std::nullopt;
  auto value = parse(text);
  if (!value) return usage_error(std::string(name) + ": " + value.error().message());
  into = *value;
  return std::nullopt;
}

}  // namespace

std::variant<CliOptions, EarlyExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{kDescription, "zorv-docs"};
  // Defaults are not captured into the help text; each option's description states its own
  // default.
  app.option_defaults()->always_capture_default(false);

  CliOptions options;
  std::vector<std::string> words;
  // Bound to locals first so that, after parsing, app.count decides which values reach options.
  std::string docs, model, base_url, api_key, trace;
  app.add_option("--docs", docs, "documentation directory (default: $ZORV_DOCS_PATH)")->type_name("DIR");
  app.add_option("--model", model, "model name (default: $ZORV_DOCS_MODEL, else the built-in model)")->type_name("M");
  app.add_option("--base-url", base_url,
                 "endpoint base URL; {URL}/chat/completions is called (default: $ZORV_DOCS_BASE_URL)")
      ->type_name("URL");
  app.add_option("--api-key", api_key, "bearer token for the endpoint (default: $ZORV_DOCS_API_KEY)")->type_name("KEY");
  app.add_flag("--json", options.json, "print only the result object, as JSON");
  app.add_option("--trace", trace, "record the run and keep its trace in this file")->type_name("PATH");
  std::string connect_timeout, stall_timeout, max_calls, max_cost;
  app.add_option("--connect-timeout", connect_timeout,
                 "seconds to wait for a connection to the endpoint (default: $ZORV_DOCS_CONNECT_TIMEOUT_S, else 30)")
      ->type_name("S");
  app.add_option("--stall-timeout", stall_timeout,
                 "seconds the endpoint may send nothing before the attempt fails; it is retried only when "
                 "nothing of the answer had arrived yet (default: $ZORV_DOCS_STALL_TIMEOUT_S, else 300)")
      ->type_name("S");
  app.add_option(
         "--max-model-calls", max_calls,
         "model calls in all; the last one asks for the answer without tools (default: $ZORV_DOCS_MAX_MODEL_CALLS, "
         "else 25)")
      ->type_name("N");
  app.add_option("--max-cost-usd", max_cost,
                 "once the estimated cost reaches this, the next call asks for the answer without tools "
                 "(default: $ZORV_DOCS_MAX_COST_USD, else no cap)")
      ->type_name("USD");
  std::string batch, jobs, out, summary_json, min_right;
  app.add_option("--batch", batch,
                 "answer every question in this file instead (- for standard input; one a line: plain text, or "
                 "JSON with question, expect and source), writing a JSON line per question")
      ->type_name("FILE");
  app.add_option("--jobs", jobs, "with --batch: questions answered at the same time (default: 1)")->type_name("N");
  app.add_option("--out", out, "with --batch: write the JSON lines to this file instead of standard output")
      ->type_name("FILE");
  app.add_option("--summary-json", summary_json, "with --batch: also write the summary to this file, as JSON")
      ->type_name("FILE");
  app.add_option("--min-right", min_right,
                 "with --batch: exit with status 1 when fewer than R answers match what their questions expect")
      ->type_name("R");
  bool resume = false;  // read back through app.count, with the other batch options
  app.add_flag("--resume", resume,
               "with --batch and --out: keep the lines the file already holds for these questions and ask only the "
               "others, appending their lines");
  // Collects every word no option took, so a question typed without quotes arrives as several
  // entries.
  app.add_option("question", words, "the question (several words are joined by spaces)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{kExitAnswered, app.help()};
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }

  // A missing question becomes the empty string; whether that is allowed is decided once the batch
  // options are known.
  options.question = join_words(words);
  options.docs = docs;
  if (app.count("--model") > 0) options.config.model = model;
  if (app.count("--base-url") > 0) options.config.base_url = base_url;
  if (app.count("--api-key") > 0) options.config.api_key = api_key;
  // Checked only when given; an empty path is refused rather than read as no trace.
  if (app.count("--trace") > 0) {
    if (trace.empty()) return usage_error("--trace needs a file path");
    options.trace = trace;
  }
  // The braced list evaluates all four take_limit calls, storing each good value, before the loop
  // looks at any; the loop then returns the first error in this order, so with two bad limits only
  // the earlier is reported.
  for (auto early :
       {take_limit(app, "--connect-timeout", connect_timeout, docs::parse_timeout_s, options.config.connect_timeout_s),
        take_limit(app, "--stall-timeout", stall_timeout, docs::parse_timeout_s, options.config.stall_timeout_s),
        take_limit(app, "--max-model-calls", max_calls, docs::parse_max_model_calls, options.config.max_model_calls),
        take_limit(app, "--max-cost-usd", max_cost, docs::parse_max_cost_usd, options.config.max_cost_usd)}) {
    if (early) return *early;
  }
  // Batch options come before the question check because options.batch decides whether positional
  // words are needed.
  if (auto early = take_batch_options(app, options, batch, jobs, out, summary_json, min_right)) return *early;
  // Words that are all whitespace pass here and are refused by check_required_settings instead.
  if (!options.batch && words.empty()) return usage_error("question is required (or --batch FILE)");
  // The environment is consulted last, so a bad option is reported even when the settings are
  // missing too.
  if (auto early = check_required_settings(options)) return *early;
  return options;
}

}  // namespace zorv::cli
