#pragma once
// The bodies of the tasks that carry out a model call or a capability invocation. The engine and
// its child agents spawn the same bodies, so both report results, failures and aborts alike.

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "host/registries/capability.hpp"
#include "host/registries/model.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

// What a task set or runtime runs: the token tells the body when it has been aborted.
using TaskBody = std::function<void(std::stop_token)>;

// Streams the call's increments as `ModelDelta` events, then sends `ModelDone` (with the
// model-output estimate) or `ModelError` with {"message": the error's whole chain, "outer: cause"}.
// An aborted call sends no final event.
TaskBody model_call_task(core::OpId op, Sender<core::Event> tx, std::shared_ptr<ModelAdapter> adapter,
                         core::ModelRequest request);

// Invokes the capability with a chunk sink for `op`, then sends `CapabilityDone` with the
// result's version or `CapabilityError` with the conflict version, each with the value estimate
// of what it carries. An aborted invocation sends no final event.
TaskBody capability_task(core::OpId op, Sender<core::Event> tx, std::shared_ptr<Capability> capability, Json args);

// The answer to a model call whose selector has no adapter:
// {"message": "no adapter for model Named(\"...\")"}.
core::event::ModelError no_adapter_error(core::OpId op, const core::ModelSelector& selector);

// The answer to an invocation of a name that is not registered:
// {"error": "unknown capability: NAME"}, no conflict, with its value estimate.
core::event::CapabilityError unknown_capability_error(core::OpId op, std::string_view name);

}  // namespace zorv::host
