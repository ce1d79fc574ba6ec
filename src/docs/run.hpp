#pragma once
// One question about one documentation directory, answered by one agent run.

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "docs/answer.hpp"
#include "docs/config.hpp"
#include "host/frontend.hpp"
#include "host/runtime.hpp"

namespace zorv::docs {

// Shows nothing: a run's only output is its answer.
class JsonFrontend final : public host::Frontend {};

// Runs the question as one user turn of a fresh engine on `runtime` and reads the answer from its
// log. `frontend` receives the run's display callbacks; a silent one when none is given.
Result<DocsAnswer> answer_question(DocsConfig config, std::string_view question, std::shared_ptr<host::Runtime> runtime,
                                   std::unique_ptr<host::Frontend> frontend = nullptr);

}  // namespace zorv::docs
