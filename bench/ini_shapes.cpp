// update_config on INI files of several shapes, one call per process, for the growth
// figures of bench/ini_shapes.py; and the resident size of a process that loads the
// agent library before and after such a call.
//
//   kelvane_bench_ini_shapes --generate SHAPE KEYS PATH   writes a file and exits
//   kelvane_bench_ini_shapes --update ORIGINAL WORK       copies ORIGINAL to WORK, then
//       times one update_config of WORK; prints {"seconds", "peak_rss_bytes",
//       "start_rss_bytes"} as JSON
//   kelvane_bench_ini_shapes --floor ORIGINAL WORK        the same for the floor: the
//       file's bytes read and replaced atomically as update_config does, unparsed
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
// Every shape has the section "agent" that the update sets a key in, first.
#include <kelvane/handlers/agent.hpp>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"

#include <malloc.h>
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

void update(const std::string& path) { kelvane::agent::update_config("agent", kKey, kValue, path); }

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
      const auto begin = std::chrono::steady_clock::now();
      if (mode == "--update") {
        update(argv[3]);
      } else {
        kelvane::common::replace_file_atomically(argv[3], kelvane::common::read_whole_file(argv[3]));
      }
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
      std::printf("{\"seconds\": %.6f, \"peak_rss_bytes\": %ld, \"start_rss_bytes\": %ld}\n", spent.count(),
                  high_water_bytes(), start);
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
                 "--resident ORIGINAL WORK\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kelvane_bench_ini_shapes: " << e.what() << '\n';
    return 1;
  }
}
