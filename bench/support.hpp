// What the benchmark suites share: a private temporary directory, a sandbox that the
// suite re-executes itself in (the platform layers read their settings once, when they
// load, so the settings must be in the environment before the process starts), the
// generated INI files and a heap counter for the memory figures.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvane::bench {

/// A directory of its own under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Environment variables that a suite's sandbox sets for its re-executed self.
using Environment = std::map<std::string, std::string>;

/// Runs `argv` again in a fresh sandbox unless this process already is that run: makes
/// a temporary directory, lets `prepare` lay it out and name the environment, runs
/// this program with that environment, removes the directory and returns the child's
/// exit status. Returns -1 in the re-executed run itself, which then goes on.
int run_in_sandbox(int argc, char** argv,
                   const std::function<Environment(const std::filesystem::path&)>& prepare);

/// The sandbox directory of the re-executed run.
std::filesystem::path sandbox_dir();

/// The number of key lines of each generated INI file.
const std::vector<std::int64_t>& ini_sizes();

/// A configuration file of `key_lines` key lines: DEFAULT, "agent", "postgresql" and
/// ten more sections, with comments, continuation values (a blank line inside some),
/// "%%" and "%(name)s" references. The same size always gives the same bytes.
std::string generate_ini(std::int64_t key_lines);

/// The template that add_default_section copies "postgresql" from (with a DEFAULT
/// section and references into it).
std::string generate_template();

/// Name of the generated file of one size inside a directory.
std::string ini_file_name(std::int64_t key_lines);

/// Writes every generated file and the template ("template.ini") into `dir`.
void write_ini_files(const std::filesystem::path& dir);

/// Plain write: truncate and write, no flush to disk. For fixtures only.
void write_plain(const std::filesystem::path& path, const std::string& content);

/// Truncate, write and flush to disk (fsync), not atomically. For fixtures only.
void write_flushed(const std::filesystem::path& path, const std::string& content);

/// Makes an executable /bin/sh script at `path`.
void write_script(const std::filesystem::path& path, const std::string& body);

/// The peak heap use of one call of `work` above what was in use before it: every
/// operator new of the program and its libraries goes through this executable's
/// replacement. (Google Benchmark's own memory manager hook reports unreliable figures
/// for repetitions in the packaged version, so the suites count themselves.)
std::int64_t heap_peak_of(const std::function<void()>& work);

}  // namespace kelvane::bench
