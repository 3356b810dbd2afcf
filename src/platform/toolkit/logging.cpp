// Loggers: standard error, plus the file named by KELVANE_LOG_FILE; level from
// KELVANE_LOG_LEVEL (debug, info, error; default info); flushed on every message.
#include "toolkit_internal.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace kelvane::toolkit {

namespace {

spdlog::level::level_enum level_from_env() {
  const char* env = std::getenv("KELVANE_LOG_LEVEL");
  const std::string_view value = env ? env : "";
  if (value == "debug") return spdlog::level::debug;
  if (value == "error") return spdlog::level::err;
  return spdlog::level::info;
}

std::mutex& logger_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Logger get_tvr_logger(const std::string& name) {
  std::lock_guard lock(logger_mutex());
  if (Logger existing = spdlog::get(name)) return existing;

  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (const char* file = std::getenv("KELVANE_LOG_FILE"); file && *file) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file));
    } catch (const spdlog::spdlog_ex& e) {
      // Logging never fails an operation: go on with standard error alone.
      std::fprintf(stderr, "kelvane toolkit: log file not opened: %s\n", e.what());
    }
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
  logger->set_level(level_from_env());
  logger->flush_on(spdlog::level::trace);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by someone using spdlog directly: use that one.
    if (Logger existing = spdlog::get(name)) return existing;
  }
  return logger;
}

namespace detail {

Logger toolkit_logger() {
  static const Logger logger = get_tvr_logger("kelvane.toolkit");
  return logger;
}

}  // namespace detail

}  // namespace kelvane::toolkit
