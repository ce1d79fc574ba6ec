#pragma once
// A file the batch writes to, closed when its owner goes away.

#include <cstdio>
#include <memory>

namespace zorv::cli {

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace zorv::cli
