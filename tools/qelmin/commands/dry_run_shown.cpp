// What the dry run shows of the copy: host paths instead of the scratch copy's, the
// host targets of links instead of their copies, and no secret. The customer key is
// shown as <customer-key>. In a file's lines, the value of a key that names a secret
// (pass, secret, token, key) or of the server entry is shown as <masked>; a value
// stored under a key that names a secret is masked wherever else it shows as well
// (command lines, the command's output), so that it cannot show through another
// place. A name that holds a control character is quoted as the shell quotes it, so
// that no name can forge a line of the report.
#include "dry_run_internal.hpp"

#include "common/shell_quote.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::qelmin::dry_run {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The key and where the value starts of an INI line "key = value" (or "key: value");
// nullopt for any other line.
std::optional<std::pair<std::string, std::size_t>> key_and_value(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t sep = line.find_first_of("=:", start);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(start, sep - start);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  std::string key = unicode::ascii_lower(name);
  if (key.empty() || key.find_first_of(" \t[;#") != std::string::npos) return std::nullopt;
  const std::size_t value_start = line.find_first_not_of(" \t", sep + 1);
  if (value_start == std::string_view::npos) return std::nullopt;
  return std::make_pair(key, value_start);
}

// A key whose value is a secret by its name: a password, pass, secret, token or key.
bool names_a_secret(const std::string& key) {
  for (const char* word : {"pass", "secret", "token", "key"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

// A placeholder of the template (@@NAME@@) is shown as it is.
bool is_placeholder(std::string_view value) {
  return value.size() > 4 && value.starts_with("@@") && value.ends_with("@@") &&
         value.find_first_of(" \t") == std::string_view::npos;
}

// A setting such as preserve_server_key = false names a key but holds no secret.
bool is_flag(std::string_view value) {
  const std::string lower = unicode::ascii_lower(value);
  return lower == "true" || lower == "false" || lower == "yes" || lower == "no" || lower == "on" || lower == "off";
}

// A line that reports a fault of the file system: full, read-only, failing.
bool is_scratch_fault(const std::string& line) {
  for (const int error : {ENOSPC, EDQUOT, EROFS, EIO})
    if (line.find(std::strerror(error)) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string escaped(std::string_view name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (plain) return std::string(name);
  std::string out = "$'";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1b':
        out += "\\E";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(byte));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "'";
}

std::string shown_name(const std::string& path) { return escaped(path); }

void collect_secrets(const Tree& tree, std::set<std::string>& secrets) {
  for (const auto& [path, entry] : tree) {
    if (entry.type != 'f' || entry.stand_in || entry.content.find('\0') != std::string::npos) continue;
    std::string_view content(entry.content);
    while (!content.empty()) {
      const std::size_t nl = std::min(content.find('\n'), content.size());
      const std::string_view line = content.substr(0, nl);
      content.remove_prefix(std::min(nl + 1, content.size()));
      const auto kv = key_and_value(line);
      if (!kv || !names_a_secret(kv->first)) continue;
      std::string_view value = line.substr(kv->second);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
      // Short values (a flag, a digit) would mask ordinary text everywhere.
      if (value.size() >= 4 && !is_placeholder(value) && !is_flag(value)) secrets.emplace(value);
    }
  }
}

std::string Shown::text(std::string in) const {
  // "link-10" before "link-1".
  for (auto it = link_targets.rbegin(); it != link_targets.rend(); ++it) {
    replace_all(in, outside + "/" + it->first.substr(2) + "/", it->second + "/");
    replace_all(in, outside + "/" + it->first.substr(2), it->second);
  }
  replace_all(in, copy_root + "/", real_root + "/");
  replace_all(in, copy_root, real_root.empty() ? "/" : real_root);
  return masked(std::move(in));
}

std::string Shown::output(const std::string& in) const {
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) nl = in.size();
    const std::string line = in.substr(pos, nl - pos);
    pos = nl + 1;
    if (is_scratch_fault(line) && line.find(copy_root) != std::string::npos)
      out += masked(line) + " (this is the dry run's scratch copy under " +
             escaped(fs::path(copy_root).parent_path().parent_path().string()) + ", not the host's files)";
    else
      out += text(line);
    out += '\n';
  }
  return out;
}

std::string Shown::masked(std::string in) const {
  if (customer_key && !customer_key->empty()) {
    replace_all(in, common::shell_quote(*customer_key), "<customer-key>");
    replace_all(in, *customer_key, "<customer-key>");
  }
  std::vector<const std::string*> by_length;
  for (const std::string& secret : secrets) by_length.push_back(&secret);
  std::sort(by_length.begin(), by_length.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* secret : by_length) {
    replace_all(in, common::shell_quote(*secret), "<masked>");
    replace_all(in, *secret, "<masked>");
  }
  return in;
}

std::string Shown::file_line(std::string_view line) const {
  std::string out = text(std::string(line));
  const auto kv = key_and_value(out);
  if (!kv) return out;
  const bool secret = kv->first == "server" || names_a_secret(kv->first);
  if (!secret) return out;
  const std::string value = out.substr(kv->second);
  if (is_placeholder(value) || value == "<customer-key>" || value == "<masked>" || is_flag(value)) return out;
  return out.substr(0, kv->second) + "<masked>";
}

std::string Shown::path(const std::string& key) const { return escaped(raw_path(key)); }

std::string Shown::raw_path(const std::string& key) const {
  if (!key.starts_with("//")) return real_root + "/" + key;
  const std::size_t slash = key.find('/', 2);
  const auto link = link_targets.find(key.substr(0, slash));
  if (link == link_targets.end()) return key;
  return slash == std::string::npos ? link->second : link->second + key.substr(slash);
}

std::string masked_content(const std::string& content, const Shown& shown) {
  std::string out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    const bool last = nl == std::string::npos;
    if (last) nl = content.size();
    out += shown.file_line(std::string_view(content).substr(pos, nl - pos));
    if (!last) out += '\n';
    pos = nl + 1;
  }
  return out;
}

}  // namespace kelvane::qelmin::dry_run
