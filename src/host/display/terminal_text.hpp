#pragma once
// The terminal frontend's texts: colour codes, durations and costs, truncation and rendered tool
// results. Only the frontend (stdout_frontend.cpp, which defines them) and
// its tests use them; they are kept out of `stdout_frontend.hpp`, whose face is the frontend.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/model.hpp"

namespace zorv::host {

// Terminal colour codes: the escape character followed by a select-graphic-rendition code.
namespace ansi {
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view grey = "\x1b[90m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace ansi

// Texts of the transcript, usable on their own.
namespace terminal {

// False if the variable is unset, not valid UTF-8, or blank; false for "0", "false" and "no" in
// any letter case with blanks around them; true otherwise.
bool env_truthy(const char* name);

// Whether a transcript on a stream that is (or is not) a terminal is coloured: only on a terminal,
// and only when "NO_COLOR" is not set at all.
bool wants_color(bool is_terminal);

// The finite number under "cost" in `usage.extra`, if there is one.
std::optional<double> usage_cost(const core::Usage& usage);

// "1.23s".
std::string fmt_elapsed(double secs);

// "$0.001234" for a non-zero cost below a cent in absolute value, "$0.5000" otherwise.
std::string fmt_cost(double cost);

// Line breaks become spaces; a text longer than `max` characters (Unicode scalar values; a byte
// that starts no valid UTF-8 sequence counts as one) keeps its first `max` followed by "…".
std::string truncate(std::string_view text, std::size_t max);

// "→ " and the line truncated to 160 characters.
std::string arrow(std::string_view first_line);

// A string's text; an object as "key: value" lines in key order, a string member holding a line
// break as "key:" followed by its lines; anything else as compact JSON. No trailing line break.
std::string render_result(const Json& value);

}  // namespace terminal

}  // namespace zorv::host
