// Where the relay's console lines go. Lines are written as they happen and
// flushed once per pass of the main loop (the banner and settings at once).
#pragma once

#include <string>
#include <string_view>

namespace lumbra::platform {

class Console {
 public:
  virtual ~Console() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() = 0;
};

// Standard output, buffered until Flush.
class StdoutConsole final : public Console {
 public:
  void Write(std::string_view text) override;
  void Flush() override;
};

// Keeps everything written, for tests.
class CapturedConsole final : public Console {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  void Flush() override { ++flushes_; }
  const std::string& Text() const { return text_; }
  // Returns what was written since the last call.
  std::string TakeNew() {
    std::string fresh = text_.substr(taken_);
    taken_ = text_.size();
    return fresh;
  }
  int Flushes() const { return flushes_; }

 private:
  std::string text_;
  std::size_t taken_ = 0;
  int flushes_ = 0;
};

}  // namespace lumbra::platform
