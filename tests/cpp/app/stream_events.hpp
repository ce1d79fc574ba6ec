/*
 * Builds the JSON text of single chat-completion stream chunks for the scripted server: a content
 * delta, a usage chunk with an empty choices array, and one tool call at index 0 that finishes the
 * turn.
 */
#pragma once
// Events of a streamed chat completion, for runs against the scripted server.

#include <string>

#include "base/json.hpp"

namespace zorv::docs::testing {

inline std::string text_event(const std::string& text) {
  return Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}}.dump();
}

inline std::string usage_event(int prompt, int completion) {
  return Json{{"choices", Json::array()}, {"usage", Json{{"prompt_tokens", prompt}, {"completion_tokens", completion}}}}
      .dump();
}

inline std::string tool_call_event(const std::string& id, const std::string& name, const Json& args) {
  // The arguments travel as serialized JSON text inside the function object, not as a nested
  // object.
  Json call{{"index", 0}, {"id", id}, {"function", Json{{"name", name}, {"arguments", args.dump()}}}};
  return Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({call})}}},
                                            {"finish_reason", "tool_calls"}}})}}
      .dump();
}

}  // namespace zorv::docs::testing
