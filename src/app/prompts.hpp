#pragma once
// The fixed texts the model sees around the question.

#include <string>
#include <string_view>

namespace zorv::docs {

extern const std::string_view kSystemPrompt;

// The last message of a run stopped at one of its caps: no more tools, the answer now.
extern const std::string_view kLastCallNote;

// The answer the prompts ask for when the documents do not hold one.
extern const std::string_view kNotFoundAnswer;

// The question, unchanged, with the instructions that ask for a grounded JSON answer.
std::string user_prompt(std::string_view question);

}  // namespace zorv::docs
