// The agent library's configuration editing and details on generated files.
//
//   kelvane_bench_agent [google benchmark flags]
//   kelvane_bench_agent --kelvane_generate=DIR   writes the generated files and exits
//   kelvane_bench_agent --kelvane_repeat=OP:SIZE:N
//       runs one operation N times on the generated file of SIZE key lines and exits,
//       for instruction counts under callgrind (OP: in_memory, update_config, floor)
//
// The suite runs itself again in a sandbox root (KELVANE_ROOT) holding the template,
// an agent configuration for the toolkit to load, a stub "rpm" that reports the agent
// installed, and the generated files. KELVANE_BENCH_INI_DIR, when set, names a
// directory of generated files to use instead (the comparison script hands the same
// files to the references).
#include "support.hpp"

#include <kelvane/handlers/agent.hpp>
#include <kelvane/platform/toolkit.hpp>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/ini/ini.hpp"
#include "common/json_text.hpp"

#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
namespace kb = kelvane::bench;

namespace {

constexpr const char* kTargetSection = "agent";
constexpr const char* kLookupSection = "section_5";

fs::path originals() {
  const char* dir = std::getenv("KELVANE_BENCH_INI_DIR");
  return dir && *dir ? fs::path(dir) : kb::sandbox_dir() / "generated";
}

std::string original(std::int64_t size) {
  return kelvane::common::read_whole_file((originals() / kb::ini_file_name(size)).string());
}

// A working copy for a benchmark, restored from the original before each iteration
// (outside the timed part), so every iteration reads the file with its comments. The
// restored copy is flushed to disk too, so that its dirty pages are not written back
// inside the timed part by the next flush.
struct WorkingCopy {
  explicit WorkingCopy(std::int64_t size)
      : bytes(original(size)), path((kb::sandbox_dir() / "work" / kb::ini_file_name(size)).string()) {
    fs::create_directories(fs::path(path).parent_path());
    kb::write_plain(path, bytes);
  }
  void restore(benchmark::State& state) const {
    state.PauseTiming();
    kb::write_flushed(path, bytes);
    state.ResumeTiming();
  }
  std::string bytes;
  std::string path;
};

// update_config: read, set one key, write atomically (temporary file, fsync, rename,
// directory fsync).
void BM_UpdateConfig(benchmark::State& state) {
  const WorkingCopy copy(state.range(0));
  for (auto _ : state) {
    copy.restore(state);
    kelvane::agent::update_config(kTargetSection, "customer_key", "fedcba9876543210fedcba9876543210", copy.path);
  }
  kb::write_flushed(copy.path, copy.bytes);
  state.counters["heap_peak_bytes"] = static_cast<double>(kb::heap_peak_of([&] {
    kelvane::agent::update_config(kTargetSection, "customer_key", "fedcba9876543210fedcba9876543210", copy.path);
  }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(copy.bytes.size()));
}

// add_default_section: read the file and the template, replace "postgresql" by the
// template's (through lookup), write atomically.
void BM_AddDefaultSection(benchmark::State& state) {
  const WorkingCopy copy(state.range(0));
  for (auto _ : state) {
    copy.restore(state);
    kelvane::agent::add_default_section(copy.path);
  }
  kb::write_flushed(copy.path, copy.bytes);
  state.counters["heap_peak_bytes"] =
      static_cast<double>(kb::heap_peak_of([&] { kelvane::agent::add_default_section(copy.path); }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(copy.bytes.size()));
}

// The floor: the same file's bytes read the way update_config reads them and written
// back the way the library writes them, with the same atomic replacement and flushes.
void BM_CopyFloor(benchmark::State& state) {
  const WorkingCopy copy(state.range(0));
  for (auto _ : state) {
    const std::string bytes = kelvane::common::read_whole_file(copy.path);
    kelvane::common::replace_file_atomically(copy.path, bytes);
  }
  state.counters["heap_peak_bytes"] = static_cast<double>(kb::heap_peak_of(
      [&] { kelvane::common::replace_file_atomically(copy.path, kelvane::common::read_whole_file(copy.path)); }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(copy.bytes.size()));
}

// update_config and the floor timed alternately in one loop, so that both see the
// same state of the disk and of the machine: each iteration restores the file (not
// timed), times one of them, restores it again and times the other, the order
// swapping every iteration. Reports each one's mean time and their ratio.
void BM_UpdateVsFloor(benchmark::State& state) {
  const WorkingCopy copy(state.range(0));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{};
  Clock::duration floor{};
  const auto update = [&] {
    kelvane::agent::update_config(kTargetSection, "customer_key", "fedcba9876543210fedcba9876543210", copy.path);
  };
  const auto replace = [&] {
    kelvane::common::replace_file_atomically(copy.path, kelvane::common::read_whole_file(copy.path));
  };
  // Manual time: the iteration's time is the two timed calls, the restores excluded.
  const auto timed = [&](const auto& work, Clock::duration& total) {
    kb::write_flushed(copy.path, copy.bytes);
    const auto start = Clock::now();
    work();
    const auto spent = Clock::now() - start;
    total += spent;
    return spent;
  };
  std::int64_t round = 0;
  for (auto _ : state) {
    Clock::duration spent{};
    if (round++ % 2 == 0) {
      spent += timed(update, ours);
      spent += timed(replace, floor);
    } else {
      spent += timed(replace, floor);
      spent += timed(update, ours);
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  kb::write_flushed(copy.path, copy.bytes);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = std::chrono::duration<double>(ours).count() / n;
  state.counters["floor_s"] = std::chrono::duration<double>(floor).count() / n;
  state.counters["ours_over_floor"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(floor).count();
}

// The parts of update_config without the disk: parse, set, write to text.
void BM_ParseSetWriteInMemory(benchmark::State& state) {
  const std::string bytes = original(state.range(0));
  for (auto _ : state) {
    kelvane::ini::Document doc = kelvane::ini::Document::parse(bytes);
    doc.set(kTargetSection, "customer_key", "fedcba9876543210fedcba9876543210");
    std::string text = doc.write();
    benchmark::DoNotOptimize(text.data());
  }
}

// Reading one section through lookup: read the file, expand every value of a section.
void BM_ReadSectionThroughLookup(benchmark::State& state) {
  const WorkingCopy copy(state.range(0));
  for (auto _ : state) {
    const kelvane::ini::Document doc = *kelvane::ini::read_file(copy.path, kelvane::ini::IfMissing::absent);
    kelvane::ini::Entries items = doc.items(kLookupSection);
    benchmark::DoNotOptimize(items.data());
  }
}

// ---- agent_show_details ----

// Discards what agent_show_details prints, and restores std::cout afterwards.
class MutedStdout {
 public:
  MutedStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~MutedStdout() { std::cout.rdbuf(saved_); }
  MutedStdout(const MutedStdout&) = delete;
  MutedStdout& operator=(const MutedStdout&) = delete;
  void clear() { sink_.str(std::string()); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

kelvane::toolkit::Section large_agent_section(std::int64_t keys) {
  kelvane::toolkit::Section section;
  section[kelvane::toolkit::CONFIG_KEY_AGGR_URL] = "https://aggregator.example.invalid/api";
  for (std::int64_t i = 0; i < keys; ++i) {
    // Some values need escapes: a non-ASCII character, a quote, a tab.
    section["setting_" + std::to_string(i)] =
        i % 3 == 0 ? "caf\xc3\xa9 \"quoted\"\tvalue " + std::to_string(i) : "plain value " + std::to_string(i);
  }
  return section;
}

// The whole command on an installed, configured agent: the installed check (the
// toolkit runs "rpm -q" through /bin/sh, here a stub), the configured check, the
// removal of the two hidden keys and the JSON on standard output. The hidden keys are
// put back before each iteration, since the command removes them from the view.
void BM_AgentShowDetails(benchmark::State& state) {
  if (!kelvane::toolkit::tvr_config) {
    state.SkipWithError("the toolkit loaded no agent configuration");
    return;
  }
  kelvane::toolkit::Section& agent = kelvane::toolkit::tvr_config->sections()["agent"];
  agent = large_agent_section(state.range(0));
  MutedStdout muted;
  for (auto _ : state) {
    agent[kelvane::toolkit::CONFIG_KEY_SERVER] = "https://aggregator.example.invalid:443";
    agent[kelvane::toolkit::CONFIG_KEY_CUSTOMER] = "0123456789abcdef0123456789abcdef";
    kelvane::agent::agent_show_details({});
    muted.clear();
  }
}

// The JSON part of show-details alone: the section as indented, sorted, ASCII-only
// JSON text.
void BM_ShowDetailsJson(benchmark::State& state) {
  const kelvane::toolkit::Section section = large_agent_section(state.range(0));
  for (auto _ : state) {
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& [key, value] : section) shown[key] = value;
    std::string text = kelvane::common::dump_indented_sorted(shown);
    benchmark::DoNotOptimize(text.data());
  }
}

void ini_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : kb::ini_sizes()) b->Arg(size);
  b->Unit(benchmark::kMicrosecond);
}

void section_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_UpdateConfig)->Apply(ini_sizes);
BENCHMARK(BM_AddDefaultSection)->Apply(ini_sizes);
BENCHMARK(BM_CopyFloor)->Apply(ini_sizes);
BENCHMARK(BM_UpdateVsFloor)->Apply(ini_sizes)->UseManualTime();
BENCHMARK(BM_ParseSetWriteInMemory)->Apply(ini_sizes);
BENCHMARK(BM_ReadSectionThroughLookup)->Apply(ini_sizes);
BENCHMARK(BM_AgentShowDetails)->Apply(section_sizes);
BENCHMARK(BM_ShowDetailsJson)->Apply(section_sizes);

kb::Environment prepare(const fs::path& dir) {
  const fs::path r = dir / "root";
  fs::create_directories(r / "opt/kelvane/tessivar");
  fs::create_directories(r / "opt/tessivar/config");
  kb::write_plain(r / "opt/kelvane/tessivar/template.ini", kb::generate_template());
  // The toolkit loads this at start; the benchmarks put their own agent section in.
  kb::write_plain(r / "opt/tessivar/config/tessivar.ini",
                  "[agent]\nserver = s\ncustomer_key = k\naggregator_url = u\n");
  if (const char* given = std::getenv("KELVANE_BENCH_INI_DIR"); !(given && *given)) {
    kb::write_ini_files(dir / "generated");
  }
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  kb::write_script(bin / "rpm", "exit 0\n");
  const char* path = std::getenv("PATH");
  return {{"KELVANE_ROOT", r.string()}, {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// --kelvane_repeat=OP:SIZE:N: one operation N times, nothing else, so that callgrind's
// count of a run of N+K minus a run of N is K operations. The file is restored before
// each update (update_config drops its comments), as the timed suite does.
int repeat(std::string_view spec) {
  const auto first = spec.find(':');
  const auto second = spec.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    std::cerr << "kelvane_bench_agent: --kelvane_repeat takes OP:SIZE:N\n";
    return 2;
  }
  const std::string op(spec.substr(0, first));
  const std::int64_t size = std::stoll(std::string(spec.substr(first + 1, second - first - 1)));
  const std::int64_t count = std::stoll(std::string(spec.substr(second + 1)));
  const char* dir = std::getenv("KELVANE_BENCH_INI_DIR");
  if (!(dir && *dir)) {
    std::cerr << "kelvane_bench_agent: --kelvane_repeat needs KELVANE_BENCH_INI_DIR\n";
    return 2;
  }
  const std::string bytes = kelvane::common::read_whole_file((fs::path(dir) / kb::ini_file_name(size)).string());
  const kb::TempDir work("kelvane-bench-repeat");
  const std::string path = (work.path() / kb::ini_file_name(size)).string();
  kb::write_plain(path, bytes);
  for (std::int64_t i = 0; i < count; ++i) {
    if (op == "in_memory") {
      kelvane::ini::Document doc = kelvane::ini::Document::parse(bytes);
      doc.set(kTargetSection, "customer_key", "fedcba9876543210fedcba9876543210");
      std::string text = doc.write();
      benchmark::DoNotOptimize(text.data());
    } else if (op == "update_config") {
      kb::write_plain(path, bytes);
      kelvane::agent::update_config(kTargetSection, "customer_key", "fedcba9876543210fedcba9876543210", path);
    } else if (op == "floor") {
      kb::write_plain(path, bytes);
      kelvane::common::replace_file_atomically(path, kelvane::common::read_whole_file(path));
    } else {
      std::cerr << "kelvane_bench_agent: unknown operation " << op << '\n';
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      constexpr std::string_view kGenerate = "--kelvane_generate=";
      if (std::string_view(argv[i]).substr(0, kGenerate.size()) == kGenerate) {
        kb::write_ini_files(std::string(argv[i] + kGenerate.size()));
        return 0;
      }
      constexpr std::string_view kRepeat = "--kelvane_repeat=";
      if (std::string_view(argv[i]).substr(0, kRepeat.size()) == kRepeat) {
        return repeat(std::string_view(argv[i]).substr(kRepeat.size()));
      }
    }
    if (const int status = kb::run_in_sandbox(argv, "kelvane-bench", prepare); status >= 0) return status;

    // The agent's messages are formatted as in production; only their output to the
    // terminal is dropped, so that it does not count.
    const kelvane::toolkit::Logger logger = kelvane::toolkit::get_tvr_logger("kelvane.handlers.agent");
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvane_bench_agent: " << e.what() << '\n';
    return 1;
  }
}
