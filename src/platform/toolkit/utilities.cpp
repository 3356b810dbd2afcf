// Common utilities: the confirmation prompt, passwords, placeholders, the host name.
#include "toolkit_internal.hpp"

#include "common/fd.hpp"
#include "common/file_lock.hpp"
#include "common/file_read.hpp"

#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace kelvane::toolkit {

std::string take_choice_input(const std::string& msg, const std::string& validation_msg) {
  std::cout << msg << '\n' << validation_msg << ' ' << std::flush;
  // A dry run keeps the command's output for its report: the operator at a terminal
  // sees the question there as well.
  if (detail::plan_active()) {
    const common::Fd tty(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (tty) {
      const std::string question = msg + "\n" + validation_msg + " ";
      [[maybe_unused]] const ssize_t written = ::write(tty.get(), question.data(), question.size());
    }
  }
  // Byte by byte from the descriptor, so that exactly one line is consumed and nothing
  // after it is held in a buffer.
  std::string line;
  bool got_any = false;
  while (true) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the answer from standard input");
    }
    if (n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!got_any) throw std::runtime_error("no answer: standard input ended before a line was read");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

void fill_random(unsigned char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(buf + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
    throw std::system_error(errno, std::generic_category(), "getrandom failed");
  }
  if (done == size) return;
  // Kernels without getrandom(): the same source through the device.
  const common::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open /dev/urandom");
  while (done < size) {
    const ssize_t n = ::read(fd.get(), buf + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read /dev/urandom");
    }
  }
}

}  // namespace

std::string generate_random_password() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t length = 32;
  // Bytes at or above the largest multiple of the alphabet's size are dropped, so
  // every character is equally likely.
  constexpr unsigned limit = (UCHAR_MAX + 1) - ((UCHAR_MAX + 1) % alphabet.size());
  std::string password;
  password.reserve(length);
  std::array<unsigned char, 64> buf{};
  while (password.size() < length) {
    fill_random(buf.data(), buf.size());
    for (unsigned char byte : buf) {
      if (byte >= limit) continue;
      password.push_back(alphabet[byte % alphabet.size()]);
      if (password.size() == length) break;
    }
  }
  return password;
}

void replace_placeholder(const std::string& placeholder, const std::string& value, const std::string& file) {
  if (placeholder.empty()) throw std::invalid_argument("replace_placeholder: empty placeholder for " + file);
  // The same lock as the agent's key edits, so that no edit of the file is lost.
  const common::FileLock lock = common::lock_for_update(file);
  const std::string text = common::read_whole_file(file);
  std::string out;
  out.reserve(text.size());
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += value;
    pos = hit + placeholder.size();
    ++count;
  }
  out.append(text, pos, std::string::npos);
  if (count > 0) detail::replace_file(file, out);
  detail::toolkit_logger()->debug("replaced {} occurrence(s) of {} in {}", count, placeholder, file);
}

std::string get_fqdn() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0)
    throw std::system_error(errno, std::generic_category(), "gethostname failed");
  const std::string name(host.data());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* info = nullptr;
  std::string fqdn = name;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &info) == 0 && info) {
    if (info->ai_canonname && *info->ai_canonname) fqdn = info->ai_canonname;
    ::freeaddrinfo(info);
  }
  return fqdn;
}

}  // namespace kelvane::toolkit
