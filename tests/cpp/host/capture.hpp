#pragma once
// An in-memory stream standing in for standard output or standard error in frontend tests.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorv::host::testing {

// An in-memory stream standing in for standard output or standard error.
class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &len_)) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

}  // namespace zorv::host::testing
