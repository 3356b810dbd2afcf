// The stored manifest (SQLite under the root) and the portal's cache file.
#include "test_support.hpp"

#include <gmock/gmock.h>

namespace kelvane::toolkit::test {
namespace {

using ::testing::HasSubstr;

TEST_F(SandboxTest, ManifestRoundTripKeepsQuotesAndReplacesTheStoredOne) {
  EXPECT_EQ(get_manifest_from_db(), std::nullopt);  // no database yet

  TempDir dir;
  const std::string tricky = R"(it's "quoted"'); DROP TABLE manifest; --)";
  write_file(dir.file("manifest.ini"),
             "[DEFAULT]\nhost = db.local\n"
             "[postgresql]\npassword = " +
                 tricky + "\nurl = pg://%(host)s\n");
  save_manifest_to_db(dir.file("manifest.ini"));

  const std::optional<Manifest> stored = get_manifest_from_db();
  ASSERT_TRUE(stored.has_value());
  const ConfigView view(*stored);
  EXPECT_EQ(view.get("postgresql", "password"), tricky);
  EXPECT_EQ(view.get("postgresql", "url"), "pg://db.local");
  EXPECT_EQ(file_mode(in_root("var/lib/kelvane/platform.db")), 0600u);

  write_file(dir.file("manifest.ini"), "[agent]\nserver = second\n");
  save_manifest_to_db(dir.file("manifest.ini"));
  const std::optional<Manifest> replaced = get_manifest_from_db();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, (Manifest{{"agent", {{"server", "second"}}}}));
}

TEST_F(SandboxTest, EmptyManifestIsStoredAsEmpty) {
  TempDir dir;
  write_file(dir.file("empty.ini"), "");
  save_manifest_to_db(dir.file("empty.ini"));
  const std::optional<Manifest> stored = get_manifest_from_db();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
}

TEST_F(SandboxTest, SaveManifestRefusesWhatCannotBeReadBack) {
  TempDir dir;
  write_file(dir.file("bad.ini"), "[agent]\nno equals sign\n");
  for (const std::string& path : {dir.file("missing.ini"), dir.file("bad.ini")}) {
    SCOPED_TRACE(path);
    try {
      save_manifest_to_db(path);
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(path));
    }
  }
  EXPECT_EQ(get_manifest_from_db(), std::nullopt);
}

struct PortalCase {
  const char* name;
  const char* cache;  // nullptr: no cache file
  std::optional<std::string> uuid;
  std::optional<std::string> account;
};

void PrintTo(const PortalCase& c, std::ostream* os) { *os << c.name; }

class PortalTest : public SandboxTest, public ::testing::WithParamInterface<PortalCase> {};

TEST_P(PortalTest, AnswersFromTheCache) {
  const PortalCase& c = GetParam();
  if (c.cache) write_file(in_root("var/lib/kelvane/portal_cache.json"), c.cache);
  PortalClient client;
  const std::optional<Metadata> metadata = client.get_metadata(true);
  if (c.uuid) {
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->at("uuid"), *c.uuid);
  } else {
    EXPECT_TRUE(!metadata || !metadata->count("uuid"));
  }
  EXPECT_EQ(client.get_account_id(), c.account);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortalTest,
    ::testing::Values(
        PortalCase{"no_cache", nullptr, std::nullopt, std::nullopt},
        PortalCase{"numeric_account", R"({"metadata": {"uuid": "u-1", "n": 2}, "account_id": 12345})", "u-1", "12345"},
        PortalCase{"text_account", R"({"metadata": {"uuid": "u-2"}, "account_id": "acct-7"})", "u-2", "acct-7"},
        PortalCase{"no_members", R"({})", std::nullopt, std::nullopt},
        PortalCase{"null_account", R"({"metadata": {}, "account_id": null})", std::nullopt, std::nullopt},
        // The portal's own value decides: the number 0 is no account id, the text "0" is one.
        PortalCase{"zero_account", R"({"metadata": {"uuid": "u-3"}, "account_id": 0})", "u-3", std::nullopt},
        PortalCase{"text_zero_account", R"({"metadata": {"uuid": "u-4"}, "account_id": "0"})", "u-4", "0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SandboxTest, PortalCacheOfAnotherShapeThrowsNamingTheFile) {
  const std::string cache = in_root("var/lib/kelvane/portal_cache.json");
  for (const char* text : {"{not json", "[1, 2]", R"({"metadata": "text"})"}) {
    SCOPED_TRACE(text);
    write_file(cache, text);
    try {
      PortalClient().get_metadata(true);
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(cache));
    }
  }
  write_file(cache, R"({"account_id": [1]})");
  EXPECT_THROW(PortalClient().get_account_id(), std::runtime_error);
}

}  // namespace
}  // namespace kelvane::toolkit::test
