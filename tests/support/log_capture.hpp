// A logger whose lines the test reads back: each line's level and message, in order,
// kept in memory.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kelvane::test_support {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};
/// "level: text", spdlog's name of the level ("warning", "error", ...).
std::ostream& operator<<(std::ostream& out, const LogLine& line);

class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

/// A logger named `name` that passes lines from `level` up to its sink.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& name = "test", spdlog::level::level_enum level = spdlog::level::trace);

  std::vector<LogLine> lines() const { return sink_->lines(); }
  /// Every line as "level: text\n".
  std::string text() const;
  /// Whether a line of `level` was logged.
  bool has(spdlog::level::level_enum level) const;
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();

 public:
  // Declared after the sink, which it is made with.
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace kelvane::test_support
