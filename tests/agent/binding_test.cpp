// What the agent library binds at load: the double in place of the toolkit, and the
// configuration view as it was then.
#include "agent_test_support.hpp"

#include <kelvane/handlers/agent.hpp>

#include <dlfcn.h>
#include <link.h>

#include <filesystem>

namespace kelvane::agent_test {
namespace {

using Binding = AgentTest;

TEST_F(Binding, LoaderFindsTheDoubleForTheAgentLibrary) {
  // The toolkit names that the agent library calls resolve into the double's file.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&toolkit::is_agent_installed), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_TRUE(std::filesystem::equivalent(info.dli_fname, KELVANE_DOUBLE_FILE)) << info.dli_fname;

  // No other file with the toolkit's soname is loaded.
  std::vector<std::string> toolkits;
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* found) {
        const std::string name = object->dlpi_name ? object->dlpi_name : "";
        if (name.find("libkelvane-toolkit.so") != std::string::npos) {
          static_cast<std::vector<std::string>*>(found)->push_back(name);
        }
        return 0;
      },
      &toolkits);
  ASSERT_EQ(toolkits.size(), 1u);
  EXPECT_TRUE(std::filesystem::equivalent(toolkits.front(), KELVANE_DOUBLE_FILE)) << toolkits.front();

  // And the agent library's own references land there: its calls are recorded.
  toolkit::tvr_config->sections()["agent"] = {
      {toolkit::CONFIG_KEY_SERVER, ""}, {toolkit::CONFIG_KEY_CUSTOMER, ""}, {toolkit::CONFIG_KEY_AGGR_URL, ""}};
  agent::agent_rebuild_metadata({});
  EXPECT_EQ(toolkit_double::call_names(), (std::vector<std::string>{"is_agent_installed", "run_with_tee"}));
}

TEST_F(Binding, KeepsTheConfigurationViewBoundAtLoad) {
  // A view that the toolkit puts in place later is not seen; changes inside the bound
  // object are.
  auto bound = toolkit::tvr_config;
  auto replacement = std::make_shared<toolkit::ConfigView>(toolkit::Sections{
      {"agent",
       {{toolkit::CONFIG_KEY_SERVER, "s"}, {toolkit::CONFIG_KEY_CUSTOMER, "c"}, {toolkit::CONFIG_KEY_AGGR_URL, "u"}}}});
  toolkit::tvr_config = replacement;
  const bool seen_replacement = agent::is_agent_configured();
  bound->sections() = replacement->sections();
  const bool seen_change_inside = agent::is_agent_configured();
  toolkit::tvr_config = bound;

  EXPECT_FALSE(seen_replacement);
  EXPECT_TRUE(seen_change_inside);
}

}  // namespace
}  // namespace kelvane::agent_test
