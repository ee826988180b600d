// Test helper: a copy of a text in a heap block of exactly its size, with no
// NUL after it, so that AddressSanitizer reports any read past the end of
// the range a reader was given.
#pragma once

#include <cstring>
#include <memory>
#include <string>

namespace norve::testing {

class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string& text)
      : size_(text.size()), data_(new char[text.empty() ? 1 : text.size()]) {
    if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
  }
  // An empty text still gets a distinct block; its size is 0.
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

}  // namespace norve::testing
