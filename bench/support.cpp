#include "support.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

// ---- heap counting ----
//
// Sizes are taken with malloc_usable_size on both sides, so frees match allocations
// whichever form of operator delete the caller uses.

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_allocs{0};

void* counted_alloc(std::size_t size, std::size_t alignment) {
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    const auto bytes = static_cast<std::int64_t>(::malloc_usable_size(p));
    const std::int64_t now = g_current.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_current.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

// Anonymous memory mapped while counting counts as heap too (an allocator or library
// that maps memory itself). The mappings' ranges are kept in a
// fixed table (nothing is allocated here), so that unmapping part of one, as the
// library does to align a block, or all of it subtracts exactly what was counted.
struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
std::array<Range, 256> g_mapped{};

void add_bytes(std::int64_t bytes) {
  const std::int64_t now = g_current.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

Range* free_range() {
  for (Range& range : g_mapped) {
    if (range.begin == range.end) return &range;
  }
  return nullptr;  // more mappings than the table holds: the rest go uncounted
}

void count_mapped(std::uintptr_t begin, std::size_t length) {
  if (Range* range = free_range()) {
    *range = Range{begin, begin + length};
    add_bytes(static_cast<std::int64_t>(length));
  }
}

void count_unmapped(std::uintptr_t begin, std::size_t length) {
  const std::uintptr_t end = begin + length;
  for (Range& range : g_mapped) {
    if (range.begin == range.end || end <= range.begin || begin >= range.end) continue;
    const std::uintptr_t cut_begin = std::max(begin, range.begin);
    const std::uintptr_t cut_end = std::min(end, range.end);
    g_current.fetch_sub(static_cast<std::int64_t>(cut_end - cut_begin), std::memory_order_relaxed);
    const Range after{cut_end, range.end};
    range.end = cut_begin;  // what is left before the cut
    if (after.begin == after.end) continue;
    if (range.begin == range.end) {
      range = after;
    } else if (Range* more = free_range()) {
      *more = after;
    }
  }
}

}  // namespace

extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  const long result = ::syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
  if (result == -1) return MAP_FAILED;
  auto* const mapped = reinterpret_cast<void*>(result);
  if (g_counting.load(std::memory_order_relaxed) && (flags & MAP_ANONYMOUS) != 0) {
    count_mapped(reinterpret_cast<std::uintptr_t>(mapped), length);
  }
  return mapped;
}

extern "C" int munmap(void* addr, std::size_t length) {
  const long result = ::syscall(SYS_munmap, addr, length);
  if (result == 0 && g_counting.load(std::memory_order_relaxed)) {
    count_unmapped(reinterpret_cast<std::uintptr_t>(addr), length);
  }
  return static_cast<int>(result);
}

void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace kelvane::bench {

namespace fs = std::filesystem;

std::int64_t heap_peak_of(const std::function<void()>& work) {
  // In a thread of its own, started before counting, so that nothing the calling
  // thread keeps hides what the call allocates.
  std::int64_t peak = 0;
  std::exception_ptr failure;
  std::thread([&] {
    g_current.store(0);
    g_peak.store(0);
    g_allocs.store(0);
    g_mapped.fill(Range{});
    g_counting.store(true);
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    g_counting.store(false);
    peak = g_peak.load();
  }).join();
  if (failure) std::rethrow_exception(failure);
  return peak;
}

// ---- generated INI files ----

const std::vector<std::int64_t>& ini_sizes() {
  static const std::vector<std::int64_t> sizes{100, 1000, 10000, 100000};
  return sizes;
}

std::string ini_file_name(std::int64_t key_lines) { return "config_" + std::to_string(key_lines) + ".ini"; }

std::string generate_ini(std::int64_t key_lines) {
  std::string out;
  out.reserve(static_cast<std::size_t>(key_lines) * 48);
  out += "# Generated benchmark configuration: " + std::to_string(key_lines) + " key lines.\n";
  out += "; Comments, continuation values, '%%' and references throughout.\n\n";
  out += "[DEFAULT]\nbase_dir = /opt/tessivar\nlog_level = info\n\n";
  out += "[agent]\n";
  out += "server = https://aggregator.example.invalid:443\n";
  out += "customer_key = 0123456789abcdef0123456789abcdef\n";
  out += "aggregator_url = https://aggregator.example.invalid/api\n";
  out += "version = 4.2.0\n\n";
  out += "[postgresql]\nhost = 127.0.0.1\nport = 5432\nuser = tessivar\ndata_dir = %(base_dir)s/pgdata\n\n";
  constexpr std::int64_t kFixed = 10;  // the key lines above
  constexpr std::int64_t kSections = 10;
  const std::int64_t rest = key_lines > kFixed ? key_lines - kFixed : 0;
  std::int64_t i = 0;
  for (std::int64_t s = 0; s < kSections; ++s) {
    const std::int64_t count = rest / kSections + (s < rest % kSections ? 1 : 0);
    out += "[section_" + std::to_string(s) + "]\n";
    for (std::int64_t k = 0; k < count; ++k, ++i) {
      const std::string n = std::to_string(i);
      if (i % 10 == 0) out += "# comment before key " + n + "\n    ; an indented comment\n";
      if (i % 7 == 3) {
        out += "desc_" + n + " = first line of value " + n + "\n    second line\n\n    fourth line, after a blank\n";
      } else if (i % 5 == 1) {
        out += "Ratio_" + n + " = 75%% of %(base_dir)s/s" + std::to_string(s) + "\n";
      } else if (i % 5 == 2) {
        out += "path_" + n + ": %(base_dir)s/data/item_" + n + "\n";
      } else {
        out += "key_" + n + " = value number " + n + " with some text; a=b #c\n";
      }
    }
    out += "\n";
  }
  return out;
}

std::string generate_template() {
  return "# Template of the agent configuration.\n"
         "[DEFAULT]\nbase_dir = /opt/tessivar\nlog_level = info\n\n"
         "[agent]\nserver =\ncustomer_key =\naggregator_url =\n\n"
         "[postgresql]\nhost = 127.0.0.1\nport = 5432\nuser = tessivar\n"
         "password = PG_PASSWORD_PLACEHOLDER\ndata_dir = %(base_dir)s/pgdata\n"
         "socket_dir = %(data_dir)s/run\n";
}

void write_plain(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_flushed(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  const bool flushed = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!flushed) throw std::system_error(error, std::generic_category(), "cannot flush " + path.string());
}

void write_script(const fs::path& path, const std::string& body) {
  write_plain(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

void write_ini_files(const fs::path& dir) {
  fs::create_directories(dir);
  for (std::int64_t size : ini_sizes()) write_plain(dir / ini_file_name(size), generate_ini(size));
  write_plain(dir / "template.ini", generate_template());
}

}  // namespace kelvane::bench
