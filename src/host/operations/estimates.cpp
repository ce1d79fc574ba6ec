/*
 * Derives token-size figures for model answers and permission decisions, and builds the display
 * label for an agent config. A model answer's size comes from the adapter's reported output count
 * and falls back to a text estimate when that is zero. Of the two decision kinds, only a denial
 * has a size.
 */
#include "host/operations/estimates.hpp"

#include <limits>
#include <sstream>

#include "base/tokens.hpp"

namespace zorv::host {

namespace {

constexpr std::size_t kLabelPromptWords = 4;

// Joins at most `count` whitespace-separated words with single spaces, so runs of blanks, tabs or
// line feeds collapse; blank text gives "". For example "  fix   the\nbuild now please" with 4
// gives "fix the build now".
std::string first_words(const std::string& text, std::size_t count) {
  std::istringstream words(text);
  std::string word;
  std::string joined;
  for (std::size_t taken = 0; taken < count && words >> word; ++taken) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace

std::uint32_t model_output_estimate(const core::ModelOutput& output, const core::Usage& usage) {
  // A zero output count is taken as unreported.
  if (usage.output_tokens == 0) return estimate_text_tokens(output.text);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Clamps to the u32 maximum before narrowing, so a larger count saturates instead of wrapping.
  return static_cast<std::uint32_t>(std::min(usage.output_tokens, kMax));
}

std::uint32_t decision_estimate(const core::Decision& decision) {
  if (const auto* deny = std::get_if<core::decision::Deny>(&decision)) return estimate_text_tokens(deny->reason);
  return 0;
}

std::string agent_label(const Json& config) {
  if (config.is_object()) {
    // "name" wins over "prompt"; a name that is not a string is ignored and the prompt is tried
    // next.
    if (const auto name = config.find("name"); name != config.end() && name->is_string()) {
      return "agent:" + name->get<std::string>();
    }
    if (const auto prompt = config.find("prompt"); prompt != config.end() && prompt->is_string()) {
      return "agent:" + first_words(prompt->get<std::string>(), kLabelPromptWords);
    }
  }
  return "agent";
}

}  // namespace zorv::host
