// The extension module `zorv_docs._core`: one function, `answer`, which the package `zorv_docs`
// (zorv_docs/__init__.py) re-exports as its whole surface, and the private helpers that the
// package's Python front ends build on: the batch helpers of zorv_docs.ray_batch, the docs tools
// called by name, and a run whose events arrive as they happen and that its caller can stop.
//
// Arguments are checked and converted with the interpreter lock held; the whole run happens
// without it, on a runtime of its own that is shut down before the call returns. Ctrl-C during a
// run aborts it and raises KeyboardInterrupt. Failures of the
// run become RuntimeError with their outermost message, each cause chained as the __cause__ of
// the one before; the result is built by json.loads from the answer's compact JSON, so key order
// is the answer's field order.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/answer.hpp"
#include "app/batch.hpp"
#include "app/batch_resume.hpp"
#include "app/config.hpp"
#include "app/event_frontend.hpp"
#include "app/interruptible_run.hpp"
#include "app/toolbox.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kSignature =
    "answer(question, docs_path=None, api_key=None, base_url=None, model=None, input_usd_per_m_tokens=None, "
    "output_usd_per_m_tokens=None)\n--\n\n";

std::string type_name(const py::object& value) { return Py_TYPE(value.ptr())->tp_name; }

// A `str` argument as UTF-8; `None` as nothing. Anything else, bytes and path objects included,
// is a TypeError naming the argument.
std::optional<std::string> optional_text(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string("answer() argument '") + name + "' must be str or None, not " + type_name(value));
  }
  return value.cast<std::string>();
}

std::optional<double> optional_price(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  const double price = PyFloat_AsDouble(value.ptr());
  if (price == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return price;
}

std::string docs_directory(const py::object& docs_path) {
  if (auto text = optional_text(docs_path, "docs_path")) return *text;
  if (const char* from_env = std::getenv("ZORV_DOCS_PATH")) return from_env;
  throw py::value_error("pass docs_path or set ZORV_DOCS_PATH");
}

// The run without the interpreter lock, which the watch takes back every tenth of a second to
// look for signals. Ctrl-C aborts the run (its tasks are stopped and joined) and raises
// KeyboardInterrupt.
zorv::Result<zorv::docs::DocsAnswer> run_watching_signals(std::string directory, zorv::docs::DocsConfigOptions options,
                                                          const std::string& question) {
  constexpr auto kSignalPoll = std::chrono::milliseconds(100);
  const zorv::docs::InterruptWatch watch{kSignalPoll, [] {
                                           py::gil_scoped_acquire locked;
                                           return PyErr_CheckSignals() != 0;
                                         }};
  zorv::docs::QuestionRun run{std::move(directory), std::move(options), question, nullptr, std::nullopt};
  auto outcome = [&] {
    py::gil_scoped_release unlocked;
    return zorv::docs::answer_interruptibly(std::move(run), watch);
  }();
  if (outcome.interrupted) throw py::error_already_set();
  return std::move(outcome.answer);
}

// A RuntimeError with `message`, decoded leniently: a message may quote bytes from a server or a
// file name that are not UTF-8.
py::object runtime_error(const std::string& message) {
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_RuntimeError, text.ptr()));
}

// Raises the run's failure: RuntimeError with the outermost message, whose __cause__ is a
// RuntimeError with the next message, and so on, so that a traceback shows why the run failed
// (the timeout, the status the endpoint returned) while the message stays the documented one.
[[noreturn]] void raise_run_error(const zorv::Error& error) {
  py::object cause;
  const auto& chain = error.chain();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    py::object exception = runtime_error(*it);
    if (!exception) throw py::error_already_set();
    if (cause) PyException_SetCause(exception.ptr(), cause.release().ptr());
    cause = std::move(exception);
  }
  PyErr_SetObject(PyExc_RuntimeError, cause.ptr());
  throw py::error_already_set();
}

// The run's settings from `answer()`'s arguments. Its limits are not parameters: they come from
// the environment, like the other settings.
zorv::docs::DocsConfigOptions config_options(const py::object& api_key, const py::object& base_url,
                                             const py::object& model, const py::object& input_price,
                                             const py::object& output_price) {
  zorv::docs::DocsConfigOptions options;
  options.api_key = optional_text(api_key, "api_key");
  options.base_url = optional_text(base_url, "base_url");
  options.model = optional_text(model, "model");
  options.input_usd_per_m_tokens = optional_price(input_price);
  options.output_usd_per_m_tokens = optional_price(output_price);
  return options;
}

// A question with its directory and settings, checked as `answer()` checks its arguments.
struct AskedQuestion {
  std::string question;
  std::string directory;
  zorv::docs::DocsConfigOptions options;
};

AskedQuestion asked_question(const py::object& question, const py::object& docs_path, const py::object& api_key,
                             const py::object& base_url, const py::object& model, const py::object& input_price,
                             const py::object& output_price) {
  if (!py::isinstance<py::str>(question)) {
    throw py::type_error("answer() argument 'question' must be str, not " + type_name(question));
  }
  std::string text = question.cast<std::string>();
  if (zorv::trim_space(text).empty()) throw py::value_error("question cannot be empty");
  std::string directory = docs_directory(docs_path);
  return {std::move(text), std::move(directory), config_options(api_key, base_url, model, input_price, output_price)};
}

py::object result_object(const zorv::docs::DocsAnswer& answer) {
  const std::string json_text = zorv::compact(zorv::docs::write_json(answer));
  return py::module_::import("json").attr("loads")(json_text);
}

// The result says nothing of a cap (its keys are fixed); a capped run says it as a
// RuntimeWarning, which a caller may turn into an error with the warnings module.
void warn_if_capped(const zorv::docs::RunMetadata& metadata) {
  if (!metadata.cap_reached) return;
  const bool cost = *metadata.cap_reached == zorv::docs::kCapMaxCostUsd;
  const std::string message =
      std::string("the run stopped at its ") +
      (cost ? "cost cap (ZORV_DOCS_MAX_COST_USD)" : "model-call cap (ZORV_DOCS_MAX_MODEL_CALLS)") +
      "; its last model call asked for the answer without tools";
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

py::object answer(const py::object& question, const py::object& docs_path, const py::object& api_key,
                  const py::object& base_url, const py::object& model, const py::object& input_price,
                  const py::object& output_price) {
  auto asked = asked_question(question, docs_path, api_key, base_url, model, input_price, output_price);
  zorv::Result<zorv::docs::DocsAnswer> result =
      run_watching_signals(std::move(asked.directory), std::move(asked.options), asked.question);
  if (!result) raise_run_error(result.error());
  py::object object = result_object(*result);
  warn_if_capped(result->metadata);
  return object;
}

// Private helpers of zorv_docs.ray_batch, which spreads a batch over a Ray cluster: the batch's
// own reading of an input line, run of one question and summary, so that it writes what
// `zorv-docs --batch` writes.

// The question an input line holds as {"line", "question"}, None for a blank line; ValueError
// saying what is wrong with a line that cannot be used.
py::object batch_read_line(const std::string& text, std::size_t line) {
  auto question = zorv::docs::parse_batch_line(text, line);
  if (!question) throw py::value_error(question.error().describe());
  if (!*question) return py::none();
  py::dict read;
  read["line"] = (*question)->line;
  read["question"] = (*question)->question;
  return read;
}

// The question of a usable input line; ValueError for any other line.
zorv::docs::BatchQuestion question_of_line(const std::string& text, std::size_t line) {
  auto question = zorv::docs::parse_batch_line(text, line);
  if (!question) throw py::value_error(question.error().describe());
  if (!*question) throw py::value_error("line " + std::to_string(line) + " holds no question");
  return std::move(**question);
}

// Runs the question of an input line and returns its output line (compact JSON), failed or not.
std::string batch_answer(const std::string& text, std::size_t line, const py::object& docs_path,
                         const py::object& api_key, const py::object& base_url, const py::object& model,
                         const py::object& input_price, const py::object& output_price) {
  const auto started = std::chrono::steady_clock::now();
  const zorv::docs::BatchQuestion question = question_of_line(text, line);
  auto options = config_options(api_key, base_url, model, input_price, output_price);
  const auto outcome = run_watching_signals(docs_directory(docs_path), std::move(options), question.question);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return zorv::compact(zorv::docs::batch_result_line(question, outcome, elapsed));
}

// The output line of a question whose run never came back (the worker that held it died): failed
// with `error`, its checks failed too.
std::string batch_failed_line(const std::string& text, std::size_t line, const std::string& error,
                              std::uint64_t elapsed_ms) {
  const zorv::docs::BatchQuestion question = question_of_line(text, line);
  const zorv::Result<zorv::docs::DocsAnswer> outcome = std::unexpected(zorv::Error(error));
  return zorv::compact(zorv::docs::batch_result_line(question, outcome,
                                                     std::chrono::milliseconds(static_cast<std::int64_t>(elapsed_ms))));
}

// What an earlier output (its bytes) holds of the batch whose usable input lines are `lines`
// ((number, text) each): {"lines": its complete lines, "answered": their input line numbers,
// "keep_bytes", "needs_line_feed", "cut_off_line"}. ValueError naming the output line that shows
// it is no output of this batch.
py::dict batch_resume(const py::bytes& output, const std::vector<std::pair<std::size_t, std::string>>& lines) {
  std::vector<zorv::docs::BatchQuestion> questions;
  for (const auto& [number, text] : lines) questions.push_back(question_of_line(text, number));
  const auto point = zorv::docs::find_resume_point(std::string_view(output), questions);
  if (!point) throw py::value_error(point.error().describe());
  py::dict found;
  found["lines"] = point->lines;
  std::vector<std::size_t> answered(point->answered.begin(), point->answered.end());
  std::ranges::sort(answered);
  found["answered"] = answered;
  found["keep_bytes"] = point->keep_bytes;
  found["needs_line_feed"] = point->needs_line_feed;
  found["cut_off_line"] = point->cut_off_line ? py::cast(*point->cut_off_line) : py::none();
  return found;
}

// The summary of finished output lines, as (compact JSON, text for a reader).
py::tuple batch_summary(const std::vector<std::string>& lines, std::size_t questions, std::size_t skipped_lines,
                        std::size_t jobs, std::uint64_t elapsed_ms, bool interrupted) {
  zorv::docs::BatchTally tally;
  for (const auto& line : lines) {
    const auto parsed = zorv::OrderedJson::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) throw py::value_error("not an output line of a batch: " + line);
    tally.add(parsed);
  }
  const auto summary =
      tally.summary(questions, skipped_lines, jobs, std::chrono::milliseconds(elapsed_ms), interrupted);
  return py::make_tuple(zorv::compact(zorv::docs::write_json(summary)), zorv::docs::summary_text(summary));
}

// Private helpers of the package's servers (the HTTP API, the MCP server): the docs tools by
// name, and the run with its events.

// The docs tools' names, descriptions and parameter schemas, as JSON text.
std::string tool_definitions_text() { return zorv::compact(zorv::docs::tool_definitions()); }

// The docs tools over one root, opened once; calls run without the interpreter lock, from any
// number of threads.
class PyDocsTools {
 public:
  explicit PyDocsTools(const py::object& docs_path) : toolbox_(open(docs_path)) {}

  // (result JSON text, is_error) of the tool `name` called with the JSON object `arguments`.
  py::tuple call(const py::object& name, const py::object& arguments) const {
    const std::string tool = required_text(name, "name");
    const std::string text = required_text(arguments, "arguments_json");
    auto args = zorv::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) throw py::value_error("tool arguments are not valid JSON");
    auto outcome = [&] {
      py::gil_scoped_release unlocked;
      return toolbox_.call(tool, std::move(args));
    }();
    if (!outcome) throw py::value_error(outcome.error().message());
    return py::make_tuple(zorv::compact(outcome->value), outcome->is_error);
  }

 private:
  static std::string required_text(const py::object& value, const char* name) {
    if (!py::isinstance<py::str>(value)) {
      throw py::type_error(std::string("argument '") + name + "' must be str, not " + type_name(value));
    }
    return value.cast<std::string>();
  }

  static zorv::docs::DocsToolbox open(const py::object& docs_path) {
    auto toolbox = zorv::docs::DocsToolbox::open(required_text(docs_path, "docs_path"));
    if (!toolbox) raise_run_error(toolbox.error());
    return std::move(*toolbox);
  }

  zorv::docs::DocsToolbox toolbox_;
};

// What ended a watched run early, as the watch saw it.
enum class RunStop { None, Requested, EventFailed, Signal };

// Hands each event of the run to `on_event(kind, payload_json)` with the interpreter lock taken.
// The first exception it raises is kept for the caller, and no event follows it; the watch then
// aborts the run.
class EventForwarder {
 public:
  explicit EventForwarder(const py::object& on_event) : on_event_(on_event) {}

  void operator()(std::string_view kind, const zorv::OrderedJson& payload) {
    if (failed_.load() || on_event_.is_none()) return;
    const std::string text = zorv::compact(payload);
    py::gil_scoped_acquire locked;
    try {
      on_event_(py::str(kind.data(), kind.size()), py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                                                       text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
    } catch (py::error_already_set& error) {
      error_ = std::move(error);
      failed_.store(true);
    }
  }

  bool failed() const { return failed_.load(); }
  // Raises the kept exception; the interpreter lock must be held.
  [[noreturn]] void raise() { throw std::move(*error_); }

 private:
  const py::object& on_event_;
  std::atomic<bool> failed_{false};
  std::optional<py::error_already_set> error_;
};

// Whether `should_stop()` (when given) answers anything true.
bool asked_to_stop(const py::object& should_stop) {
  if (should_stop.is_none()) return false;
  const int truth = PyObject_IsTrue(should_stop().ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// The run `answer()` does, with its events handed to `on_event` as they happen and stopped once
// `should_stop()` says so. Returns (result, cap_reached), or (None, None) for a stopped run.
py::tuple run_with_events(const py::object& question, const py::object& docs_path, const py::object& api_key,
                          const py::object& base_url, const py::object& model, const py::object& input_price,
                          const py::object& output_price, const py::object& on_event, const py::object& should_stop) {
  auto asked = asked_question(question, docs_path, api_key, base_url, model, input_price, output_price);
  EventForwarder forward(on_event);
  RunStop stop = RunStop::None;
  constexpr auto kStopPoll = std::chrono::milliseconds(100);
  const zorv::docs::InterruptWatch watch{kStopPoll, [&] {
                                           py::gil_scoped_acquire locked;
                                           if (forward.failed()) {
                                             stop = RunStop::EventFailed;
                                           } else if (asked_to_stop(should_stop)) {
                                             stop = RunStop::Requested;
                                           } else if (PyErr_CheckSignals() != 0) {
                                             stop = RunStop::Signal;
                                           }
                                           return stop != RunStop::None;
                                         }};
  zorv::docs::QuestionRun run{std::move(asked.directory), std::move(asked.options), asked.question,
                              std::make_unique<zorv::docs::EventFrontend>(std::ref(forward)), std::nullopt};
  auto outcome = [&] {
    py::gil_scoped_release unlocked;
    return zorv::docs::answer_interruptibly(std::move(run), watch);
  }();
  // An event that failed after the last poll still ends the call with its exception.
  if (forward.failed()) forward.raise();
  if (stop == RunStop::Signal) throw py::error_already_set();
  if (stop == RunStop::Requested) return py::make_tuple(py::none(), py::none());
  if (!outcome.answer) raise_run_error(outcome.answer.error());
  const auto& cap = outcome.answer->metadata.cap_reached;
  return py::make_tuple(result_object(*outcome.answer), cap ? py::object(py::str(*cap)) : py::object(py::none()));
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  py::options options;
  options.disable_function_signatures();
  module.def("answer", &answer, py::arg("question"), py::arg("docs_path") = py::none(), py::arg("api_key") = py::none(),
             py::arg("base_url") = py::none(), py::arg("model") = py::none(),
             py::arg("input_usd_per_m_tokens") = py::none(), py::arg("output_usd_per_m_tokens") = py::none(),
             kSignature);
  module.def("_batch_read_line", &batch_read_line, py::arg("text"), py::arg("line"));
  module.def("_batch_answer", &batch_answer, py::arg("text"), py::arg("line"), py::arg("docs_path"), py::arg("api_key"),
             py::arg("base_url"), py::arg("model"), py::arg("input_usd_per_m_tokens"),
             py::arg("output_usd_per_m_tokens"));
  module.def("_batch_failed_line", &batch_failed_line, py::arg("text"), py::arg("line"), py::arg("error"),
             py::arg("elapsed_ms"));
  module.def("_batch_resume", &batch_resume, py::arg("output"), py::arg("lines"));
  module.def("_batch_summary", &batch_summary, py::arg("lines"), py::arg("questions"), py::arg("skipped_lines"),
             py::arg("jobs"), py::arg("elapsed_ms"), py::arg("interrupted"));
  module.def("_tool_definitions", &tool_definitions_text);
  py::class_<PyDocsTools>(module, "_DocsTools")
      .def(py::init<const py::object&>(), py::arg("docs_path"))
      .def("call", &PyDocsTools::call, py::arg("name"), py::arg("arguments_json"));
  module.def("_run", &run_with_events, py::arg("question"), py::arg("docs_path") = py::none(),
             py::arg("api_key") = py::none(), py::arg("base_url") = py::none(), py::arg("model") = py::none(),
             py::arg("input_usd_per_m_tokens") = py::none(), py::arg("output_usd_per_m_tokens") = py::none(),
             py::kw_only(), py::arg("on_event") = py::none(), py::arg("should_stop") = py::none());
}
