/*
 * Holds the fixed texts of a run: the system prompt naming the docs tools and the required JSON
 * shape, the note sent once a cap stops the tools, and the user prompt around the question. The
 * not-found sentence is written out literally in kLastCallNote and user_prompt as well as in
 * kNotFoundAnswer, so changing it means changing all three.
 */
#include "app/prompts.hpp"

namespace zorv::docs {

// The tool names it cites (docs_search, docs_list, docs_outline, docs_read_many,
// docs_read_range_many) are plain text; nothing here checks them against the registered tools.
const std::string_view kSystemPrompt =
    "You are a documentation retrieval agent. Answer the user's question using only the documentation available "
    "through the provided read-only tools. Start by using docs_search, docs_list, or docs_outline to plan retrieval, "
    "then read every source document needed to support the answer. Decompose compound questions into facets and "
    "gather evidence for every facet before answering; if a question asks about multiple concepts, comparisons, "
    "constraints, or how mechanisms differ, do not stop after the first relevant document. Prefer docs_read_many or "
    "docs_read_range_many when several sources look relevant. AI_INDEX.md files are navigation aids only: use them "
    "to decide what to read, but never cite them as related documents. If the docs do not contain enough evidence "
    "for any facet, say what cannot be found in the docs instead of filling gaps from prior knowledge. Do not use "
    "prior knowledge. Your final response must be a single JSON object with exactly these fields: answer (string) "
    "and related_documents (array of document paths relative to the docs root, excluding AI_INDEX.md).";

const std::string_view kLastCallNote =
    "This run has reached its limit and no tool can be called any more. Using only the documents you have already "
    "read, give your final response now: the single JSON object with answer and related_documents. If what you read "
    "does not answer the question, use this answer exactly: \"It is not possible to find an answer in the docs.\"";

const std::string_view kNotFoundAnswer = "It is not possible to find an answer in the docs.";

std::string user_prompt(std::string_view question) {
  // The question is concatenated as is, with no quoting or escaping, ahead of the grounding
  // instructions.
  return "Question: " + std::string(question) +
         "\n\nBefore answering, make sure each distinct part of the question is backed by at least one read non-index "
         "document. Return only the final JSON object after using the docs tools. If the answer is absent from the "
         "docs, use this answer exactly: \"It is not possible to find an answer in the docs.\"";
}

}  // namespace zorv::docs
