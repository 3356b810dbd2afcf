#include "common/dry_run_link.hpp"

#include "common/kelvane_root.hpp"
#include "common/write_all.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kelvane::common {
namespace {

constexpr std::string_view kTag = "kelvane dry run";

std::string token(const std::string& root, const std::string& plan_file) {
  std::string out(kTag);
  out += '\0';
  out += root;
  out += '\0';
  out += plan_file;
  out += '\0';
  return out;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

DryRunLink make_dry_run_link(const std::string& root, const std::string& plan_file) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "dry run: cannot make the link to the child");
  DryRunLink link{Fd(fds[0]), Fd(fds[1])};
  // The child's end survives its exec; the parent's does not reach the child.
  const int flags = ::fcntl(link.child_end.get(), F_GETFD);
  if (flags < 0 || ::fcntl(link.child_end.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "dry run: cannot make the link to the child");
  const std::string text = token(root, plan_file);
  if (const int error = send_all(link.parent_end.get(), text); error != 0)
    throw std::system_error(error, std::generic_category(), "dry run: cannot write the link to the child");
  return link;
}

std::string dry_run_child_problem() {
  const char* fd_text = std::getenv(kDryRunFdVariable);
  if (fd_text == nullptr || *fd_text == '\0') return "no dry run started this process";
  const std::string_view text(fd_text);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return "KELVANE_DRY_RUN_FD names no descriptor";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return "KELVANE_DRY_RUN_FD names no link from a dry run";
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
    return "the link from the dry run names no peer";
  if (peer.pid != ::getppid() || peer.uid != ::geteuid())
    return "the link is not from this process's parent, as this user";
  if (!same_file("/proc/self/exe", "/proc/" + std::to_string(peer.pid) + "/exe"))
    return "the parent is not this program";
  // The root as the stand-ins take it ("/" when unset or empty): the link must name
  // the root that this process works on.
  const char* plan = std::getenv("KELVANE_PLAN_FILE");
  const std::string expected = token(kelvane_root().setting, plan ? plan : "");
  std::string got(expected.size() + 1, '\0');
  ssize_t n = -1;
  do n = ::recv(fd, got.data(), got.size(), MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 || got.substr(0, static_cast<std::size_t>(n)) != expected)
    return "the dry run started no command on this root with this plan file";
  return "";
}

}  // namespace kelvane::common
