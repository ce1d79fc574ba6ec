#include "tools/search/body.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/confinement/walk.hpp"
#include "tools/search/files.hpp"
#include "tools/search/matching.hpp"
#include "tools/table/args.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

// Searches one candidate: whether it is a text document that was searched, with its first
// `room` matches appended to `matches`; fails as the tool fails on it. `stop`, when given, ends
// the search of the document early (its result is then not used).
Result<bool> search_document(const DocsRoot& docs_root, const OpenedRoot& root, TextDocumentReader& reader,
                             LineSearcher& searcher, const fs::path& file, std::uint64_t room, Json& matches,
                             const std::atomic<bool>* stop) {
  auto document = reader.read(root, file);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return false;
  // Candidates lie under the root, so their relative path is made only for a match.
  std::optional<Result<std::string>> rel;
  std::uint64_t added = 0;
  searcher.search((*document)->bytes, [&](std::uint64_t number, std::string_view line) {
    if (!rel) rel = docs_root.rel_path(file);
    if (!*rel) return false;
    matches.push_back(
        Json{{"is_index", is_ai_index(**rel)}, {"line", number}, {"path", **rel}, {"snippet", search_snippet(line)}});
    ++added;
    return added < room && (stop == nullptr || !stop->load(std::memory_order_relaxed));
  });
  if (rel && !*rel) return std::unexpected(std::move(rel->error()));
  return true;
}

// How far the parallel search may run ahead of the documents already taken into the result.
constexpr std::size_t kSearchWindow = 64;
constexpr unsigned kMaxSearchThreads = 16;

}  // namespace

namespace detail {

unsigned default_search_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                        ? CPU_COUNT(&cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp<unsigned>(static_cast<unsigned>(std::max(count, 1)), 1, kMaxSearchThreads);
}

Result<Json> search_with_threads(const DocsRoot& docs_root, Json args, unsigned threads) {
  const auto query_arg = text_arg(args, search_args::kQuery.name);
  if (!query_arg) return fail("docs_search requires string `query`");
  const std::string query{trim_space(*query_arg)};
  if (query.empty()) return fail("docs_search query cannot be empty");
  const std::uint64_t max_matches = bounded_count(args, search_args::kMaxMatches);

  auto start = docs_root.resolve_existing(text_arg(args, search_args::kPath.name));
  if (!start) return std::unexpected(std::move(start.error()));
  const OpenedRoot root = docs_root.open();
  auto found = candidates(root, *start);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::vector<fs::path>& files = found->files;

  Json matches = Json::array();
  std::uint64_t searched_files = 0;
  const auto result = [&](bool truncated) {
    return Json{{"matches", std::move(matches)},
                {"query", query},
                {"searched_files", searched_files},
                {"truncated", truncated}};
  };

  // Each document is searched once, in its raw bytes, for the needle (the query with ASCII
  // letters lower-cased); only a match is mapped to its line and only its line is repaired and
  // trimmed (tools/search/matching.hpp says why that is the line-by-line rule).
  if (threads == 0) threads = static_cast<unsigned>(std::min<std::size_t>(default_search_threads(), files.size() / 8));
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, files.size()));
  if (threads <= 1) {
    LineSearcher searcher{query};
    TextDocumentReader reader{kMaxTextFileBytes, kMaxTextFileBytes};
    for (const fs::path& file : files) {
      auto searched =
          search_document(docs_root, root, reader, searcher, file, max_matches - matches.size(), matches, nullptr);
      if (!searched) return std::unexpected(std::move(searched.error()));
      if (*searched) ++searched_files;
      if (matches.size() >= max_matches) return result(true);
    }
    return result(false);
  }

  // In parallel: the threads (this one among them) take documents in walk order, search each
  // into a slot of its own, and take finished slots into the result in walk order, under a lock,
  // exactly as the loop above takes documents: the result is the same, whichever thread finishes
  // first. No thread runs more than a window ahead of the slots taken, and none takes a new
  // document once the finished slots hold `max_matches` matches or a failure (every finished slot
  // comes before every document not yet taken, so the result will stop at the cap or at the
  // failure before that document); what is searched past the end of the result is thrown away.
  struct Slot {
    bool done = false;
    Result<bool> searched{false};
    Json matches = Json::array();
  };
  std::vector<Slot> slots(files.size());
  std::mutex mutex;
  std::condition_variable window_moved;
  std::size_t next = 0;             // the next document to take
  std::size_t frontier = 0;         // the slots taken into the result
  std::uint64_t found_matches = 0;  // the matches in finished slots
  bool failed = false;              // a finished slot holds a failure
  bool finished = false;            // the result is complete
  bool truncated = false;
  std::optional<Error> failure;
  std::atomic<bool> stop{false};  // tells searches still running that their result is not needed

  const auto take_finished_slots = [&] {
    while (!finished && frontier < slots.size() && slots[frontier].done) {
      Slot& slot = slots[frontier];
      if (!slot.searched) {
        failure = std::move(slot.searched.error());
        finished = true;
        break;
      }
      if (*slot.searched) ++searched_files;
      for (Json& match : slot.matches) {
        matches.push_back(std::move(match));
        if (matches.size() >= max_matches) {
          truncated = true;
          finished = true;
          break;
        }
      }
      slot.matches = Json();
      ++frontier;
    }
    if (frontier == slots.size()) finished = true;
    if (finished) stop.store(true, std::memory_order_relaxed);
  };
  const auto work = [&] {
    LineSearcher searcher{query};
    TextDocumentReader reader{kMaxTextFileBytes, kMaxTextFileBytes};
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        const auto nothing_to_take = [&] {
          return finished || failed || found_matches >= max_matches || next >= files.size();
        };
        window_moved.wait(lock, [&] { return nothing_to_take() || next < frontier + kSearchWindow; });
        if (nothing_to_take()) return;
        index = next++;
      }
      Slot& slot = slots[index];
      slot.searched =
          search_document(docs_root, root, reader, searcher, files[index], max_matches, slot.matches, &stop);
      {
        std::lock_guard lock(mutex);
        slot.done = true;
        if (slot.searched) {
          found_matches += slot.matches.size();
        } else {
          failed = true;
        }
        take_finished_slots();
      }
      window_moved.notify_all();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    try {
      for (unsigned index = 1; index < threads; ++index) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the helpers that started, and this thread, do the work.
    }
    try {
      work();
    } catch (...) {
      // Whatever this thread leaves undone, the helpers must not wait for it.
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      window_moved.notify_all();
      throw;
    }
  }  // joins the helpers
  if (failure) return std::unexpected(std::move(*failure));
  return result(truncated);
}

}  // namespace detail

Result<Json> search_impl(const DocsRoot& docs_root, Json args) {
  return detail::search_with_threads(docs_root, std::move(args), 0);
}

}  // namespace zorv::docs
