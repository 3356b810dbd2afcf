#include "log_capture.hpp"

#include <algorithm>
#include <sstream>

namespace kelvane::test_support {

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  const auto name = spdlog::level::to_string_view(line.level);
  return out << std::string(name.data(), name.size()) << ": " << line.text;
}

std::vector<LogLine> CapturingSink::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void CapturingSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void CapturingSink::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
}

CapturedLog::CapturedLog(const std::string& name, spdlog::level::level_enum level)
    : logger(std::make_shared<spdlog::logger>(name, sink_)) {
  logger->set_level(level);
}

std::string CapturedLog::text() const {
  std::ostringstream out;
  for (const LogLine& line : lines()) out << line << '\n';
  return out.str();
}

bool CapturedLog::has(spdlog::level::level_enum level) const {
  const std::vector<LogLine> all = lines();
  return std::any_of(all.begin(), all.end(), [level](const LogLine& line) { return line.level == level; });
}

}  // namespace kelvane::test_support
