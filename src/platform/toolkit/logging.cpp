// Loggers: standard error, plus the file named by KELVANE_LOG_FILE; level from
// KELVANE_LOG_LEVEL (debug, info, warning, error; default info); flushed on every
// message.
//
// Standard error gets one of two forms. When it is the systemd journal (the stream
// that JOURNAL_STREAM names), each line starts with its syslog priority ("<3>" error,
// "<4>" warning, "<6>" info, "<7>" debug) and carries no time of its own, since the
// journal stamps it and filters by the priority. Elsewhere a line reads
// "[time] [logger] [level] text", its level coloured only on a terminal and never when
// NO_COLOR is set (to anything but the empty text). The log file always gets the plain
// timestamped form.
//
// The settings are read once, when the first logger is made; a bad one never fails
// an operation: logging goes on at info or without the file, and says why once.
#include "toolkit_internal.hpp"

#include <kelvane/platform/toolkit_standin.hpp>

#include "common/fd.hpp"
#include "common/journal_stream.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::toolkit {

namespace {

constexpr const char* kPlainPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
constexpr const char* kTerminalPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";
constexpr const char* kJournalPattern = "%*[%n] %v";

// "%*": the syslog priority of the message's level, as the journal reads it.
class SyslogPriority final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view prefix = "<6>";
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err:
        prefix = "<3>";
        break;
      case spdlog::level::warn:
        prefix = "<4>";
        break;
      case spdlog::level::debug:
      case spdlog::level::trace:
        prefix = "<7>";
        break;
      default:
        break;
    }
    dest.append(prefix.data(), prefix.data() + prefix.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SyslogPriority>(); }
};

// Says once, with the first message that any logger passes on, what was wrong with
// the settings. Added before the real sinks, so the note precedes that message.
class SettingsNote final : public spdlog::sinks::sink {
 public:
  SettingsNote(std::string note, bool journal) : note_(std::move(note)), journal_(journal) {}
  void log(const spdlog::details::log_msg&) override {
    std::call_once(once_, [this] {
      std::fprintf(stderr, "%skelvane toolkit: %s\n", journal_ ? "<4>" : "", note_.c_str());
      std::fflush(stderr);
    });
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::string note_;
  bool journal_;
  std::once_flag once_;
};

// Opens the log file as a sink: its directory must exist (none is created) and a new
// file is created with mode 0600, since installer output streamed to it may hold
// whatever the installer prints. Null with the reason in `why` when it cannot be.
spdlog::sink_ptr open_log_file(const std::string& file, std::string& why) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    why = "log file " + file + " not opened: its directory " + parent.string() + " does not exist";
    return nullptr;
  }
  if (const common::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600)); !fd) {
    why = "log file " + file + " not opened: " + std::strerror(errno);
    return nullptr;
  }
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file);
    sink->set_pattern(kPlainPattern);
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    why = "log file " + file + " not opened: " + e.what();
    return nullptr;
  }
}

struct LogSettings {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string level_problem;
  std::vector<spdlog::sink_ptr> sinks;  // shared by every logger, in order
  spdlog::sink_ptr file_sink;           // one of them, when a log file is open
};

const LogSettings& log_settings() {
  static const LogSettings settings = [] {
    LogSettings s;
    std::vector<std::string> notes;

    const char* level = std::getenv("KELVANE_LOG_LEVEL");
    const std::string_view value = level ? level : "";
    if (value == "debug") {
      s.level = spdlog::level::debug;
    } else if (value == "warning") {
      s.level = spdlog::level::warn;
    } else if (value == "error") {
      s.level = spdlog::level::err;
    } else if (!value.empty() && value != "info") {
      s.level_problem =
          "KELVANE_LOG_LEVEL: \"" + std::string(value) + "\" is not a log level (debug, info, warning or error)";
      notes.push_back(s.level_problem + ": logging at info");
    }

    const bool journal = common::stderr_is_journal();
    spdlog::sink_ptr console;
    if (journal) {
      auto formatter = std::make_unique<spdlog::pattern_formatter>();
      formatter->add_flag<SyslogPriority>('*').set_pattern(kJournalPattern);
      console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      console->set_formatter(std::move(formatter));
    } else {
      // Colour on a terminal only, and never when NO_COLOR is set to anything.
      const char* no_color = std::getenv("NO_COLOR");
      const bool colour_allowed = no_color == nullptr || *no_color == '\0';
      console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour_allowed ? spdlog::color_mode::automatic
                                                                                     : spdlog::color_mode::never);
      console->set_pattern(kTerminalPattern);
    }

    spdlog::sink_ptr file_sink;
    if (const char* file = std::getenv("KELVANE_LOG_FILE"); file && *file) {
      std::string why;
      file_sink = open_log_file(file, why);
      if (!file_sink) notes.push_back(why);
    }

    if (!notes.empty()) {
      std::string note = notes.front();
      for (std::size_t i = 1; i < notes.size(); ++i) note += "; " + notes[i];
      s.sinks.push_back(std::make_shared<SettingsNote>(std::move(note), journal));
    }
    s.sinks.push_back(console);
    if (file_sink) s.sinks.push_back(file_sink);
    s.file_sink = file_sink;
    return s;
  }();
  return settings;
}

std::mutex& logger_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Logger get_tvr_logger(const std::string& name) {
  std::lock_guard lock(logger_mutex());
  if (Logger existing = spdlog::get(name)) return existing;

  const LogSettings& settings = log_settings();
  auto logger = std::make_shared<spdlog::logger>(name, settings.sinks.begin(), settings.sinks.end());
  logger->set_level(settings.level);
  logger->flush_on(spdlog::level::trace);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by someone using spdlog directly: use that one.
    if (Logger existing = spdlog::get(name)) return existing;
  }
  return logger;
}

std::string log_level_problem() { return log_settings().level_problem; }

namespace detail {

Logger toolkit_logger() {
  static const Logger logger = get_tvr_logger("kelvane.toolkit");
  return logger;
}

Logger file_only_logger() {
  // Not registered: the name is the toolkit logger's, so its lines in the file read the same.
  static const Logger logger = [] {
    const LogSettings& settings = log_settings();
    std::vector<spdlog::sink_ptr> sinks;
    if (settings.file_sink) sinks.push_back(settings.file_sink);
    auto made = std::make_shared<spdlog::logger>("kelvane.toolkit", sinks.begin(), sinks.end());
    made->set_level(settings.level);
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return logger;
}

namespace {
// Made at load like the component loggers, so that a level set later for every
// registered logger (a tool's --verbose) reaches it too.
[[maybe_unused]] const Logger loaded_logger = toolkit_logger();
}  // namespace

}  // namespace detail

}  // namespace kelvane::toolkit
