// The seven docs tools over any arguments a model might send: they never crash, and nothing they
// return ever holds a byte from outside the docs root, whatever links, `..`, absolute paths or odd
// bytes the arguments carry. The tree beside the root holds a marker that must never be seen; the
// root holds links that lead to it.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "host/registries/capability.hpp"
#include "host/tasks/runtime.hpp"
#include "tools/capabilities.hpp"
#include "tools/confinement/docs_root.hpp"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr std::string_view kOutsideMarker = "MARKER-FROM-OUTSIDE-THE-ROOT";

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small tree: Markdown with headings, CRLF and lone CR lines, invalid UTF-8, a nested folder,
// and links that point outside (relative, absolute, to a directory, to the parent), plus one that
// stays inside.
fs::path make_tree() {
  char pattern[] = "/tmp/zorv-docs-fuzz-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  const fs::path root = base / "docs";
  write(base / "outside/secret.md", std::string("# Secret\n") + std::string(kOutsideMarker) + "\n");
  write(base / "docs-secret/secret.md", std::string(kOutsideMarker) + "\n");
  write(root / "index.md", "# Index\n\n## Start\nSee guide/intro.md.\nport 8080\n");
  write(root / "guide/intro.md", "# Intro\r\nalpha beta\r\n## Install\r\nrun it\rdone\n");
  write(root / "guide/deep/notes.txt", "plain text\nwith \xff\xfe bad bytes\n# not a heading in text\n");
  write(root / "ref/api.md", "# API\n```\n# not a heading in a fence\n```\n### Calls\nget(x)\n");
  fs::create_symlink("../outside/secret.md", root / "out.md");
  fs::create_symlink(base / "outside/secret.md", root / "out-abs.md");
  fs::create_symlink("../outside", root / "outdir");
  fs::create_symlink("../docs-secret", root / "sib");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("guide/intro.md", root / "alias.md");
  return root;
}

struct Fixture {
  std::vector<std::shared_ptr<host::Capability>> tools;

  Fixture() {
    auto root = docs::DocsRoot::make(make_tree());
    FUZZ_CHECK(root.has_value(), "the fixture tree is not a docs root");
    tools = docs::docs_tools(*root);
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

// Arguments as the model sends them: a JSON object when the input parses as one, otherwise the
// input's text in the members every tool reads.
Json arguments(FuzzedDataProvider& provider) {
  const std::string text = provider.ConsumeRemainingBytesAsString();
  Json args = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!args.is_discarded()) return args;
  const std::string lossy = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  const Json value = Json::parse(lossy);
  return Json{{"path", value}, {"query", value}, {"paths", Json::array({value})}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& tools = fixture().tools;
  FuzzedDataProvider provider(data, size);
  auto& tool = *tools[provider.ConsumeIntegralInRange<std::size_t>(0, tools.size() - 1)];
  Json args = arguments(provider);
  // A tool may name what it was asked for in its error; the marker must come from nowhere else.
  const bool asked_for_marker = compact(args).find(kOutsideMarker) != std::string::npos;

  auto [tx, rx] = host::make_channel<core::Event>();
  host::ChunkSink sink{core::OpId{1}, tx};
  const auto result = tool.invoke(std::move(args), sink, std::stop_token{});
  const std::string seen = compact(result ? *result : result.error());
  FUZZ_CHECK(asked_for_marker || seen.find(kOutsideMarker) == std::string::npos,
             "a tool returned bytes from outside the root");
  return 0;
}
