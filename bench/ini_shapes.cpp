// update_config on INI files of several shapes, one call per process, for the growth
// figures of bench/ini_shapes.py; and the resident size of a process that loads the
// agent library before and after such a call.
//
//   kelvane_bench_ini_shapes --generate SHAPE KEYS PATH   writes a file and exits
//   kelvane_bench_ini_shapes --update ORIGINAL WORK       copies ORIGINAL to WORK, then
//       times one update_config of WORK; prints {"seconds" (wall), "cpu_seconds"
//       (user + system of the process during the call), "user_seconds",
//       "system_seconds", "peak_rss_bytes", "start_rss_bytes"} as JSON
//   kelvane_bench_ini_shapes --floor ORIGINAL WORK        the same for the floor: the
//       file's bytes read and replaced atomically as update_config does, unparsed
//   kelvane_bench_ini_shapes --alternate ORIGINAL WORK ROUNDS   update_config and the
//       floor timed alternately in one process, ROUNDS of each, the file restored and
//       flushed before every call and the order swapped every round; prints the wall
//       and CPU seconds of every call as JSON
// Under callgrind, --toggle-collect=kelvane_bench_one_update (or _one_floor) counts the
// call's own instructions and nothing of the process around it.
//   kelvane_bench_ini_shapes --resident ORIGINAL WORK     resident size before, at the
//       peak of and after each of three update_config calls, and after malloc_trim(0)
//       at the end, as JSON
//
// Shapes (KEYS is the number of key lines; for "long_continuations", of lines):
//   few_large_sections   10 sections
//   sections_of_20       sections of 20 keys
//   one_key_per_section  one key in each section
//   long_continuations   sections of 20 keys, every value continued on 99 more lines
//   wide_default         half the keys in DEFAULT, the rest in sections of 20
//   suite                the agent suite's generated file (comments, continuations,
//                        references; 10 sections)
// Every shape has the section "agent" that the update sets a key in, first.
#include <kelvane/handlers/agent.hpp>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kKey = "customer_key";
constexpr const char* kValue = "fedcba9876543210fedcba9876543210";

std::string generate(std::string_view shape, long keys) {
  std::string text = "# generated: " + std::string(shape) + ", " + std::to_string(keys) + "\n";
  text += "[agent]\nserver = collector.example.invalid\ncustomer_key = 0123456789abcdef\n\n";
  const auto key_line = [&text](long n) {
    text += "key_" + std::to_string(n) + " = value " + std::to_string(n) + "\n";
  };
  const auto sections = [&](long first, long count, long per_section) {
    for (long n = 0; n < count; ++n) {
      if (n % per_section == 0) text += "[section_" + std::to_string((first + n) / per_section) + "]\n";
      key_line(first + n);
    }
  };
  if (shape == "few_large_sections") {
    sections(0, keys, (keys + 9) / 10);
  } else if (shape == "sections_of_20") {
    sections(0, keys, 20);
  } else if (shape == "one_key_per_section") {
    sections(0, keys, 1);
  } else if (shape == "long_continuations") {
    long line = 0;
    for (long n = 0; line < keys; ++n) {
      if (n % 20 == 0) text += "[section_" + std::to_string(n / 20) + "]\n";
      key_line(n);
      ++line;
      for (int part = 1; part < 100 && line < keys; ++part, ++line) text += "  part " + std::to_string(part) + "\n";
    }
  } else if (shape == "suite") {
    return kelvane::bench::generate_ini(keys);
  } else if (shape == "wide_default") {
    text += "[DEFAULT]\n";
    for (long n = 0; n < keys / 2; ++n) text += "default_" + std::to_string(n) + " = d " + std::to_string(n) + "\n";
    sections(keys / 2, keys - keys / 2, 20);
  } else {
    throw std::invalid_argument("unknown shape " + std::string(shape));
  }
  return text;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + path);
  return out.str();
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Resident size now, from /proc/self/statm.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The kernel's peak of this process (VmHWM) back to its current resident size, so
// that the next peak is one call's own.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

long high_water_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// User and system time of this process so far, in seconds.
struct Cpu {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

Cpu cpu_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double cpu_seconds() { return cpu_now().total(); }

}  // namespace

// The measured calls, out of line under names of their own so that callgrind can count
// exactly them (--toggle-collect).
extern "C" __attribute__((noinline)) void kelvane_bench_one_update(const char* path) {
  kelvane::agent::update_config("agent", kKey, kValue, path);
}

extern "C" __attribute__((noinline)) void kelvane_bench_one_floor(const char* path) {
  kelvane::common::replace_file_atomically(path, kelvane::common::read_whole_file(path));
}

namespace {

void update(const std::string& path) { kelvane_bench_one_update(path.c_str()); }

// One call of `work` on WORK restored from `original` and flushed first (as the agent
// suite's alternating benchmark does), as {wall, cpu} seconds.
template <typename Work>
std::pair<double, double> timed_call(const std::string& work_path, const std::string& original, Work work) {
  kelvane::bench::write_flushed(work_path, original);
  const double cpu_before = cpu_seconds();
  const auto begin = std::chrono::steady_clock::now();
  work(work_path.c_str());
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
  return {spent.count(), cpu_seconds() - cpu_before};
}

std::string json_list(const std::vector<double>& values) {
  std::string out = "[";
  char number[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::snprintf(number, sizeof number, "%s%.7f", i ? ", " : "", values[i]);
    out += number;
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--generate" && argc == 5) {
      write(argv[4], generate(argv[2], std::stol(argv[3])));
      return 0;
    }
    if ((mode == "--update" || mode == "--floor") && argc == 4) {
      write(argv[3], read(argv[2]));
      ::sync();
      reset_peak();
      const long start = resident_bytes();
      const Cpu cpu_before = cpu_now();
      const auto begin = std::chrono::steady_clock::now();
      if (mode == "--update") {
        kelvane_bench_one_update(argv[3]);
      } else {
        kelvane_bench_one_floor(argv[3]);
      }
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
      const Cpu cpu_after = cpu_now();
      std::printf(
          "{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"user_seconds\": %.6f, \"system_seconds\": %.6f, "
          "\"peak_rss_bytes\": %ld, \"start_rss_bytes\": %ld}\n",
          spent.count(), cpu_after.total() - cpu_before.total(), cpu_after.user - cpu_before.user,
          cpu_after.system - cpu_before.system, high_water_bytes(), start);
      return 0;
    }
    if (mode == "--alternate" && argc == 5) {
      const std::string original = read(argv[2]);
      const std::string work = argv[3];
      const long rounds = std::stol(argv[4]);
      std::vector<double> ours_wall, ours_cpu, floor_wall, floor_cpu;
      const auto ours = [&] {
        const auto [wall, cpu] = timed_call(work, original, kelvane_bench_one_update);
        ours_wall.push_back(wall);
        ours_cpu.push_back(cpu);
      };
      const auto floor = [&] {
        const auto [wall, cpu] = timed_call(work, original, kelvane_bench_one_floor);
        floor_wall.push_back(wall);
        floor_cpu.push_back(cpu);
      };
      for (long round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
          ours();
          floor();
        } else {
          floor();
          ours();
        }
      }
      std::cout << "{\"file_bytes\": " << original.size() << ", \"ours_seconds\": " << json_list(ours_wall)
                << ", \"ours_cpu_seconds\": " << json_list(ours_cpu) << ", \"floor_seconds\": " << json_list(floor_wall)
                << ", \"floor_cpu_seconds\": " << json_list(floor_cpu) << "}\n";
      return 0;
    }
    if (mode == "--resident" && argc == 4) {
      const std::string original = read(argv[2]);
      std::string out = "{\"file_bytes\": " + std::to_string(original.size()) +
                        ", \"before_rss_bytes\": " + std::to_string(resident_bytes()) + ", \"calls\": [";
      for (int call = 0; call < 3; ++call) {
        write(argv[3], original);
        reset_peak();
        update(argv[3]);
        out += std::string(call ? ", " : "") + "{\"peak_rss_bytes\": " + std::to_string(high_water_bytes()) +
               ", \"after_rss_bytes\": " + std::to_string(resident_bytes()) + "}";
      }
      // What the allocator keeps of the freed memory, handed back: what stays then is
      // held by someone.
      ::malloc_trim(0);
      std::cout << out << "], \"after_trim_rss_bytes\": " << resident_bytes() << "}\n";
      return 0;
    }
    std::cerr << "usage: kelvane_bench_ini_shapes --generate SHAPE KEYS PATH | --update ORIGINAL WORK | "
                 "--floor ORIGINAL WORK | --alternate ORIGINAL WORK ROUNDS | --resident ORIGINAL WORK\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kelvane_bench_ini_shapes: " << e.what() << '\n';
    return 1;
  }
}
