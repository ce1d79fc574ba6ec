#pragma once
// Caps on the model calls of one engine: how many there may be and what they may cost. When a cap
// is reached while the model still calls tools, one last call offers no tools and asks for the
// answer, so a run that would read on and on still ends with the best answer it can give.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model.hpp"

namespace zorv::host {

// US dollars per million tokens.
struct TokenPrices {
  double input_usd_per_m_tokens = 0;
  double output_usd_per_m_tokens = 0;
};

// No cap where a field is empty.
struct CallLimits {
  std::optional<std::uint32_t> max_model_calls;  // calls in all; the last of them offers no tools
  std::optional<double> max_cost_usd;            // compared with the cost so far before each call
  TokenPrices prices;                            // what the cost so far is estimated with
  std::string last_call_note;                    // the user message that asks for the answer
};

enum class Cap { ModelCalls, Cost };

// How the engine sends the model call the brain asked for.
enum class Admission {
  AsAsked,   // no cap is reached
  LastCall,  // a cap is reached: the call goes out without tools, asking for the answer
  Refused,   // the last call was made and the model still called tools: the turn ends
};

class CallBudget {
 public:
  explicit CallBudget(CallLimits limits = {});

  // Decides how the next call goes out, and counts it when it does. A compaction call (`answers`
  // false) always goes out as asked, since a summary is no answer; the call after it is the last.
  Admission admit(bool answers);

  // Adds the tokens of a finished call to the cost so far.
  void add_usage(const core::Usage& usage);

  std::uint32_t calls() const { return calls_; }
  double cost_usd() const;
  // The cap that made the last call, once that call went out.
  std::optional<Cap> cap() const { return cap_; }
  const CallLimits& limits() const { return limits_; }

  // "the cap of 25 model calls"; "the cost cap of $0.5 (estimated $0.512000 spent)". Only
  // meaningful once `cap()` is set.
  std::string describe_cap() const;

 private:
  std::optional<Cap> reached() const;

  CallLimits limits_;
  std::uint32_t calls_ = 0;
  std::uint64_t tokens_in_ = 0;
  std::uint64_t tokens_out_ = 0;
  std::optional<Cap> cap_;
};

// The request of the last call: the same context, no tools, and the note as a final user message.
core::ModelRequest last_call_request(core::ModelRequest request, const std::string& note);

}  // namespace zorv::host
