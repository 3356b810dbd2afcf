// What the benchmark suites share: a private temporary directory and a sandbox that the
// suite re-executes itself in (the platform layers read their settings once, when they
// load, so the settings must be in the environment before the process starts), both
// from the tests' support library; the generated INI files and a heap counter for the
// memory figures.
#pragma once

#include "sandbox.hpp"
#include "test_files.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvane::bench {

// The temporary directory and the sandbox are the suites' own (tests/support).
using test_support::Environment;
using test_support::run_in_sandbox;
using test_support::sandbox_dir;
using test_support::TempDir;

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
/// replacement, and so does every anonymous mapping that they make with mmap. `work`
/// runs in a new thread, so that nothing kept for the calling thread hides the call's
/// own.
/// (Google Benchmark's own memory manager hook reports unreliable figures for
/// repetitions in the packaged version, so the suites count themselves.)
std::int64_t heap_peak_of(const std::function<void()>& work);

}  // namespace kelvane::bench
