// The configuration view loaded at start, GenericConfigReader and the loggers.
#include "test_support.hpp"

#include "common/process.hpp"
#include "common/shell_quote.hpp"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;

TEST(ConfigView, LoadedAtStartFromTheRootWithDefaultsAndExpansion) {
  ASSERT_NE(tvr_config, nullptr);
  EXPECT_EQ(tvr_config->get("agent", "server"), "collector.example.invalid");
  EXPECT_EQ(tvr_config->get("agent", "state_dir"), "/opt/tessivar/state");
  EXPECT_EQ(tvr_config->get("agent", "base"), "/opt/tessivar");  // from DEFAULT
  EXPECT_EQ(tvr_config->get("postgresql", "password"), "p%w");
  EXPECT_EQ(tvr_config->get("DEFAULT"), nullptr);
  EXPECT_EQ(tvr_config->get("missing"), nullptr);
  EXPECT_EQ(tvr_config->get("agent", "missing"), std::nullopt);
}

TEST(ConfigView, PathsLieUnderTheRoot) {
  const std::string root = sandbox_root() + "/";
  for (const std::string* path : {&TESSIVAR_CONFIG_FILE, &TESSIVAR_USER_CONFIG_FILE, &TESSIVAR_TEMPLATE_FILE,
                                  &TESSIVAR_DB_FILE, &TESSIVAR_CRON, &TVR_AGENT_PY, &TMP_DIR})
    EXPECT_EQ(path->rfind(root, 0), 0u) << *path;
}

std::string self_exe() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

struct LoadCase {
  const char* name;
  const char* config;       // nullptr: no configuration file
  const char* root_suffix;  // appended to KELVANE_ROOT ("/" shows a trailing slash is harmless)
  const char* view;         // what --print-config-view prints
  const char* report;       // nullptr: silent; else the reason names the file, then this
  bool fifo = false;        // a FIFO at the configuration path instead of a file
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Each case loads the toolkit afresh in a process of its own, from a root of its own.
TEST_P(ConfigLoadTest, ViewAtLoad) {
  const LoadCase& c = GetParam();
  TempDir root;
  const std::string file = root.file("opt/tessivar/config/tessivar.ini");
  if (c.config) write_file(file, c.config);
  if (c.fifo) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  }

  // A load that blocks ends with status 124 instead of hanging the test.
  const common::ProcessResult result =
      common::run_shell_capture("KELVANE_ROOT=" + common::shell_quote(root.path().string() + c.root_suffix) +
                                " timeout 20 " + common::shell_quote(self_exe()) + " --print-config-view");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.view);
  if (c.report) {
    EXPECT_THAT(result.err, HasSubstr(file + c.report));
  } else {
    EXPECT_EQ(result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadTest,
    ::testing::Values(LoadCase{"absent", nullptr, "", "null\n", nullptr},
                      LoadCase{"present_trailing_slash_root", "[agent]\nserver = s1\n", "/", "agent.server=s1\n",
                               nullptr},
                      LoadCase{"empty_file", "", "", "", nullptr},
                      LoadCase{"malformed", "[agent]\nserver = s1\nthis line is no key\n", "", "unusable\n", ":3"},
                      // One value that cannot be expanded is kept as written; it hides nothing else.
                      LoadCase{"values_that_cannot_be_expanded_are_kept",
                               "[agent]\nserver = s1\ncustomer_key = a%b\nurl = %(server)s/x\nbad = %(missing)s\n"
                               "[agent_installer]\ndownload_url = https://dl.example/a%20b.sh\n",
                               "",
                               "agent.bad=%(missing)s\nagent.customer_key=a%b\nagent.server=s1\nagent.url=s1/x\n"
                               "agent_installer.download_url=https://dl.example/a%20b.sh\n",
                               nullptr},
                      LoadCase{"fifo_is_not_read", nullptr, "", "unusable\n", ": not a regular file", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// `text` with each run of more than ten 'x' written as "x*" and its length, so that a
// failure shows a short text.
std::string runs_of_x(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.find_first_not_of('x', i), text.size());
    if (end - i > 10) {
      out += "x*" + std::to_string(end - i);
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Files that would take gigabytes or minutes to load whole: a 2 GB sparse file is
// refused by its length; ten levels of doubling references in some 400 KB, and a wide
// DEFAULT in many sections, load without expanding anything, and only the lookups that
// reach a value past a bound fail (naming it), the view taken whole among them. Each
// load is a process of its own, which must end within its time-out and stay within a
// few hundred MB.
TEST(ConfigLoadBounds, HugeOrFanningOutFilesLoadInBoundedTimeAndMemory) {
  TempDir root;
  const std::string file = root.file("opt/tessivar/config/tessivar.ini");
  const auto load = [&](const std::string& lookups = "") {
    return common::run_shell_capture("KELVANE_ROOT=" + common::shell_quote(root.path().string()) + " timeout 30 " +
                                     common::shell_quote(self_exe()) + " --print-config-view " + lookups);
  };

  write_file(file, "[agent]\nserver = s1\n");
  std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
  common::ProcessResult result = load();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "unusable\n");
  EXPECT_THAT(result.err, HasSubstr(file + ": larger than the limit of "));

  std::string text = "[DEFAULT]\na0 = " + std::string(4000, 'x') + "\n";
  for (int level = 1; level <= 10; ++level) {
    const std::string below = "%(a" + std::to_string(level - 1) + ")s";
    text += "a" + std::to_string(level) + " = " + below + below + "\n";
  }
  text += "[agent]\nserver = s1\nurl = %(server)s/x\n[big]\n";
  for (int i = 0; text.size() < 400000; ++i) text += "k" + std::to_string(i) + " = %(a10)s\n";
  write_file(file, text);
  // a8 brings in 256 copies of a0 (1,024,256 bytes), a9 twice that: past 1 MiB. k0
  // nests references eleven levels deep, which is kept as written.
  const std::string too_large = "': references bring in more than 1048576 bytes\n";
  result = load("agent.url agent.server big.a0 big.a8 big.a9 big.k0 big.k1 agent");
  EXPECT_EQ(result.status, 0) << "124: the load did not end within 30 s";
  EXPECT_EQ(runs_of_x(result.out), "agent.url=s1/x\nagent.server=s1\nbig.a0=x*4000\nbig.a8=x*1024000\nerror: " + file +
                                       ": section 'big', key 'a9" + too_large +
                                       "big.k0=%(a10)s\nbig.k1=%(a10)s\nerror: " + file + ": section 'agent', key 'a9" +
                                       too_large);
  result = load();
  EXPECT_EQ(result.out, "error: " + file + ": section 'agent', key 'a9" + too_large);

  // Every section takes the keys of DEFAULT: 2,001 sections of 2,000 would be 4 million
  // when the view is taken whole; one section is 2,000.
  text = "[DEFAULT]\n";
  for (int i = 0; i < 2000; ++i) text += "d" + std::to_string(i) + " = v\n";
  for (int i = 0; i <= 2000; ++i) text += "[s" + std::to_string(i) + "]\n";
  write_file(file, text);
  result = load("s2000.d1999 s7");
  EXPECT_EQ(result.status, 0);
  std::set<std::string> keys;  // in the order the view holds them
  for (int i = 0; i < 2000; ++i) keys.insert("d" + std::to_string(i));
  std::string expected = "s2000.d1999=v\n";
  for (const std::string& key : keys) expected += "s7." + key + "=v\n";
  EXPECT_EQ(result.out, expected);
  result = load();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "error: " + file +
                            ": 2001 sections that each take the 2000 keys of DEFAULT make more than 4000000 entries\n");

  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 400 * 1024) << "peak resident size of a load, in KiB";
}

struct RootCase {
  const char* name;
  const char* suffix;  // appended to a fresh directory: the root that the toolkit gets
  const char* shown;   // how the refusal shows the suffix
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class HostileRootTest : public ::testing::TestWithParam<RootCase> {};

// A root that a shell would not take literally is recorded at load and refused by the
// first operation that would use it: the configuration view is unusable for that
// reason (nothing is read from the root) and no command line holding it runs.
TEST_P(HostileRootTest, RefusedByTheFirstOperationThatNeedsIt) {
  const RootCase& c = GetParam();
  TempDir dir;
  const std::string root = dir.path().string() + c.suffix;
  write_file(root + "/opt/tessivar/config/tessivar.ini", "[agent]\nserver = s1\n");

  const common::ProcessResult result = common::run_shell_capture("cd " + common::shell_quote(dir.path().string()) +
                                                                 " && KELVANE_ROOT=" + common::shell_quote(root) + " " +
                                                                 common::shell_quote(self_exe()) + " --probe-root");

  const std::string refusal = "KELVANE_ROOT '" + dir.path().string() + c.shown +
                              "' is refused: it holds a blank or a character that a shell command line would not "
                              "take literally";
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err, HasSubstr("the agent configuration cannot be used: " + refusal));
  EXPECT_THAT(result.out, HasSubstr("unusable\nerror: " + refusal));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned"))) << "the root ran as a command";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRootTest,
                         ::testing::Values(RootCase{"blank", "/sand box", "/sand box"},
                                           RootCase{"command_substitution", "/x$(touch pwned)", "/x$(touch pwned)"},
                                           RootCase{"backquotes", "/x`touch pwned`", "/x`touch pwned`"},
                                           RootCase{"semicolon", "/x;touch pwned", "/x;touch pwned"},
                                           RootCase{"tab_and_non_ascii", "/a\tcaf\xc3\xa9", "/a\\x09caf\\xc3\\xa9"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HostileRoot, ARelativeRootIsRefused) {
  TempDir dir;
  const common::ProcessResult result =
      common::run_shell_capture("cd " + common::shell_quote(dir.path().string()) + " && KELVANE_ROOT=-rf " +
                                common::shell_quote(self_exe()) + " --probe-root");
  EXPECT_EQ(result.out, "unusable\nerror: KELVANE_ROOT '-rf' is refused: it must be an absolute path\n");
}

TEST(GenericConfigReader, LaterFilesOverrideAndMissingFilesAreEmpty) {
  TempDir dir;
  write_file(dir.file("a.ini"), "[agent]\nserver = a\ncustomer_key = k1\n[only_a]\nx = 1\n");
  write_file(dir.file("b.ini"), "[DEFAULT]\nshared = d\n[agent]\nserver = b\n");
  const ConfigView view =
      GenericConfigReader().reader_ini({dir.file("a.ini"), dir.file("missing.ini"), dir.file("b.ini")});
  EXPECT_EQ(view.get("agent", "server"), "b");
  EXPECT_EQ(view.get("agent", "customer_key"), "k1");
  EXPECT_EQ(view.get("agent", "shared"), "d");
  EXPECT_EQ(view.get("only_a", "x"), "1");
  EXPECT_TRUE(GenericConfigReader().reader_ini({dir.file("missing.ini")}).sections().empty());
}

TEST(GenericConfigReader, MalformedFileThrowsNamingIt) {
  TempDir dir;
  write_file(dir.file("bad.ini"), "[agent]\nno equals sign here\n");
  try {
    GenericConfigReader().reader_ini({dir.file("bad.ini")});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(dir.file("bad.ini") + ":2"));
  }
}

// The view read from a file expands what a lookup reaches, and nothing else: one value
// past its bound fails its own lookup and those that take its section, or the view,
// whole; other lookups go on.
struct LookupCase {
  const char* name;
  const char* section;
  const char* key;              // nullptr: the section taken whole
  const char* expected;         // the value, or the section as "key=value;..."; nullptr: absent
  const char* error = nullptr;  // the lookup throws, naming the file, then this
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ConfigViewLookupTest : public ::testing::TestWithParam<LookupCase> {};

std::string times(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

std::string join(const Section& section) {
  std::string out;
  for (const auto& [key, value] : section) out += key + "=" + (value.size() > 20 ? "<long>" : value) + ";";
  return out;
}

TEST_P(ConfigViewLookupTest, ExpandsOnlyWhatTheLookupReaches) {
  const LookupCase& c = GetParam();
  TempDir dir;
  const std::string file = dir.file("f.ini");
  // `big` brings in eleven copies of the 100,000 bytes of `v`: past 1 MiB.
  const std::string big = times("%(v)s", 11);
  write_file(file, "[DEFAULT]\nbase = /opt\nv = " + std::string(100000, 'x') +
                       "\n[agent]\nserver = s1\nurl = %(server)s/x\npct = a%b\nmissing = %(nope)s\nbig = " + big +
                       "\n[other]\nk = %(base)s/k\n");
  ConfigView view = GenericConfigReader().reader_ini({file});
  try {
    if (c.key) {
      const std::optional<std::string> value = view.get(c.section, c.key);
      ASSERT_EQ(c.error, nullptr) << "no exception";
      EXPECT_EQ(value, c.expected ? std::optional<std::string>(c.expected) : std::nullopt);
    } else {
      const Section* section = view.get(c.section);
      ASSERT_EQ(c.error, nullptr) << "no exception";
      EXPECT_EQ(section ? std::optional<std::string>(join(*section)) : std::nullopt,
                c.expected ? std::optional<std::string>(c.expected) : std::nullopt);
    }
  } catch (const std::runtime_error& e) {
    ASSERT_NE(c.error, nullptr) << e.what();
    EXPECT_EQ(e.what(), file + c.error);
  }
  // What failed stays out of the view: the other lookups work as before.
  EXPECT_EQ(view.get("agent", "url"), "s1/x");
  EXPECT_EQ(view.get("other", "k"), "/opt/k");
}

const char* const kBigTooLarge = ": section 'agent', key 'big': references bring in more than 1048576 bytes";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigViewLookupTest,
    ::testing::Values(LookupCase{"own_value", "agent", "server", "s1"}, LookupCase{"reference", "agent", "url", "s1/x"},
                      LookupCase{"from_default", "agent", "base", "/opt"},
                      LookupCase{"lone_percent_kept_as_written", "agent", "pct", "a%b"},
                      LookupCase{"missing_reference_kept_as_written", "agent", "missing", "%(nope)s"},
                      LookupCase{"absent_key", "agent", "nothing", nullptr},
                      LookupCase{"keys_are_lower_case", "agent", "SERVER", nullptr},
                      LookupCase{"absent_section", "nothing", "server", nullptr},
                      LookupCase{"default_is_no_section", "DEFAULT", "base", nullptr},
                      LookupCase{"value_past_the_bound", "agent", "big", nullptr, kBigTooLarge},
                      LookupCase{"its_section_taken_whole", "agent", nullptr, nullptr, kBigTooLarge},
                      LookupCase{"another_section_taken_whole", "other", nullptr, "base=/opt;k=/opt/k;v=<long>;"},
                      LookupCase{"absent_section_taken_whole", "nothing", nullptr, nullptr},
                      LookupCase{"default_taken_whole", "DEFAULT", nullptr, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ConfigViewLookup, TheViewTakenWholeFailsOnTheValuePastTheBoundAndNamesNoValue) {
  TempDir dir;
  const std::string file = dir.file("f.ini");
  write_file(file, "[s]\nsecret = hunter2-" + std::string(200000, 'x') + "\nbig = " + times("%(secret)s", 6) +
                       "\n[t]\nk = v\n");
  ConfigView view = GenericConfigReader().reader_ini({file});
  try {
    view.sections();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), file + ": section 's', key 'big': references bring in more than 1048576 bytes");
  }
  EXPECT_EQ(view.get("t", "k"), "v");
}

// Beside each value's bound, a section taken whole and the sections that a view taken
// whole expands together have one of 16 MiB each. Every value of 900,009 bytes: 18 of
// them fit, the 19th does not.
TEST(ConfigViewLookup, ASectionOrTheWholeViewPastItsBoundFails) {
  TempDir dir;
  const std::string file = dir.file("f.ini");
  const std::string nine = times("%(v)s", 9);
  std::string text = "[DEFAULT]\nv = " + std::string(100000, 'x') + "\n[wide]\n";
  for (int i = 10; i < 29; ++i) text += "k" + std::to_string(i) + " = " + nine + "\n";
  write_file(file, text);
  ConfigView view = GenericConfigReader().reader_ini({file});
  EXPECT_EQ(view.get("wide", "k28")->size(), 900000u) << "one value alone is within its bound";
  try {
    view.get("wide");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), file +
                            ": section 'wide', key 'k28': references bring in more than 16777216 bytes to the "
                            "section taken whole");
  }

  // Two sections of ten such values: each fits alone; taken together, the 9th value of
  // the second does not. With the first taken already, the view taken whole expands the
  // second alone.
  const std::string two = dir.file("two.ini");
  text = "[DEFAULT]\nv = " + std::string(100000, 'x') + "\n";
  for (const char* name : {"p", "q"}) {
    text += std::string("[") + name + "]\n";
    for (int i = 10; i < 20; ++i) text += "k" + std::to_string(i) + " = " + nine + "\n";
  }
  write_file(two, text);
  view = GenericConfigReader().reader_ini({two});
  try {
    view.sections();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), two +
                            ": section 'q', key 'k18': references bring in more than 16777216 bytes to the "
                            "sections taken together");
  }
  EXPECT_EQ(view.get("p")->size(), 11u) << "ten values and v";
  EXPECT_EQ(view.get("q")->size(), 11u);
  view = GenericConfigReader().reader_ini({two});
  ASSERT_NE(view.get("p"), nullptr);
  EXPECT_EQ(view.sections().size(), 2u);
  EXPECT_EQ(view.sections().at("q").at("k19").size(), 900000u);
}

// Changes made through the section that a lookup returns are in the view itself: every
// holder of the view sees them, and so do later lookups, the view taken whole too.
TEST(ConfigViewLookup, ChangesThroughASectionAreSeenByEveryHolder) {
  TempDir dir;
  const std::string file = dir.file("f.ini");
  write_file(file, "[DEFAULT]\nbase = /opt\n[agent]\nserver = s1\ncustomer_key = k\n[other]\nk = %(base)s/k\n");
  const auto view = std::make_shared<ConfigView>(GenericConfigReader().reader_ini({file}));
  // Another holder: the agent library keeps its own pointer to the toolkit's view.
  struct Holder {
    std::shared_ptr<ConfigView> view;
  };
  const Holder agent_library{view};
  ConfigView& other = *agent_library.view;

  Section* agent = view->get("agent");
  ASSERT_NE(agent, nullptr);
  agent->erase("customer_key");
  (*agent)["added"] = "1";
  EXPECT_EQ(other.get("agent", "customer_key"), std::nullopt);
  EXPECT_EQ(other.get("agent", "added"), "1");
  EXPECT_EQ(other.get("agent"), agent) << "the same section, not expanded again";
  Section fallback;
  EXPECT_EQ(&other.get("agent", fallback), agent);

  Sections& all = other.sections();
  EXPECT_EQ(&all.at("agent"), agent) << "taking the view whole keeps the section where it is";
  EXPECT_EQ(join(all.at("agent")), "added=1;base=/opt;server=s1;");
  EXPECT_EQ(join(all.at("other")), "base=/opt;k=/opt/k;");
  all.erase("other");
  EXPECT_EQ(view->get("other"), nullptr);
  EXPECT_EQ(view->get("other", "k"), std::nullopt);
}

// A view built from sections is plain data; an unusable one raises its reason on
// every lookup.
TEST(ConfigViewLookup, PlainAndUnusableViews) {
  ConfigView plain(Sections{{"agent", {{"server", "%(x)s"}}}});
  EXPECT_EQ(plain.get("agent", "server"), "%(x)s") << "held as given, not expanded";
  EXPECT_EQ(plain.get("agent", "other"), std::nullopt);
  EXPECT_EQ(plain.get("missing"), nullptr);
  plain.get("agent")->erase("server");
  EXPECT_EQ(plain.get("agent", "server"), std::nullopt);

  const ConfigView unusable = ConfigView::unusable("f.ini:3: broken");
  EXPECT_EQ(unusable.problem(), "f.ini:3: broken");
  EXPECT_THROW(unusable.get("agent"), std::runtime_error);
  EXPECT_THROW(unusable.get("agent", "server"), std::runtime_error);
  EXPECT_THROW(unusable.sections(), std::runtime_error);
}

TEST(Logger, ReusedByNameWithTheLevelFromTheEnvironmentAndTheLogFile) {
  const Logger first = get_tvr_logger("kelvane.test.reuse");
  const Logger second = get_tvr_logger("kelvane.test.reuse");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->level(), spdlog::level::debug);  // KELVANE_LOG_LEVEL=debug in the sandbox
  first->debug("logger-test {} marker", "braces");
  EXPECT_THAT(read_existing(log_file()), HasSubstr("[kelvane.test.reuse] [debug] logger-test braces marker"));
}

}  // namespace
}  // namespace kelvane::toolkit::test
